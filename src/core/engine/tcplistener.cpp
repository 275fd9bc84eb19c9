#include "engine/tcplistener.h"

#include "engine/trafficrecorder.h"
#include "responder/responder.h"

#include <QSocketNotifier>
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
// Bounds what one unanswered read can buffer; "one read" is whatever arrived up to this.
constexpr qint64 kMaxRead = 1 << 20;
// A backlog for bursts of clients: a short one drops SYNs, which the clients retry a
// second later.
constexpr int kBacklog = 1024;

QString errorText(int error)
{
    switch (error) {
    case EADDRINUSE:
        return QStringLiteral("The bound address is already in use");
    case EACCES:
    case EPERM:
        return QStringLiteral("The address is protected");
    case EADDRNOTAVAIL:
        return QStringLiteral("The address is not available");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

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
    int bound = -1;
    if (v6) {
        const int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(fd, kBacklog) != 0) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

quint16 boundPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}
} // namespace

TcpListener::TcpListener(TrafficRecorder &recorder, QObject *parent)
    : QObject(parent), m_recorder(recorder)
{
    m_clock.start();
    m_deadlineTimer.setSingleShot(true);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &TcpListener::expire);
    m_retry.setSingleShot(true);
    m_retry.setInterval(std::chrono::milliseconds(100));
    connect(&m_retry, &QTimer::timeout, this, &TcpListener::resumeAccepting);
}

TcpListener::~TcpListener()
{
    stop();
    for (auto &[socket, state] : m_accepted) {
        socket->disconnect(this);
        delete socket;
    }
}

std::optional<QString> TcpListener::start(quint16 port)
{
    stop();
    int error = 0;
    const int fd = openListener(port, &error);
    if (fd < 0)
        return errorText(error);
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
    socket->setReadBufferSize(kMaxRead);
    const quint64 serial = ++m_serial;
    const quint16 localPort = socket->localPort() ? socket->localPort() : m_port;
    m_accepted.emplace(socket, Accepted{peer, peerPort, localPort, serial});
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
    // A peer that closes before sending ends the read without data.
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        if (socket->bytesAvailable() > 0)
            read(socket);
        else
            release(socket);
    });
    m_deadlines.push_back({m_clock.elapsed() + m_readTimeout.count(), socket, serial});
    if (!m_deadlineTimer.isActive())
        expire();
    // Bytes that came with the connection are there before any notification.
    if (socket->bytesAvailable() > 0)
        read(socket);
}

// One timer for all accepted connections, armed for the earliest deadline.
void TcpListener::expire()
{
    const qint64 now = m_clock.elapsed();
    while (!m_deadlines.empty()) {
        const Deadline front = m_deadlines.front();
        const auto it = m_accepted.find(front.socket);
        if (it == m_accepted.end() || it->second.serial != front.serial) {
            m_deadlines.pop_front();
            continue;
        }
        if (front.at > now) {
            m_deadlineTimer.start(std::chrono::milliseconds(front.at - now));
            return;
        }
        m_deadlines.pop_front();
        release(front.socket);
    }
    m_deadlineTimer.stop();
}

void TcpListener::read(QTcpSocket *socket)
{
    const auto it = m_accepted.find(socket);
    if (it == m_accepted.end())
        return;
    // The connection's one read is recorded; what follows while an answer waits is not read.
    if (it->second.answering)
        return;
    const QByteArray bytes = socket->readAll();
    if (bytes.isEmpty())
        return;
    Accepted &state = it->second;
    const QUuid recordId = m_recorder.recordDataRead(hostText(state.peer), state.peerPort, state.localPort, bytes, false);
    if (m_responder && m_responder->isActive() && respond(socket, state, bytes, recordId))
        return;
    release(socket);
}

// A responder's answer goes on the accepted connection, which is let go once it is written.
bool TcpListener::respond(QTcpSocket *socket, Accepted &state, const QByteArray &bytes, const QUuid &recordId)
{
    state.answering = true;
    const Responder::Received received{Responder::Server::Tcp, hostText(state.peer), state.peerPort, state.localPort,
                                       bytes, recordId};
    const bool answers = m_responder->offer(
        received, [self = QPointer<TcpListener>(this), connection = QPointer<QTcpSocket>(socket)](
                      const std::optional<QByteArray> &bytes) -> std::optional<QString> {
            if (!self || !connection || !self->m_accepted.count(connection.data()))
                return QStringLiteral("The connection was closed before the answer");
            QTcpSocket *open = connection.data();
            // Let go after the caller has recorded the answer, never inside its call.
            auto letGo = [self, connection] {
                if (self && connection)
                    self->release(connection.data());
            };
            if (!bytes || open->state() != QAbstractSocket::ConnectedState) {
                QTimer::singleShot(0, self.data(), letGo);
                return bytes ? std::optional<QString>(QStringLiteral("The connection was closed before the answer"))
                             : std::nullopt;
            }
            if (open->write(*bytes) != bytes->size()) {
                QTimer::singleShot(0, self.data(), letGo);
                return open->errorString();
            }
            open->flush();
            if (open->bytesToWrite() == 0)
                QTimer::singleShot(0, self.data(), letGo);
            else
                QObject::connect(open, &QTcpSocket::bytesWritten, self.data(), [open, letGo] {
                    if (open->bytesToWrite() == 0)
                        letGo();
                });
            return std::nullopt;
        });
    state.answering = answers;
    return answers;
}

void TcpListener::release(QTcpSocket *socket)
{
    const auto it = m_accepted.find(socket);
    if (it == m_accepted.end())
        return;
    m_accepted.erase(it);
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
}
