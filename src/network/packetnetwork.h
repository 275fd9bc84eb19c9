#pragma once

#include "model/packet.h"
#include "store/packetentity.h"

#include <QList>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

class QSslSocket;
class QTcpServer;
class QTcpSocket;
class QUdpSocket;
class Settings;
class ViewContext;

Q_DECLARE_LOGGING_CATEGORY(lcNetwork)

/// One watched outgoing TCP or SSL connection.
struct ConnectionStat {
    std::shared_ptr<QSslSocket> socket; ///< dropping the last hold closes the connection
    Packet sentPacket;
    bool connected = false;
    qint64 numChecked = 0;
};

/// Listener settings that replace the stored ones for one run (the command line's serve and
/// send). An engine with any override set writes nothing to the settings, not even the bind
/// error keys: it reports a failed start through listenerFailed() and the log instead. A port
/// text is read like the stored one (readPortSetting's rules), so "0" binds to a port the
/// system chooses; udpServerPort() tells which.
struct ListenerOverrides {
    std::optional<QString> udpPort;
    std::optional<QString> tcpPort;
    std::optional<bool> udpOn;
    std::optional<bool> tcpOn;

    bool any() const { return udpPort || tcpPort || udpOn || tcpOn; }
};

/// The network engine: the UDP and TCP servers, sending, the outgoing connections and the
/// traffic capture. Everything runs on the main thread, socket events included.
///
/// For the command line: trafficRecorded() follows every saved record; an outgoing TCP or SSL
/// exchange is settled once its reply was read, its peer closed it, it failed (refused, TLS
/// failure, ...) or its reply time-out ran out. exchangesSettled() is emitted (queued, from the
/// event loop) whenever the last open exchange settles; retireSettledConnections() then retires
/// the settled entries at once with checkSockets' rules instead of waiting for the seventh tick.
class PacketNetwork : public QObject
{
    Q_OBJECT
public:
    /// The program's engine, made on first use over Settings::shared(); runs the start-up.
    static PacketNetwork &shared();

    /// Runs the start-up: the one-second timer, both sockets, restartListeners().
    explicit PacketNetwork(Settings &settings, ListenerOverrides overrides = {}, QObject *parent = nullptr);
    ~PacketNetwork() override;

    void setViewContext(ViewContext *context);
    ViewContext *viewContext() const;

    void restartListeners();
    quint16 readPortSetting(const QString &key) const;
    bool settingExists(const QString &key) const;

    void sendPacket(const Packet &packet);
    /// The timer's tick; public so tests can drive retirement without waiting.
    void checkSockets();

    const QList<ConnectionStat> &connectionMap() const { return m_connectionMap; }
    QTimer &timer() { return m_timer; }
    /// Actual local ports of the servers, 0 while a server is closed.
    quint16 udpServerPort() const;
    quint16 tcpServerPort() const;

    /// True while an outgoing TCP or SSL exchange in connectionMap is not settled yet.
    bool hasOpenExchanges() const;
    /// Retires every settled entry of connectionMap now, as checkSockets would on its seventh
    /// tick ("Failed to connect" record for one that never connected).
    void retireSettledConnections();

    /// The read time-outs of accepted connections (10 s) and of replies (5 s); tests shorten them.
    void setReadTimeouts(std::chrono::milliseconds accepted, std::chrono::milliseconds reply);

    /// One "%02X" text per byte.
    static QStringList hexBytes(const QByteArray &bytes);

Q_SIGNALS:
    /// A traffic record was written and saved (the value as fromEntity reads it).
    void trafficRecorded(const Packet &record);
    /// A server could not be started; `error` is the logged description.
    void listenerFailed(const QString &error);
    /// No outgoing exchange is open any more.
    void exchangesSettled();

private:
    struct Exchange;
    /// An accepted connection waiting for its one read.
    struct Accepted {
        QHostAddress peer;
        quint16 peerPort = 0;
        quint16 localPort = 0;
        quint64 serial = 0; ///< tells a reused socket address from the connection a deadline was for
    };

    void sendUDP(const Packet &packet);
    void sendTCP(const Packet &packet);
    void recordTraffic(const PacketEntityRef &record, bool incoming);
    PacketEntityRef newRecord();
    QUuid newRecordId();
    void recordFailure(const Packet &packet, const QString &error);
    void recordDataRead(const QString &host, quint16 remotePort, quint16 localPort, const QByteArray &bytes,
                        bool secured);
    void reportBindFailure(const QString &key, const QString &error);
    void clearBindError(const QString &key);

    void drainDatagrams();
    void acceptPending();
    void expireAccepted();
    void readAccepted(QTcpSocket *socket);
    void releaseAccepted(QTcpSocket *socket);

    int findEntry(const QSslSocket *socket) const;
    Exchange *exchangeOf(const QSslSocket *socket);
    void onConnected(QSslSocket *socket);
    void onEncrypted(QSslSocket *socket);
    void beginExchange(QSslSocket *socket);
    void onBytesWritten(QSslSocket *socket, qint64 bytes);
    void onReplyReady(QSslSocket *socket);
    void onTlsFailure(QSslSocket *socket, const QString &description);
    void settle(QSslSocket *socket);
    void retireAt(qsizetype index);

    Settings &m_settings;
    ListenerOverrides m_overrides;
    std::unique_ptr<QUdpSocket> m_udpSocket;
    std::unique_ptr<QTcpServer> m_tcpSocket;
    QList<ConnectionStat> m_connectionMap;
    QTimer m_timer;
    QPointer<ViewContext> m_viewContext;

    bool m_udpListening = false;
    bool m_acceptQueued = false;
    bool m_settledQueued = false;
    std::chrono::milliseconds m_acceptedTimeout{10000};
    std::chrono::milliseconds m_replyTimeout{5000};
    std::unordered_map<const QSslSocket *, std::unique_ptr<Exchange>> m_exchanges;
    struct AcceptedDeadline {
        qint64 deadline;
        QTcpSocket *socket;
        quint64 serial;
    };
    std::unordered_map<QTcpSocket *, Accepted> m_accepted;
    std::deque<AcceptedDeadline> m_acceptedDeadlines;
    QTimer m_acceptedTimer;
    QElapsedTimer m_clock;
    quint64 m_acceptedSerial = 0;
    // Record ids: seeded once from the system source, so a record costs no system call.
    QRandomGenerator m_idGenerator;
};

/// How the screens and the command line send a packet: the engine records into `context`
/// (attached first, as a packet row does before every send), then sends.
void sendPacket(PacketNetwork &network, ViewContext &context, const Packet &packet);
