#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>

class QSocketNotifier;
class QTcpSocket;
class Responder;
class TrafficRecorder;

/// The TCP server: listens on all interfaces, accepts, and keeps each accepted connection
/// open while its client talks: every block it sends (whatever arrived, up to 1 MiB) is a
/// received record, and a reply can be written back on it (write()). A connection ends when
/// its client closes it, when nothing went either way for the idle time-out (10 s), or when
/// kMaxConnections are open and a new client needs its slot (the one idle the longest goes);
/// each end is logged with who ended it.
///
/// It accepts by itself rather than through QTcpServer, for two reasons. The peer's address
/// is taken from the accept, so a peer that sends and resets at once still has one (the
/// connection's own address is gone by then). And a full descriptor table does not stop the
/// server: a failed accept is logged, accepting pauses for a moment and resumes by itself,
/// so connections are recorded again as soon as descriptors are free.
class TcpListener : public QObject
{
    Q_OBJECT
public:
    /// Accepted connections open at most (setMaxConnections(); tests take fewer).
    static constexpr int kMaxConnections = 512;
    /// Reply bytes a connection holds unsent at most: a client that does not read is not
    /// given more.
    static constexpr qint64 kMaxUnsent = 4 << 20;

    explicit TcpListener(TrafficRecorder &recorder, QObject *parent = nullptr);
    ~TcpListener() override;

    /// Listens on `port` (0: the system chooses); the error's description on failure.
    std::optional<QString> start(quint16 port);
    /// Stops listening; connections accepted earlier stay open until they end as above.
    void stop();
    quint16 localPort() const { return m_port; }

    /// How long an accepted connection stays open with nothing sent either way.
    void setIdleTimeout(std::chrono::milliseconds timeout);
    /// How long accepting pauses after the system refused a connection for lack of room.
    void setAcceptRetry(std::chrono::milliseconds delay) { m_retry.setInterval(delay); }
    /// The rules that answer a connection's read on that connection, which then stays open
    /// until the answer is written (or the read time-out ends it); none answer without one.
    void setResponder(Responder *responder) { m_responder = responder; }

    /// The accepted connection a received record came on: its sender's address text and
    /// port, the server port it reached, and when it was received (a later connection from
    /// the same address and port is another one).
    struct ConnectionKey {
        QString peer;
        quint16 peerPort = 0;
        quint16 localPort = 0;
        qint64 receivedAtMs = 0;
    };
    /// Who ended a connection.
    enum class Closer { Peer, Idle, Room, Engine };
    /// What became of a connection: open, or ended by `closedBy` at `closedAt`; nothing is
    /// known of a connection this server never held or ended long ago.
    struct ConnectionState {
        bool open = false;
        std::optional<Closer> closedBy;
        QDateTime closedAt;
    };
    ConnectionState connectionState(const ConnectionKey &key) const;
    /// Writes `bytes` on that connection; why not when it is not open or its client has
    /// left kMaxUnsent bytes unread.
    std::optional<QString> write(const ConnectionKey &key, const QByteArray &bytes);
    int openConnections() const { return int(m_open.size()); }
    void setMaxConnections(int count) { m_maxConnections = std::max(1, count); }

Q_SIGNALS:
    /// A connection was accepted or has ended.
    void connectionsChanged();

private:
    struct Connection {
        QTcpSocket *socket = nullptr;
        QString peerText;
        quint16 peerPort = 0;
        quint16 localPort = 0;
        qint64 acceptedAtMs = 0;
        qint64 lastActive = 0; ///< m_clock's time of the last block either way
        std::list<Connection *>::iterator place; ///< in m_byActivity
    };
    struct Closed {
        QString peerText;
        quint16 peerPort = 0;
        quint16 localPort = 0;
        qint64 acceptedAtMs = 0;
        QDateTime closedAt;
        Closer closedBy = Closer::Peer;
    };

    void acceptPending();
    void adopt(int descriptor, const QHostAddress &peer, quint16 peerPort);
    void pauseAccepting(int error);
    void resumeAccepting();
    void expire();
    void armIdleTimer();
    void read(QTcpSocket *socket);
    void touch(Connection &connection);
    void close(Connection &connection, Closer closer);
    Connection *find(const ConnectionKey &key) const;
    /// Offers what `connection` sent (recorded as `recordId`) to the responder, whose answer
    /// goes back on that connection if it is still open when the answer is due.
    void respond(const Connection &connection, const QByteArray &bytes, const QUuid &recordId);

    TrafficRecorder &m_recorder;
    QPointer<Responder> m_responder;
    int m_fd = -1;
    quint16 m_port = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_retry;
    bool m_failing = false;
    std::chrono::milliseconds m_idleTimeout{10000};
    int m_maxConnections = kMaxConnections;
    std::unordered_map<QTcpSocket *, std::unique_ptr<Connection>> m_open;
    // Least recently active first: the front is the next to go idle, and the one that makes
    // room for a new client.
    std::list<Connection *> m_byActivity;
    // The latest ends, oldest first, so a reply to a connection that has ended can say how.
    std::deque<Closed> m_closed;
    QTimer m_idleTimer;
    QElapsedTimer m_clock;
};
