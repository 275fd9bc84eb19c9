#pragma once

#include "setserver/packetsetlibrary.h"
#include "setserver/passwordhash.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcSets)

struct HttpRequest;
class SetConnection;

/// A TCP server that hands each accepted descriptor on at once, with no queue of pending
/// connections that could fill and stop it accepting.
class SetListener : public QTcpServer
{
public:
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

/// The HTTPS packet-set service that the cloud client speaks to: a GET of a set URL
/// answers that set, a POST of the login form ("un", "pw64") the sets of that user.
/// Only TLS; one request per connection. Every accepted connection gets its own TLS socket
/// at once; nothing queues before the handshake. Password checks and file reads run on
/// thread pools of their own, so the event loop only moves bytes and a crowd of logins
/// holds up no set.
class PacketSetService : public QObject
{
    Q_OBJECT
public:
    struct Options {
        QString root;
        QString usersFile;
        QHostAddress address = QHostAddress::Any;
        quint16 port = 8443;
        /// The server's certificate first, then the chain up to its CA.
        QList<QSslCertificate> certificates;
        QSslKey key;
        /// How long a client has for the TLS handshake, and then for its whole request.
        int requestTimeoutMs = 10'000;
    };

    explicit PacketSetService(Options options, QObject *parent = nullptr);
    ~PacketSetService() override;

    /// Starts listening; false and `error` when the folder is not one, the key does not
    /// belong to the certificate, or the port cannot be had.
    bool listen(QString *error);
    quint16 port() const { return m_server.serverPort(); }

    /// Connections open at most. When all are taken, a new one takes the slot of the oldest
    /// connection that has sent nothing yet (or whose handshake has stalled); when there is
    /// none, the new one is closed.
    static constexpr int kMaxConnections = 256;
    /// Once this many are open, a new connection has only kShortHandshakeMs for its
    /// handshake, so silent ones give their slots back sooner.
    static constexpr int kCrowdedConnections = kMaxConnections * 3 / 4;
    static constexpr int kShortHandshakeMs = 2000;
    /// A handshake under way for longer than this may be dropped to make room; a client's
    /// takes milliseconds.
    static constexpr int kStalledHandshakeMs = 1000;
    /// Logins of one client address (an IPv6 /64) being checked or waiting at most; more are
    /// answered 429, to come back after kLoginRetryAfterSeconds.
    static constexpr int kLoginsPerAddress = 4;
    static constexpr int kLoginRetryAfterSeconds = 2;
    /// What a request that waited its whole time-out for a thread is told.
    static constexpr int kBusyRetryAfterSeconds = 5;
    /// Threads that check passwords: each check keeps a core busy for a second or so.
    static int loginThreadCount();

private:
    friend class SetConnection;

    /// Why a TLS handshake with this certificate and key fails; empty when it works.
    QString checkCertificate() const;
    void acceptConnection(qintptr descriptor);
    /// Why connections were dropped without a request line to log them by.
    enum class Drop { ClosedInHandshake, MadeRoom, Refused };
    /// Drops the oldest silent (or stalled) connection; false when there is none.
    bool makeRoom();
    /// Counts a dropped connection; the counts are logged once a second at most, so a flood
    /// of them does not flood the log.
    void noteDrop(Drop why, const QString &peer);
    void logDrops();
    /// Answers a complete request; runs on the pool.
    ServiceAnswer respond(const HttpRequest &request) const;
    ServiceAnswer login(const HttpRequest &request) const;
    /// Hands a request to its pool; the answer reaches connection `id` on this thread. A
    /// request still waiting when `cancelled` is set is skipped.
    void dispatch(quint64 id, const HttpRequest &request, const QHostAddress &peer,
                  const std::shared_ptr<std::atomic_bool> &cancelled);
    /// Whose logins count together: an IPv4 address, or the /64 of an IPv6 one.
    static QString loginKey(const QHostAddress &peer);
    void deliver(quint64 id, const ServiceAnswer &answer);
    void forget(quint64 id);

    Options m_options;
    PacketSetLibrary m_library;
    /// Checked for a name nobody has, so an unknown user costs as much as a wrong password.
    PasswordHash m_dummy;
    QSslConfiguration m_tls;
    /// By id, which is the order they came in.
    std::map<quint64, SetConnection *> m_connections;
    quint64 m_nextId = 1;
    struct DropCount {
        int count = 0;
        QString lastPeer;
    };
    std::map<Drop, DropCount> m_drops;
    QTimer m_dropLog;
    QHash<QString, int> m_loginsInFlight;
    SetListener m_server;
    // Last: their destructors wait for the running work, which posts to this object.
    QThreadPool m_filePool;
    QThreadPool m_loginPool;
};
