#include "engine/packetnetwork.h"

#include "engine/tcplistener.h"
#include "engine/udplistener.h"
#include "packet/payload.h"
#include "settings/settings.h"
#include "store/packetactions.h"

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
    connect(m_tcp.get(), &TcpListener::connectionsChanged, this, &PacketNetwork::replyTargetsChanged);
    connect(this, &PacketNetwork::listenersRestarted, this, &PacketNetwork::replyTargetsChanged);
    m_udp->setResponder(&m_responder);
    m_tcp->setResponder(&m_responder);

    restartListeners();
}

PacketNetwork::~PacketNetwork()
{
    m_timer.stop();
    // A session still open when the engine goes is closed by the user: its record says so.
    for (const auto &session : m_sessions)
        session->closeNow();
    m_sessions.clear();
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
    m_tcp->setIdleTimeout(accepted);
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

// ---- sequenced UDP peers (repeat runs) ----

void PacketNetwork::setUdpSequenced(const QHostAddress &address, quint16 port, bool on)
{
    m_udp->setSequenced(address, port, on);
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

// ---- replies to clients of the servers ----

namespace {

TcpListener::ConnectionKey connectionOf(const PacketEntity &record)
{
    return {record.fromip().value_or(QString()), quint16(record.fromport()), quint16(record.port()),
            record.timestamp() ? record.timestamp()->toMSecsSinceEpoch() : 0};
}

bool isUdpRecord(const PacketEntity &record)
{
    return record.tcporudp() == QStringLiteral("UDP");
}

QString clockText(const QDateTime &at)
{
    return at.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

bool PacketNetwork::isServerRecord(const PacketEntity &record)
{
    const std::optional<QString> method = record.tcporudp();
    return isReceivedRecord(record) && (method == QStringLiteral("TCP") || method == QStringLiteral("UDP"));
}

qsizetype PacketNetwork::maxReplyBytes(const PacketEntity &record)
{
    return isUdpRecord(record) ? kMaxUdpReply : kMaxTcpReply;
}

void PacketNetwork::setIdleTimeout(std::chrono::milliseconds timeout)
{
    m_tcp->setIdleTimeout(timeout);
}

int PacketNetwork::openServerConnections() const
{
    return m_tcp->openConnections();
}

void PacketNetwork::setMaxServerConnections(int count)
{
    m_tcp->setMaxConnections(count);
}

QString PacketNetwork::replyBlocker(const PacketEntity &received) const
{
    if (!isServerRecord(received))
        return tr("Only what a client sent to the UDP or TCP server can be answered.");
    if (isUdpRecord(received)) {
        const quint16 port = m_udp->localPort();
        if (QHostAddress(received.fromip().value_or(QString())).isNull())
            return tr("The sender's address is unknown.");
        if (port == 0)
            return tr("The UDP server is off; a reply must leave from port %1.").arg(received.port());
        if (port != received.port())
            return tr("The UDP server now listens on port %1; the datagram came to port %2.").arg(port).arg(received.port());
        return {};
    }
    const TcpListener::ConnectionState state = m_tcp->connectionState(connectionOf(received));
    if (state.open)
        return {};
    if (!state.closedBy)
        return tr("The connection has closed.");
    switch (*state.closedBy) {
    case TcpListener::Closer::Peer:
        return tr("The client closed the connection at %1.").arg(clockText(state.closedAt));
    case TcpListener::Closer::Idle:
        return tr("Wirelark closed the connection at %1, after it was idle.").arg(clockText(state.closedAt));
    case TcpListener::Closer::Room:
        return tr("Wirelark closed the connection at %1 to make room for new clients.").arg(clockText(state.closedAt));
    case TcpListener::Closer::Engine:
        break;
    }
    return tr("The connection has closed.");
}

bool PacketNetwork::knowsReplyTarget(const PacketEntity &received) const
{
    if (!isServerRecord(received))
        return false;
    if (isUdpRecord(received))
        return m_udp->localPort() != 0 && m_udp->localPort() == received.port();
    const TcpListener::ConnectionState state = m_tcp->connectionState(connectionOf(received));
    return state.open || state.closedBy.has_value();
}

PacketNetwork::ServerReply PacketNetwork::replyTo(const PacketEntity &received, const QByteArray &bytes)
{
    if (const QString blocker = replyBlocker(received); !blocker.isEmpty())
        return {QUuid(), blocker, isServerRecord(received)};
    // Nothing goes on a stream for an empty write; an empty datagram is one.
    if (bytes.isEmpty() && !isUdpRecord(received))
        return {QUuid(), tr("The reply is empty."), false};
    if (bytes.size() > maxReplyBytes(received))
        return {QUuid(), tr("A reply takes at most %1 bytes.").arg(maxReplyBytes(received)), false};
    const QString peer = received.fromip().value_or(QString());
    const auto peerPort = quint16(received.fromport());
    std::optional<QString> error;
    if (isUdpRecord(received))
        error = m_udp->sendFromServer(bytes, QHostAddress(peer), peerPort);
    else
        error = m_tcp->write(connectionOf(received), bytes);
    if (error)
        return {QUuid(), *error, false};
    qCInfo(lcNetwork).noquote() << QStringLiteral("Reply to %1, port %2").arg(peer).arg(peerPort);
    Packet packet;
    packet.tcporudp = received.tcporudp().value_or(QString());
    packet.toip = peer;
    packet.port = peerPort;
    packet.fromport = received.port();
    packet.hexstring = bytesToHex(bytes);
    packet.asciistring = bytesToAscii(bytes);
    const QUuid sentId = m_recorder.recordServerReply(packet, received.id().value_or(QUuid()));
    // A reply the user asked for is committed at once, as a send is.
    m_recorder.commit();
    return {sentId, QString(), false};
}

void sendPacket(PacketNetwork &network, TrafficSink &sink, const Packet &packet)
{
    network.setTrafficSink(&sink);
    network.sendPacket(packet);
}

// ---- sessions that stay open ----

namespace {
void deleteSessionLater(StreamSession *session)
{
    session->deleteLater();
}
} // namespace

StreamSession *PacketNetwork::openSession(const Packet &packet, bool sendPayload)
{
    if (!methodWords(packet.tcporudp).sendsStream())
        return nullptr;
    StreamSession::Timeouts timeouts;
    timeouts.connect = m_exchangeTimeouts.handshake;
    timeouts.idle = sessionIdleTimeout();
    auto *session = new StreamSession(packet, m_recorder, timeouts, this);
    m_sessions.emplace_back(session, &deleteSessionLater);
    connect(session, &StreamSession::finished, this, [this, session] {
        const auto found = std::find_if(m_sessions.begin(), m_sessions.end(),
                                        [session](const auto &held) { return held.get() == session; });
        if (found == m_sessions.end())
            return;
        m_sessions.erase(found);
        // Its closing record is a user's event or a socket's last one: committed at once.
        m_recorder.commit();
        Q_EMIT sessionsChanged();
    });
    if (sendPayload)
        session->send(packet);
    session->start();
    m_recorder.commit();
    Q_EMIT sessionsChanged();
    return session;
}

std::chrono::milliseconds PacketNetwork::sessionIdleTimeout() const
{
    if (m_sessionIdle)
        return *m_sessionIdle;
    return std::chrono::seconds(m_settings.sessionIdleSeconds());
}

QList<StreamSession *> PacketNetwork::sessions() const
{
    QList<StreamSession *> list;
    for (const auto &session : m_sessions) {
        if (session->state() != StreamSession::State::Closed)
            list << session.get();
    }
    return list;
}

StreamSession *PacketNetwork::session(const QString &id) const
{
    if (id.isEmpty())
        return nullptr;
    for (const auto &session : m_sessions) {
        if (session->state() != StreamSession::State::Closed && session->id().startsWith(id, Qt::CaseInsensitive))
            return session.get();
    }
    return nullptr;
}

void PacketNetwork::closeSessions()
{
    for (const auto &session : m_sessions)
        session->close();
    m_recorder.commit();
}
