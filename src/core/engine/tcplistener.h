#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

class QSocketNotifier;
class QTcpSocket;
class Responder;
class TrafficRecorder;

/// The TCP server: listens on all interfaces, accepts, and records the one read of each
/// accepted connection (whatever arrives first, up to 1 MiB) before letting it go; a
/// connection that sends nothing is let go after its read time-out without a record.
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
    explicit TcpListener(TrafficRecorder &recorder, QObject *parent = nullptr);
    ~TcpListener() override;

    /// Listens on `port` (0: the system chooses); the error's description on failure.
    std::optional<QString> start(quint16 port);
    /// Stops listening; connections accepted earlier keep their read.
    void stop();
    quint16 localPort() const { return m_port; }

    void setReadTimeout(std::chrono::milliseconds timeout) { m_readTimeout = timeout; }
    /// How long accepting pauses after the system refused a connection for lack of room.
    void setAcceptRetry(std::chrono::milliseconds delay) { m_retry.setInterval(delay); }
    /// The rules that answer a connection's read on that connection, which then stays open
    /// until the answer is written (or the read time-out ends it); none answer without one.
    void setResponder(Responder *responder) { m_responder = responder; }

private:
    struct Accepted {
        QHostAddress peer;
        quint16 peerPort = 0;
        quint16 localPort = 0;
        quint64 serial = 0; ///< tells a reused socket object from the connection a deadline was for
        bool answering = false; ///< its read was recorded; a responder's answer is on its way
    };
    struct Deadline {
        qint64 at;
        QTcpSocket *socket;
        quint64 serial;
    };

    void acceptPending();
    void adopt(int descriptor, const QHostAddress &peer, quint16 peerPort);
    void pauseAccepting(int error);
    void resumeAccepting();
    void expire();
    void read(QTcpSocket *socket);
    void release(QTcpSocket *socket);
    bool respond(QTcpSocket *socket, Accepted &state, const QByteArray &bytes, const QUuid &recordId);

    TrafficRecorder &m_recorder;
    QPointer<Responder> m_responder;
    int m_fd = -1;
    quint16 m_port = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_retry;
    bool m_failing = false;
    std::chrono::milliseconds m_readTimeout{10000};
    std::unordered_map<QTcpSocket *, Accepted> m_accepted;
    // Queued in the order of accepting, which is the order in which the reads time out.
    std::deque<Deadline> m_deadlines;
    QTimer m_deadlineTimer;
    QElapsedTimer m_clock;
    quint64 m_serial = 0;
};
