#pragma once

#include "packet/delivery.h"
#include "packet/packet.h"
#include "engine/outgoingexchange.h"
#include "engine/trafficrecorder.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class Settings;
class TcpListener;
class UdpListener;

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
    /// The multicast groups the UDP server joins, instead of the settings' UdpGroups.
    std::optional<QList<MulticastJoin>> udpGroups;

    bool any() const { return udpPort || tcpPort || udpOn || tcpOn || udpGroups; }
};

/// The network engine: the UDP server and sender, the TCP server, the outgoing exchanges and
/// their one-second watch, and the traffic recorder that writes what they record into the
/// store in groups. Everything runs on the main thread, socket events included. A reply is
/// recorded with the id of the send it answers and the round trip (replyTo, rttMs): what
/// an exchange reads on its own connection answers its send, and a datagram answers the
/// newest UDP send to its sender within the UDP reply wait.
///
/// For the command line: trafficRecorded() follows every committed record; an outgoing
/// exchange settles as OutgoingExchange says. exchangesSettled() is emitted (queued, from the
/// event loop) whenever the last open exchange settles; retireSettledConnections() then
/// retires the settled ones at once with checkSockets' rules instead of waiting for the
/// seventh tick.
class PacketNetwork : public QObject
{
    Q_OBJECT
public:
    /// Runs the start-up: the one-second timer, both servers, restartListeners().
    explicit PacketNetwork(Settings &settings, ListenerOverrides overrides = {}, QObject *parent = nullptr);
    /// Commits what is still being grouped.
    ~PacketNetwork() override;

    /// Where the engine records its traffic (the store's ViewContext); the records grouped
    /// for the old sink are committed there first.
    void setTrafficSink(TrafficSink *sink);
    TrafficSink *trafficSink() const;

    void restartListeners();
    quint16 readPortSetting(const QString &key) const;
    bool settingExists(const QString &key) const;

    void sendPacket(const Packet &packet);
    /// The timer's tick; public so tests can drive retirement without waiting.
    void checkSockets();

    /// The outgoing exchanges still watched, oldest first.
    using ExchangeList = std::vector<std::unique_ptr<OutgoingExchange, void (*)(OutgoingExchange *)>>;
    const ExchangeList &connectionMap() const { return m_connectionMap; }
    QTimer &timer() { return m_timer; }
    TrafficRecorder &recorder() { return m_recorder; }
    /// Actual local ports of the servers, 0 while a server is closed.
    quint16 udpServerPort() const;
    quint16 tcpServerPort() const;
    /// The ports the last restart of the listeners asked for (0: the system chooses), and
    /// whether it started each server at all; what a failed start failed to bind.
    quint16 udpRequestedPort() const { return m_udpRequested; }
    quint16 tcpRequestedPort() const { return m_tcpRequested; }
    bool udpEnabled() const { return m_udpEnabled; }
    bool tcpEnabled() const { return m_tcpEnabled; }

    /// True while an outgoing exchange in connectionMap is not settled yet.
    bool hasOpenExchanges() const;
    /// True while a UDP send waits for its destination's name to resolve.
    bool hasUnresolvedSends() const;
    /// Retires every settled exchange now, as checkSockets would on its seventh tick
    /// ("Failed to connect" record for one that never connected).
    void retireSettledConnections();
    /// Commits the records still being grouped, as the engine does on its own within a few
    /// milliseconds.
    void commitRecords();

    /// The read time-outs of accepted connections (10 s) and of replies (5 s), and the TLS
    /// handshake time-out (10 s); tests shorten them. The watch retires a lone exchange after
    /// 6 to 7 s, before a 10 s handshake time-out: the retirement then writes the handshake's
    /// failure record, as every retirement of an exchange whose payload never went out does.
    void setReadTimeouts(std::chrono::milliseconds accepted, std::chrono::milliseconds reply,
                         std::chrono::milliseconds handshake = std::chrono::milliseconds(10000));
    /// How long an outgoing exchange waits for its connection before it fails ("Failed to
    /// connect within N s"); 0, the default, leaves that to the watch. With a connect
    /// time-out the watch waits for connect, handshake and reply time-outs together (at least
    /// its 6 to 7 s), so a longer time-out the command line asked for is kept.
    void setConnectTimeout(std::chrono::milliseconds connect);
    /// How long after a UDP send a datagram from its destination is recorded as its reply
    /// (UdpReplyMatcher::kDefaultWait, as long as a TCP or SSL exchange waits; the command
    /// line's send uses its --wait).
    void setUdpReplyWait(std::chrono::milliseconds wait);
    /// The TTL or hop limit of UDP sends to a multicast group (1 to 255); nothing for the
    /// system's default of 1.
    void setMulticastTtl(std::optional<int> ttl);
    /// Why the UDP server's last start did not join every group (a group text of the settings
    /// that does not read, a join the system refused); the server runs without those groups.
    QStringList udpJoinErrors() const { return m_udpJoinErrors; }
    /// The groups the running UDP server has joined.
    QList<MulticastJoin> joinedGroups() const;
    /// How long the TCP server pauses accepting after the system refused a connection.
    void setAcceptRetry(std::chrono::milliseconds delay);

    /// One "%02X" text per byte.
    static QStringList hexBytes(const QByteArray &bytes);

Q_SIGNALS:
    /// A traffic record was committed (the value as fromEntity reads it).
    void trafficRecorded(const Packet &record);
    /// A server could not be started; `error` is the logged description.
    void listenerFailed(const QString &error);
    /// No outgoing exchange is open any more.
    void exchangesSettled();
    /// restartListeners() has run: the servers' ports, bind errors and switches are as now.
    void listenersRestarted();

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    void sendStream(const Packet &packet);
    void onExchangeSettled();
    void retireAt(std::size_t index);
    void reportBindFailure(const QString &key, const QString &error);
    void clearBindError(const QString &key);
    QList<MulticastJoin> udpGroups();

    Settings &m_settings;
    ListenerOverrides m_overrides;
    QStringList m_udpJoinErrors;
    TrafficRecorder m_recorder;
    std::unique_ptr<UdpListener> m_udp;
    std::unique_ptr<TcpListener> m_tcp;
    ExchangeList m_connectionMap;
    QTimer m_timer;
    OutgoingExchange::Timeouts m_exchangeTimeouts;
    quint16 m_udpRequested = 0;
    quint16 m_tcpRequested = 0;
    bool m_udpEnabled = false;
    bool m_tcpEnabled = false;
    qint64 m_retireAfterChecks = 6;
    bool m_settledQueued = false;
    bool m_relaying = false;
};

/// How the screens and the command line send a packet: the engine records into `sink` (the
/// store's context, attached first, as a packet row does before every send), then sends.
void sendPacket(PacketNetwork &network, TrafficSink &sink, const Packet &packet);
