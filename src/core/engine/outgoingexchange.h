#pragma once

#include "packet/packet.h"

#include <QElapsedTimer>
#include <QSslCertificate>
#include <QObject>
#include <QTimer>
#include <QUuid>

#include <chrono>

class QSslError;
class QSslSocket;
class TrafficRecorder;

/// One outgoing TCP or SSL exchange, from the connect to its retirement: it owns the
/// connection and its timers, writes the payload once, reads one reply, and records the
/// sent packet, the reply and any failure. What it reads after its sent record was made
/// answers that record, timed from the moment the payload was written in full. The engine's one-second watch counts its checks
/// (numChecked) and retires it on the seventh.
///
/// It is settled once its reply was read, its peer closed it, it failed (refused, TLS
/// failure, a handshake that never ends, ...) or its reply time-out ran out.
class OutgoingExchange : public QObject
{
    Q_OBJECT
public:
    struct Timeouts {
        std::chrono::milliseconds reply{5000};     ///< from the connection (or handshake) being up
        std::chrono::milliseconds handshake{10000}; ///< from the TCP connection to the end of TLS
        /// From start() to the TCP connection; 0 leaves a connection that never comes to the
        /// engine's watch ("Failed to connect" at retirement).
        std::chrono::milliseconds connect{0};
    };

    OutgoingExchange(const Packet &packet, TrafficRecorder &recorder, Timeouts timeouts, QObject *parent = nullptr);
    ~OutgoingExchange() override;

    /// Asks for the connection (with TLS for the SSL method, set up from the packet's
    /// TlsOptions). False when the request failed at once; that is logged and leaves no
    /// record, except for TLS options that cannot be used (a CA file or client key that
    /// cannot be read), which leave a failure record with the cause.
    bool start();

    QSslSocket *socket() const { return m_socket; }
    const Packet &sentPacket() const { return m_packet; }
    /// The peer answered at TCP level (even when its TLS handshake then failed).
    bool connected() const { return m_connected; }
    /// How many watch ticks have looked at this exchange.
    qint64 numChecked() const { return m_numChecked; }
    void countCheck() { ++m_numChecked; }
    bool isSettled() const { return m_settled; }

    /// Ends the watch: logs, and drops the connection. An exchange whose payload never went
    /// out and whose failure is not recorded yet writes a failure record with the cause:
    /// "Failed to connect" when it never connected, the handshake's failure when its TLS
    /// handshake was still going on, otherwise why the payload was not written in full. The
    /// caller deletes the object afterwards.
    void retire();

Q_SIGNALS:
    /// Emitted once, when the exchange settles.
    void settled();

private:
    void onConnected();
    void onEncrypted();
    void begin();
    void onBytesWritten(qint64 bytes);
    void onReplyReady();
    void onError();
    void onSslErrors(const QList<QSslError> &errors);
    void onTlsFailure(const QString &description);
    /// What the exchange knows of its TLS session and peer, judged with `verification`.
    TlsDetails tlsDetails(bool verified, const QString &verification) const;
    /// How the finished handshake was trusted, for the records of the exchange.
    TlsDetails securedDetails() const;
    void onHandshakeTimeout();
    void settleIfOver();
    QString unsentCause() const;

    Packet m_packet;
    TrafficRecorder &m_recorder;
    QSslSocket *m_socket = nullptr;
    QTimer m_replyTimer;
    QTimer m_handshakeTimer;
    QTimer m_connectTimer;
    QByteArray m_payload;
    qint64 m_written = 0;
    // The sent record's id (null until it is made) and the monotonic clock of its round trip.
    QUuid m_sentId;
    QElapsedTimer m_sentClock;
    // Runs from the TCP connection, for the causes written at retirement.
    QElapsedTimer m_connectedClock;
    qint64 m_numChecked = 0;
    bool m_secure = false;
    bool m_connected = false;
    bool m_connectTimedOut = false;
    bool m_begun = false;
    bool m_writeDone = false;
    bool m_readDone = false;
    bool m_closed = false;
    bool m_settled = false;
    bool m_tlsFailureRecorded = false;
    bool m_secured = false;
    // What the connection was, kept because the socket forgets its peer once it disconnects.
    // The peer's certificate as the handshake showed it (kept for a failure's record), and
    // the verification errors that no verification or a matching pin set aside.
    QSslCertificate m_peerCertificate;
    QStringList m_ignoredErrors;
    QString m_peerHost;
    quint16 m_peerPort = 0;
    quint16 m_localPort = 0;
};

/// An entry of the engine's connectionMap: the exchange is its own watch record.
using ConnectionStat = OutgoingExchange;
