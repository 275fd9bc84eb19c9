#include "engine/tcplistener.h"

#include "engine/anyaddress.h"
#include "engine/socketerror.h"
#include "engine/trafficrecorder.h"
#include "responder/responder.h"

#include <QSocketNotifier>
#include <QStringBuilder>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A flood must never hold the main thread: each turn accepts at most this many and the
// notifier, level-triggered, brings the rest on the next turn.
constexpr int kBatch = 64;
// Bounds what one read can buffer; a block is whatever arrived up to this.
constexpr qint64 kMaxRead = 1 << 20;
// Ends remembered, so a reply to a connection that has gone can say who ended it.
constexpr std::size_t kRememberedEnds = 256;
// A backlog for bursts of clients: a short one drops SYNs, which the clients retry a
// second later.
constexpr int kBacklog = 1024;

/// Opens a listening socket on all interfaces: IPv6 taking IPv4 too, or IPv4 alone where
/// the system has no IPv6.
int openListener(quint16 port, int *error)
{
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool v6 = fd >= 0;
    if (!v6)
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const int bound = bindToAnyAddress(fd, v6, port);
    if (bound != 0 || ::listen(fd, kBacklog) != 0) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

QString closerText(TcpListener::Closer closer, std::chrono::milliseconds idle, int room)
{
    switch (closer) {
    case TcpListener::Closer::Peer:
        return QStringLiteral("closed by the client");
    case TcpListener::Closer::Idle:
        return QStringLiteral("closed by Wirelark after %1 s without traffic").arg(double(idle.count()) / 1000.0);
    case TcpListener::Closer::Room:
        return QStringLiteral("closed by Wirelark to make room: %1 connections were open")
            .arg(room);
    case TcpListener::Closer::Engine:
        return QStringLiteral("closed by Wirelark as its engine stopped");
    }
    return {};
}
} // namespace

TcpListener::TcpListener(TrafficRecorder &recorder, QObject *parent)
    : QObject(parent), m_recorder(recorder)
{
    m_clock.start();
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, &TcpListener::expire);
    m_retry.setSingleShot(true);
    m_retry.setInterval(std::chrono::milliseconds(100));
    connect(&m_retry, &QTimer::timeout, this, &TcpListener::resumeAccepting);
}

TcpListener::~TcpListener()
{
    // The engine that owns this listener is going too: nobody is to be told of the ends.
    blockSignals(true);
    stop();
    while (!m_byActivity.empty())
        close(*m_byActivity.front(), Closer::Engine);
}

std::optional<QString> TcpListener::start(quint16 port)
{
    stop();
    int error = 0;
    const int fd = openListener(port, &error);
    if (fd < 0)
        return socketErrorText(error);
    m_fd = fd;
    m_port = boundPort(fd);
    m_failing = false;
    m_notifier = std::make_unique<QSocketNotifier>(qintptr(fd), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TcpListener::acceptPending);
    return std::nullopt;
}

void TcpListener::stop()
{
    m_retry.stop();
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_port = 0;
}

void TcpListener::setIdleTimeout(std::chrono::milliseconds timeout)
{
    m_idleTimeout = timeout;
    armIdleTimer();
}

void TcpListener::acceptPending()
{
    for (int n = 0; n < kBatch && m_fd >= 0; ++n) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int connection =
            ::accept4(m_fd, reinterpret_cast<sockaddr *>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0) {
            switch (errno) {
            case EAGAIN:
#if EAGAIN != EWOULDBLOCK
            case EWOULDBLOCK:
#endif
                return;
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                continue; // that one connection is gone; the next may be fine
            default:
                // No room for another descriptor (EMFILE, ENFILE) or buffer (ENOBUFS, ENOMEM).
                pauseAccepting(errno);
                return;
            }
        }
        if (m_failing) {
            m_failing = false;
            qCInfo(lcNetwork) << "TCP server accepting again";
        }
        const QHostAddress peer(reinterpret_cast<const sockaddr *>(&address));
        const quint16 peerPort = address.ss_family == AF_INET6
            ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port)
            : ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
        adopt(connection, peer, peerPort);
    }
}

void TcpListener::pauseAccepting(int error)
{
    // The connections wait in the backlog; a level-triggered notifier would spin on them.
    if (!m_failing) {
        m_failing = true;
        qCWarning(lcNetwork).noquote() << QStringLiteral("TCP accept failed: %1; accepting again in %2 ms")
                                              .arg(QString::fromLocal8Bit(std::strerror(error)))
                                              .arg(m_retry.interval());
    }
    if (m_notifier)
        m_notifier->setEnabled(false);
    m_retry.start();
}

void TcpListener::resumeAccepting()
{
    if (!m_notifier)
        return;
    m_notifier->setEnabled(true);
    acceptPending();
}

void TcpListener::adopt(int descriptor, const QHostAddress &peer, quint16 peerPort)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        qCInfo(lcNetwork).noquote() << socket->errorString();
        ::close(descriptor);
        delete socket;
        return;
    }
    qCInfo(lcNetwork) << "Accepted socket";
    // A new client is heard even when every slot is taken: the one idle the longest goes.
    if (m_open.size() >= std::size_t(m_maxConnections) && !m_byActivity.empty())
        close(*m_byActivity.front(), Closer::Room);
    socket->setReadBufferSize(kMaxRead);
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connection->peerText = hostText(peer);
    connection->peerPort = peerPort;
    connection->localPort = socket->localPort() ? socket->localPort() : m_port;
    connection->acceptedAtMs = QDateTime::currentMSecsSinceEpoch();
    connection->lastActive = m_clock.elapsed();
    connection->place = m_byActivity.insert(m_byActivity.end(), connection.get());
    m_open.emplace(socket, std::move(connection));
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
    // What the client sent before it closed is recorded first.
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        read(socket);
        const auto it = m_open.find(socket);
        if (it != m_open.end())
            close(*it->second, Closer::Peer);
    });
    if (!m_idleTimer.isActive())
        armIdleTimer();
    Q_EMIT connectionsChanged();
    // Bytes that came with the connection are there before any notification.
    if (socket->bytesAvailable() > 0)
        read(socket);
}

void TcpListener::armIdleTimer()
{
    if (m_byActivity.empty()) {
        m_idleTimer.stop();
        return;
    }
    const qint64 due = m_byActivity.front()->lastActive + m_idleTimeout.count() - m_clock.elapsed();
    m_idleTimer.start(std::chrono::milliseconds(std::max<qint64>(0, due)));
}

// One timer for all connections, armed for the one idle the longest; activity only moves a
// connection to the back, and the timer finds the new front when it fires.
void TcpListener::expire()
{
    const qint64 now = m_clock.elapsed();
    while (!m_byActivity.empty() && m_byActivity.front()->lastActive + m_idleTimeout.count() <= now)
        close(*m_byActivity.front(), Closer::Idle);
    armIdleTimer();
}

void TcpListener::touch(Connection &connection)
{
    connection.lastActive = m_clock.elapsed();
    m_byActivity.splice(m_byActivity.end(), m_byActivity, connection.place);
}

void TcpListener::read(QTcpSocket *socket)
{
    const auto it = m_open.find(socket);
    if (it == m_open.end())
        return;
    const QByteArray bytes = socket->readAll();
    if (bytes.isEmpty())
        return;
    Connection &connection = *it->second;
    touch(connection);
    const QUuid recordId =
        m_recorder.recordDataRead(connection.peerText, connection.peerPort, connection.localPort, bytes, false);
    if (m_responder && m_responder->isActive())
        respond(connection, bytes, recordId);
}

// A responder's answer goes on the connection the matched block came on; the connection
// stays open as it does for any other block.
void TcpListener::respond(const Connection &connection, const QByteArray &bytes, const QUuid &recordId)
{
    const Responder::Received received{Responder::Server::Tcp, connection.peerText, connection.peerPort,
                                       connection.localPort, bytes, recordId};
    m_responder->offer(received, [self = QPointer<TcpListener>(this), socket = QPointer<QTcpSocket>(connection.socket)](
                                     const std::optional<QByteArray> &answer) -> std::optional<QString> {
        if (!answer)
            return std::nullopt;
        if (!self || !socket)
            return QStringLiteral("The connection was closed before the answer");
        const auto open = self->m_open.find(socket.data());
        if (open == self->m_open.end())
            return QStringLiteral("The connection was closed before the answer");
        if (socket->bytesToWrite() + answer->size() > kMaxUnsent)
            return QStringLiteral("The client has not read the %1 bytes sent to it before").arg(socket->bytesToWrite());
        if (socket->write(*answer) != answer->size())
            return socket->errorString();
        socket->flush();
        if (const auto still = self->m_open.find(socket.data()); still != self->m_open.end())
            self->touch(*still->second);
        return std::nullopt;
    });
}

void TcpListener::close(Connection &connection, Closer closer)
{
    QTcpSocket *socket = connection.socket;
    qCInfo(lcNetwork).noquote() << (u"Connection from " % connection.peerText % u", port "
                                    % QString::number(connection.peerPort) % u' ' % closerText(closer, m_idleTimeout, m_maxConnections));
    m_closed.push_back({connection.peerText, connection.peerPort, connection.localPort, connection.acceptedAtMs,
                        QDateTime::currentDateTimeUtc(), closer});
    if (m_closed.size() > kRememberedEnds)
        m_closed.pop_front();
    m_byActivity.erase(connection.place);
    m_open.erase(socket); // `connection` is gone from here on
    socket->disconnect(this);
    // A reply still on its way goes out before the end.
    socket->disconnectFromHost();
    socket->deleteLater();
    Q_EMIT connectionsChanged();
}

TcpListener::Connection *TcpListener::find(const ConnectionKey &key) const
{
    for (const auto &[socket, connection] : m_open) {
        if (connection->peerPort == key.peerPort && connection->localPort == key.localPort
            && connection->acceptedAtMs <= key.receivedAtMs && connection->peerText == key.peer)
            return connection.get();
    }
    return nullptr;
}

TcpListener::ConnectionState TcpListener::connectionState(const ConnectionKey &key) const
{
    if (find(key))
        return {true, std::nullopt, {}};
    for (auto it = m_closed.rbegin(); it != m_closed.rend(); ++it) {
        if (it->peerPort == key.peerPort && it->localPort == key.localPort && it->acceptedAtMs <= key.receivedAtMs
            && it->peerText == key.peer)
            return {false, it->closedBy, it->closedAt};
    }
    return {};
}

std::optional<QString> TcpListener::write(const ConnectionKey &key, const QByteArray &bytes)
{
    Connection *connection = find(key);
    if (!connection)
        return QStringLiteral("The connection has closed.");
    QTcpSocket *socket = connection->socket;
    if (socket->bytesToWrite() + bytes.size() > kMaxUnsent)
        return QStringLiteral("The client has not read the %1 bytes sent to it before; try again once it has.")
            .arg(socket->bytesToWrite());
    if (socket->write(bytes) != bytes.size())
        return socket->errorString();
    // Handed to the system now, not at the next turn of the event loop.
    socket->flush();
    // A failed flush may have ended the connection already.
    if (const auto it = m_open.find(socket); it != m_open.end())
        touch(*it->second);
    return std::nullopt;
}
