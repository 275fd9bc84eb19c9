#pragma once

#include "packet/packet.h"
#include "packet/sessionmark.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QSslCertificate>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <deque>

class QSslError;
class QSslSocket;
class TrafficRecorder;

/// A TCP or SSL session that stays open: one connection to a packet's destination, kept for
/// as long as the user wants, trusted as a one-packet SSL send of the same packet would be
/// (the packet's TlsOptions). Everything it does is a traffic record named by its session
/// (SessionMark): its opening, every send through it once written in full, every block that
/// arrives (answering the newest send before it, with the round trip from that send), its
/// errors and its closing, with who closed it.
///
/// It ends when the user closes it (close(): what was sent still goes out first), when the
/// peer closes it, after its idle time-out (no send and no block for that long; zero keeps
/// it open), or on an error. Then it emits finished() once and does nothing more; its
/// owner deletes it.
class StreamSession : public QObject
{
    Q_OBJECT
public:
    enum class State { Connecting, Open, Closing, Closed };

    struct Timeouts {
        /// From the connect request to the end of TLS: a peer that never answers ends it.
        std::chrono::milliseconds connect{10000};
        /// No traffic for this long closes the session; zero never does.
        std::chrono::milliseconds idle{0};
    };

    StreamSession(const Packet &packet, TrafficRecorder &recorder, Timeouts timeouts, QObject *parent = nullptr);
    ~StreamSession() override;

    /// Asks for the connection. False when it failed at once (a failed record names the
    /// cause; finished() follows from the event loop).
    bool start();

    /// Sends `bytes` through the session; written once it is open when it is still
    /// connecting. `packet` names the send in its record (its name and text forms); its
    /// destination and method are the session's. False once the session is closing or closed.
    bool send(const QByteArray &bytes, const Packet &packet);
    /// send() of the packet's own payload.
    bool send(const Packet &packet);
    /// Ends the session by the user: what is queued is written first, then the connection
    /// closes. Nothing once it is closing.
    void close();
    /// Ends the session by the user at once, without waiting for the peer (the engine going
    /// away): the closing is recorded now and the connection dropped.
    void closeNow();

    QString id() const { return m_mark.id; }
    State state() const { return m_state; }
    /// "Connecting", "Open", "Closing", "Closed".
    QString stateText() const;
    /// The packet the session was opened for (its destination, method and trust).
    const Packet &packet() const { return m_packet; }
    /// "TCP" or "SSL".
    QString method() const { return m_secure ? QStringLiteral("SSL") : QStringLiteral("TCP"); }
    /// HOST:PORT as the user gave it ([...] around an IPv6 address).
    QString peerText() const;
    QDateTime openedAt() const { return m_openedAt; }
    qint64 bytesIn() const { return m_bytesIn; }
    qint64 bytesOut() const { return m_bytesOut; }
    /// Milliseconds since the last send or block (since the start before any).
    qint64 idleMs() const { return m_lastTraffic.elapsed(); }
    std::chrono::milliseconds idleTimeout() const { return m_timeouts.idle; }
    /// Why it ended: the cause of a failure, empty for a close.
    QString failure() const { return m_failure; }
    /// Who closed it, once Closed without a failure.
    SessionMark::Closer closedBy() const { return m_closedBy; }

Q_SIGNALS:
    /// The connection (and its TLS handshake) is up.
    void opened();
    /// A block arrived (it is recorded already).
    void received(const QByteArray &bytes);
    /// A send went out in full (it is recorded already).
    void sent(qint64 bytes);
    /// State, byte counts or idle time changed.
    void changed();
    /// The session is over: closed or failed. Emitted once, from the event loop.
    void finished();

private:
    struct PendingSend {
        qint64 end = 0; ///< the byte count written once this send is out in full
        Packet packet;
    };

    void onConnected();
    void onEncrypted();
    void onSslErrors(const QList<QSslError> &errors);
    void onReadyRead();
    void onBytesWritten(qint64 bytes);
    void onError();
    void onDisconnected();
    void becomeOpen();
    void writeQueued();
    /// Records the sends written in full (all of them when `all`).
    void recordWrittenSends(bool all);
    void touch();
    void fail(const QString &cause, bool tlsFailure);
    void finishClosed(SessionMark::Closer by);
    void end();
    /// The record fields of a record of this session: its destination and method.
    Packet recordPacket(const Packet &named) const;
    SessionMark markFor(SessionMark::Event event) const;

    Packet m_packet;
    TrafficRecorder &m_recorder;
    Timeouts m_timeouts;
    SessionMark m_mark;
    QSslSocket *m_socket = nullptr;
    QTimer m_connectTimer;
    QTimer m_idleTimer;
    State m_state = State::Connecting;
    bool m_secure = false;
    bool m_ended = false;
    // Sends asked for before the session was open, written once it is.
    std::deque<std::pair<QByteArray, Packet>> m_queued;
    // Sends handed to the socket and not yet written in full, in order.
    std::deque<PendingSend> m_pending;
    qint64 m_handedOver = 0;
    qint64 m_written = 0;
    // The newest send written in full: what a block that arrives answers.
    QUuid m_lastSentId;
    QElapsedTimer m_lastSentClock;
    QElapsedTimer m_lastTraffic;
    QDateTime m_openedAt;
    qint64 m_bytesIn = 0;
    qint64 m_bytesOut = 0;
    QString m_failure;
    SessionMark::Closer m_closedBy = SessionMark::Closer::You;
    SessionMark::Closer m_closing = SessionMark::Closer::You;
    QSslCertificate m_peerCertificate;
    QStringList m_ignoredErrors;
    QString m_peerHost;
    quint16 m_peerPort = 0;
    quint16 m_localPort = 0;
};
