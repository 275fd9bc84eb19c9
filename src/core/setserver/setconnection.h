#pragma once

#include "setserver/httprequestreader.h"
#include "setserver/packetsetlibrary.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <memory>

class PacketSetService;
class QSslSocket;

/// One client of the packet-set service: shakes hands over TLS, reads its one request within
/// the limits and the time allowed, hands it to the service and writes the answer. Owns its
/// socket, from the moment it was accepted.
class SetConnection : public QObject
{
    Q_OBJECT
public:
    /// `handshakeTimeoutMs` for the first byte and the TLS handshake, `timeoutMs` for the
    /// request after it.
    SetConnection(quint64 id, QSslSocket *socket, int handshakeTimeoutMs, int timeoutMs, PacketSetService &service);
    ~SetConnection() override;

    /// Whether the client has sent nothing yet (its TLS handshake has not begun).
    bool isSilent() const { return m_phase == Phase::Silent; }
    /// Whether the TLS handshake began more than `ms` ago and is not done.
    bool handshakeStalled(qint64 ms) const { return m_phase == Phase::Handshake && m_since.hasExpired(ms); }
    QString peer() const { return m_peer; }
    /// Drops a connection that has sent nothing, to make room for another.
    void drop();

    /// Writes the answer, logs the request's line and closes the connection.
    void answer(const ServiceAnswer &answer);

private:
    enum class Phase { Silent, Handshake, Encrypted };
    void firstBytes();
    void encrypted();
    void socketFailed(QAbstractSocket::SocketError error);
    void readRequest();
    void timedOut();
    void logLine(int status, const QString &note) const;
    void finish();

    quint64 m_id;
    QSslSocket *m_socket;
    PacketSetService &m_service;
    HttpRequestReader m_reader;
    QTimer m_deadline;
    QString m_peer;
    int m_timeoutMs;
    Phase m_phase = Phase::Silent;
    QElapsedTimer m_since;
    bool m_encrypted = false;
    /// Set when the request waits no more for its answer; the pool then skips it.
    std::shared_ptr<std::atomic_bool> m_cancelled;
    /// The connection's end is already logged (or counted) for what it was.
    bool m_dropLogged = false;
    bool m_answered = false;
    bool m_finished = false;
    qint64 m_received = 0;
    qint64 m_discarded = 0;
};
