#include "engine/packetnetwork.h"

#include "engine/tcplistener.h"
#include "engine/udplistener.h"
#include "settings/settings.h"

#include <QMetaMethod>

#include <algorithm>

namespace {
constexpr quint16 kDefaultPort = 5005;

// The last hold on an exchange may go inside one of its own socket's signals.
void deleteExchangeLater(OutgoingExchange *exchange)
{
    exchange->deleteLater();
}

/// What a server port text binds to: 0 (the system chooses) for text that is no port, and
/// the default for 65000 and above.
quint16 serverPort(const QString &text)
{
    const quint16 port = listenerPortFromText(text);
    return port >= 65000 ? kDefaultPort : port;
}
} // namespace

PacketNetwork::PacketNetwork(Settings &settings, ListenerOverrides overrides, QObject *parent)
    : QObject(parent), m_settings(settings), m_overrides(std::move(overrides))
{
    m_timer.setInterval(1000);
    m_timer.setSingleShot(false);
    // A coarse timer may shift each tick by up to 5 % to share wake-ups, and so retire an
    // exchange later than the 6 to 7 s its watch promises; the precise one keeps the ticks
    // on their second.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PacketNetwork::checkSockets);
    m_timer.start();

    m_udp = std::make_unique<UdpListener>(m_recorder);
    m_tcp = std::make_unique<TcpListener>(m_recorder);

    restartListeners();
}

PacketNetwork::~PacketNetwork()
{
    m_timer.stop();
    m_connectionMap.clear();
    m_tcp.reset();
    m_udp.reset();
    m_recorder.commit();
}

void PacketNetwork::connectNotify(const QMetaMethod &signal)
{
    // Relayed only once someone listens: a committed record becomes a Packet just for them.
    if (signal == QMetaMethod::fromSignal(&PacketNetwork::trafficRecorded) && !m_relaying) {
        m_relaying = true;
        connect(&m_recorder, &TrafficRecorder::recorded, this, &PacketNetwork::trafficRecorded);
    }
}

void PacketNetwork::setTrafficSink(TrafficSink *sink)
{
    m_recorder.setSink(sink);
}

TrafficSink *PacketNetwork::trafficSink() const
{
    return m_recorder.sink();
}

void PacketNetwork::commitRecords()
{
    m_recorder.commit();
}

void PacketNetwork::setReadTimeouts(std::chrono::milliseconds accepted, std::chrono::milliseconds reply,
                                    std::chrono::milliseconds handshake)
{
    m_tcp->setReadTimeout(accepted);
    m_exchangeTimeouts.reply = reply;
    m_exchangeTimeouts.handshake = handshake;
}

void PacketNetwork::setConnectTimeout(std::chrono::milliseconds connect)
{
    m_exchangeTimeouts.connect = connect;
    const std::chrono::milliseconds total = connect + m_exchangeTimeouts.handshake + m_exchangeTimeouts.reply;
    m_retireAfterChecks = connect.count() > 0 ? std::max<qint64>(6, (total.count() + 999) / 1000) : 6;
}

void PacketNetwork::setUdpReplyWait(std::chrono::milliseconds wait)
{
    m_udp->setReplyWait(wait);
}

void PacketNetwork::setAcceptRetry(std::chrono::milliseconds delay)
{
    m_tcp->setAcceptRetry(delay);
}

quint16 PacketNetwork::udpServerPort() const
{
    return m_udp->localPort();
}

quint16 PacketNetwork::tcpServerPort() const
{
    return m_tcp->localPort();
}

bool PacketNetwork::settingExists(const QString &key) const
{
    return m_settings.settingExists(key);
}

quint16 PacketNetwork::readPortSetting(const QString &key) const
{
    return serverPort(m_settings.text(key).value_or(QStringLiteral("5005")));
}

void PacketNetwork::reportBindFailure(const QString &key, const QString &error)
{
    qCInfo(lcNetwork).noquote() << error;
    if (!m_overrides.any())
        m_settings.setText(key, error);
    Q_EMIT listenerFailed(error);
}

void PacketNetwork::clearBindError(const QString &key)
{
    // The key describes the latest start of its server only; a stale failure text would
    // claim a server is down that is listening.
    if (!m_overrides.any() && m_settings.settingExists(key))
        m_settings.remove(key);
}

QList<MulticastJoin> PacketNetwork::udpGroups()
{
    if (m_overrides.udpGroups)
        return *m_overrides.udpGroups;
    auto parsed = parseMulticastJoins(m_settings.udpGroups());
    if (const auto *error = std::get_if<QString>(&parsed)) {
        // The port still opens: a group text that does not read costs the groups only.
        m_udpJoinErrors << QStringLiteral("Multicast groups: ") + *error;
        qCInfo(lcNetwork).noquote() << m_udpJoinErrors.constLast();
        return {};
    }
    return std::get<QList<MulticastJoin>>(parsed);
}

void PacketNetwork::setMulticastTtl(std::optional<int> ttl)
{
    m_udp->setMulticastTtl(ttl);
}

QList<MulticastJoin> PacketNetwork::joinedGroups() const
{
    return m_udp->joinedGroups();
}

void PacketNetwork::restartListeners()
{
    auto portOf = [this](const std::optional<QString> &override, const QString &key) {
        return override ? serverPort(*override) : readPortSetting(key);
    };
    auto isOn = [this](const std::optional<bool> &override, const QString &key) {
        if (override)
            return *override;
        return settingExists(key) ? m_settings.boolean(key, true) : true;
    };
    const quint16 udpPort = portOf(m_overrides.udpPort, SettingsKey::UdpPort);
    const quint16 tcpPort = portOf(m_overrides.tcpPort, SettingsKey::TcpPort);
    const bool udpOn = isOn(m_overrides.udpOn, SettingsKey::UdpOn);
    const bool tcpOn = isOn(m_overrides.tcpOn, SettingsKey::TcpOn);
    m_udpRequested = udpPort;
    m_tcpRequested = tcpPort;
    m_udpEnabled = udpOn;
    m_tcpEnabled = tcpOn;

    m_udp->stop();
    m_udpJoinErrors.clear();
    if (udpOn) {
        qCInfo(lcNetwork) << "Enable UDP";
        m_udp->setMulticastGroups(udpGroups());
        if (const auto error = m_udp->start(udpPort)) {
            reportBindFailure(SettingsKey::UdpBindError, *error);
        } else {
            qCInfo(lcNetwork).noquote() << QStringLiteral("UDP bound to port %1").arg(m_udp->localPort());
            clearBindError(SettingsKey::UdpBindError);
            m_udpJoinErrors << m_udp->joinErrors();
        }
    } else {
        qCInfo(lcNetwork) << "Disable UDP";
        clearBindError(SettingsKey::UdpBindError);
    }
    if (m_udpJoinErrors.isEmpty())
        clearBindError(SettingsKey::UdpJoinError);
    else if (!m_overrides.any())
        m_settings.setText(SettingsKey::UdpJoinError, m_udpJoinErrors.join(u'\n'));

    m_tcp->stop();
    if (tcpOn) {
        qCInfo(lcNetwork) << "Enable TCP";
        if (const auto error = m_tcp->start(tcpPort)) {
            reportBindFailure(SettingsKey::TcpBindError, *error);
        } else {
            qCInfo(lcNetwork).noquote() << QStringLiteral("TCP bound to port %1").arg(m_tcp->localPort());
            clearBindError(SettingsKey::TcpBindError);
        }
    } else {
        qCInfo(lcNetwork) << "Disable TCP";
        clearBindError(SettingsKey::TcpBindError);
    }
    Q_EMIT listenersRestarted();
}

QStringList PacketNetwork::hexBytes(const QByteArray &bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    QStringList list;
    list.reserve(bytes.size());
    for (char byte : bytes) {
        const auto b = uchar(byte);
        const QChar pair[2] = {QLatin1Char(digits[b >> 4]), QLatin1Char(digits[b & 0xf])};
        list.append(QString(pair, 2));
    }
    return list;
}

// ---- sending ----

void PacketNetwork::sendPacket(const Packet &packet)
{
    qCInfo(lcNetwork).noquote()
        << QStringLiteral("Sending %1 to %2 %3").arg(packet.tcporudp, packet.toip, QString::number(packet.port));
    if (!packet.hasSendablePort()) {
        m_recorder.recordFailure(packet, QStringLiteral("Port out of range"));
    } else {
        const MethodWords method = methodWords(packet.tcporudp);
        if (method.sendsDatagram())
            m_udp->send(packet);
        if (method.sendsStream())
            sendStream(packet);
    }
    // A send the user asked for is one event of its own: what it recorded at once (a UDP
    // send, a refusal) is committed at once. Only socket events are grouped.
    m_recorder.commit();
}

void PacketNetwork::sendStream(const Packet &packet)
{
    auto *exchange = new OutgoingExchange(packet, m_recorder, m_exchangeTimeouts, this);
    connect(exchange, &OutgoingExchange::settled, this, &PacketNetwork::onExchangeSettled);
    if (!exchange->start()) {
        delete exchange;
        return;
    }
    m_connectionMap.emplace_back(exchange, &deleteExchangeLater);
}

void PacketNetwork::onExchangeSettled()
{
    if (m_settledQueued || hasOpenExchanges())
        return;
    m_settledQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_settledQueued = false;
            if (!hasOpenExchanges())
                Q_EMIT exchangesSettled();
        },
        Qt::QueuedConnection);
}

bool PacketNetwork::hasOpenExchanges() const
{
    return std::any_of(m_connectionMap.begin(), m_connectionMap.end(),
                       [](const auto &exchange) { return !exchange->isSettled(); });
}

bool PacketNetwork::hasUnresolvedSends() const
{
    return m_udp->pendingLookups() > 0;
}

// ---- the watch ----

void PacketNetwork::retireAt(std::size_t index)
{
    m_connectionMap.at(index)->retire();
    m_connectionMap.erase(m_connectionMap.begin() + std::ptrdiff_t(index));
}

void PacketNetwork::checkSockets()
{
    // Every entry before the first one seen six times (or m_retireAfterChecks) is counted; that one is retired, and
    // the entries after it wait for the next tick.
    for (std::size_t i = 0; i < m_connectionMap.size(); ++i) {
        const qint64 before = m_connectionMap[i]->numChecked();
        m_connectionMap[i]->countCheck();
        if (before >= m_retireAfterChecks) {
            retireAt(i);
            // The tick is not a socket event: its record is committed at once.
            m_recorder.commit();
            return;
        }
    }
}

void PacketNetwork::retireSettledConnections()
{
    for (std::size_t i = 0; i < m_connectionMap.size();) {
        if (m_connectionMap[i]->isSettled())
            retireAt(i);
        else
            ++i;
    }
    m_recorder.commit();
}

void sendPacket(PacketNetwork &network, TrafficSink &sink, const Packet &packet)
{
    network.setTrafficSink(&sink);
    network.sendPacket(packet);
}
