#include "network/packetnetwork.h"

#include "model/payload.h"
#include "store/persistence.h"
#include "store/settings.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QtEndian>
#include <QMetaMethod>
#include <QNetworkDatagram>
#include <QSslError>
#include <QSslSocket>
#include <QStringBuilder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <array>

Q_LOGGING_CATEGORY(lcNetwork, "wirelark.network")

namespace {

// A flood must never hold the main thread: each handler turn takes at most this many
// datagrams or connections and continues on the next turn of the event loop.
constexpr int kBatch = 64;
// Bounds what one unanswered read can buffer; "one read" is whatever arrived up to this.
constexpr qint64 kMaxRead = 1 << 20;
// The kernel default holds only a few hundred small datagrams; a larger buffer rides out
// the time a burst of saves keeps the main thread busy.
constexpr int kUdpReceiveBuffer = 4 << 20;
constexpr quint16 kDefaultPort = 5005;

const QString kYou = QStringLiteral("You");

/// An address as a person writes it: IPv4 senders on the dual-stack socket arrive v4-mapped.
QString hostText(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    return address.toString();
}

/// A connect request that could not even start. A refusal, or a name that does not resolve,
/// is the connection's outcome, even when Qt reports it before connectToHost returns: such an
/// entry is watched and retired as "Failed to connect".
bool rejectedAtOnce(const QAbstractSocket &socket)
{
    if (socket.state() != QAbstractSocket::UnconnectedState)
        return false;
    switch (socket.error()) {
    case QAbstractSocket::UnknownSocketError:
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::NetworkError:
        return false;
    default:
        return true;
    }
}

} // namespace

/// State of one outgoing exchange beside its ConnectionStat: the queued write, the one read
/// and what the connection was, kept because Qt forgets the peer once it disconnects.
struct PacketNetwork::Exchange {
    bool secure = false;
    QByteArray payload;
    qint64 written = 0;
    bool begun = false;
    bool writeDone = false;
    bool readDone = false;
    bool closed = false;
    bool settled = false;
    bool tlsFailureRecorded = false;
    bool secured = false;
    QString peerHost;
    quint16 peerPort = 0;
    quint16 localPort = 0;
    QTimer readTimer;
};

PacketNetwork &PacketNetwork::shared()
{
    // Deliberately never destroyed: the engine lives until the program ends, and its sockets
    // must not be torn down after the application object is gone.
    static PacketNetwork *engine = new PacketNetwork(Settings::shared());
    return *engine;
}

PacketNetwork::PacketNetwork(Settings &settings, ListenerOverrides overrides, QObject *parent)
    : QObject(parent), m_settings(settings), m_overrides(std::move(overrides))
{
    m_timer.setInterval(1000);
    m_timer.setSingleShot(false);
    connect(&m_timer, &QTimer::timeout, this, &PacketNetwork::checkSockets);
    m_timer.start();

    m_udpSocket = std::make_unique<QUdpSocket>();
    connect(m_udpSocket.get(), &QUdpSocket::readyRead, this, &PacketNetwork::drainDatagrams);

    std::array<quint32, 8> seed;
    QRandomGenerator::system()->fillRange(seed.data(), seed.size());
    m_idGenerator = QRandomGenerator(seed.data(), qsizetype(seed.size()));

    m_clock.start();
    m_acceptedTimer.setSingleShot(true);
    connect(&m_acceptedTimer, &QTimer::timeout, this, &PacketNetwork::expireAccepted);

    m_tcpSocket = std::make_unique<QTcpServer>();
    m_tcpSocket->setMaxPendingConnections(4 * kBatch);
    // Qt's default backlog of 50 drops the SYNs of a burst of clients, which then wait a
    // second to retry.
    m_tcpSocket->setListenBacklogSize(1024);
    connect(m_tcpSocket.get(), &QTcpServer::newConnection, this, &PacketNetwork::acceptPending);

    restartListeners();
}

PacketNetwork::~PacketNetwork()
{
    m_timer.stop();
    for (auto &[socket, state] : m_accepted) {
        socket->disconnect(this);
        delete socket;
    }
    m_accepted.clear();
    for (const ConnectionStat &entry : std::as_const(m_connectionMap))
        entry.socket->disconnect(this);
    m_connectionMap.clear();
    m_exchanges.clear();
}

void PacketNetwork::setViewContext(ViewContext *context)
{
    m_viewContext = context;
}

ViewContext *PacketNetwork::viewContext() const
{
    return m_viewContext;
}

void PacketNetwork::setReadTimeouts(std::chrono::milliseconds accepted, std::chrono::milliseconds reply)
{
    m_acceptedTimeout = accepted;
    m_replyTimeout = reply;
}

quint16 PacketNetwork::udpServerPort() const
{
    return m_udpListening ? m_udpSocket->localPort() : 0;
}

quint16 PacketNetwork::tcpServerPort() const
{
    return m_tcpSocket->isListening() ? m_tcpSocket->serverPort() : 0;
}

bool PacketNetwork::settingExists(const QString &key) const
{
    return m_settings.settingExists(key);
}

quint16 PacketNetwork::readPortSetting(const QString &key) const
{
    const QString text = m_settings.text(key).value_or(QStringLiteral("5005"));
    const quint16 port = listenerPortFromText(text);
    return port >= 65000 ? kDefaultPort : port;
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

void PacketNetwork::restartListeners()
{
    auto portOf = [this](const std::optional<QString> &override, const QString &key) {
        if (!override)
            return readPortSetting(key);
        const quint16 port = listenerPortFromText(*override);
        return port >= 65000 ? kDefaultPort : port;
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

    m_udpSocket->close();
    m_udpListening = false;
    if (udpOn) {
        qCInfo(lcNetwork) << "Enable UDP";
        // DontShareAddress: a port held by another socket must fail here, not be shared.
        if (m_udpSocket->bind(QHostAddress::Any, udpPort, QAbstractSocket::DontShareAddress)) {
            m_udpListening = true;
            m_udpSocket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kUdpReceiveBuffer);
            qCInfo(lcNetwork).noquote() << QStringLiteral("UDP bound to port %1").arg(m_udpSocket->localPort());
            clearBindError(SettingsKey::UdpBindError);
        } else {
            const QString error = m_udpSocket->errorString();
            m_udpSocket->close();
            reportBindFailure(SettingsKey::UdpBindError, error);
        }
    } else {
        qCInfo(lcNetwork) << "Disable UDP";
        clearBindError(SettingsKey::UdpBindError);
    }

    m_tcpSocket->close();
    if (tcpOn) {
        qCInfo(lcNetwork) << "Enable TCP";
        if (m_tcpSocket->listen(QHostAddress::Any, tcpPort)) {
            qCInfo(lcNetwork).noquote() << QStringLiteral("TCP bound to port %1").arg(m_tcpSocket->serverPort());
            clearBindError(SettingsKey::TcpBindError);
        } else {
            const QString error = m_tcpSocket->errorString();
            m_tcpSocket->close();
            reportBindFailure(SettingsKey::TcpBindError, error);
        }
    } else {
        qCInfo(lcNetwork) << "Disable TCP";
        clearBindError(SettingsKey::TcpBindError);
    }
}

// ---- traffic capture ----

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

PacketEntityRef PacketNetwork::newRecord()
{
    if (!m_viewContext) {
        qCWarning(lcNetwork) << "no store attached; traffic not recorded";
        return nullptr;
    }
    return m_viewContext->createEntity();
}

// A random (version 4, RFC 4122 variant) UUID.
QUuid PacketNetwork::newRecordId()
{
    const quint64 high = m_idGenerator.generate64();
    const quint64 low = m_idGenerator.generate64();
    uchar bytes[16];
    qToBigEndian(high, bytes);
    qToBigEndian(low, bytes + 8);
    bytes[6] = uchar((bytes[6] & 0x0f) | 0x40);
    bytes[8] = uchar((bytes[8] & 0x3f) | 0x80);
    return QUuid::fromRfc4122(QByteArrayView(bytes, sizeof bytes));
}

void PacketNetwork::recordTraffic(const PacketEntityRef &record, bool incoming)
{
    const QUuid id = newRecordId();
    record->setId(id);
    record->setName(id.toString(QUuid::WithoutBraces));
    record->setTraffic(1);
    // UTC: the same instant, without the time-zone file check that local time costs per call.
    record->setTimestamp(QDateTime::currentDateTimeUtc());
    if (incoming)
        record->setToip(kYou);
    else
        record->setFromip(kYou);
    m_viewContext->save();
    static const QMetaMethod recorded = QMetaMethod::fromSignal(&PacketNetwork::trafficRecorded);
    if (isSignalConnected(recorded))
        Q_EMIT trafficRecorded(fromEntity(*record));
}

void PacketNetwork::recordFailure(const Packet &packet, const QString &error)
{
    const PacketEntityRef record = newRecord();
    if (!record)
        return;
    fillEntity(packet, *record);
    record->setErrorstring(error);
    recordTraffic(record, false);
}

void PacketNetwork::recordDataRead(const QString &host, quint16 remotePort, quint16 localPort,
                                   const QByteArray &bytes, bool secured)
{
    // Per-record lines are built in one allocation: they run once per event under load.
    qCInfo(lcNetwork).noquote() << (u"Data from " % host % u", port " % QString::number(remotePort) % u' ');
    const PacketEntityRef record = newRecord();
    if (!record)
        return;
    const QString hex = bytesToHex(bytes);
    record->setHexstring(hex);
    record->setAsciistring(hexToAscii(hex));
    record->setFromip(host);
    record->setPort(localPort);
    record->setFromport(remotePort);
    record->setTcporudp(secured ? QStringLiteral("SSL") : QStringLiteral("TCP"));
    recordTraffic(record, true);
}

void PacketNetwork::drainDatagrams()
{
    for (int n = 0; n < kBatch && m_udpSocket->hasPendingDatagrams(); ++n) {
        const QNetworkDatagram datagram = m_udpSocket->receiveDatagram();
        // Only the server records; a socket that bound itself for a send while the server
        // is off hears no replies.
        if (!m_udpListening || !datagram.isValid() || datagram.senderAddress().isNull())
            continue;
        const QString host = hostText(datagram.senderAddress());
        const int senderPort = datagram.senderPort();
        if (senderPort < 0)
            continue;
        qCInfo(lcNetwork).noquote() << (u"host:" % host % u" port:" % QString::number(senderPort));

        const PacketEntityRef record = newRecord();
        if (!record)
            continue;
        // What fillEntity of a default Packet with these fields writes, set directly: a
        // default Packet draws a UUID and reads the clock that the record never keeps.
        const QString hex = bytesToHex(datagram.data());
        record->setName(QString());
        record->setAsciistring(hexToAscii(hex));
        record->setErrorstring(QString());
        record->setHexstring(hex);
        record->setFromip(host);
        record->setTcporudp(QStringLiteral("UDP"));
        record->setRequestpath(QString());
        record->setPort(m_udpSocket->localPort());
        record->setFromport(senderPort);
        recordTraffic(record, true);
    }
    // What is left waits for the next turn: reading re-arms Qt's level-triggered notifier,
    // which fires again after the other events of the loop. A zero-timer continuation here
    // could drain the socket ahead of a notification already due, which Qt then takes as a
    // readyRead left unread and stops notifying.
}

// ---- the TCP server's accepted connections ----

void PacketNetwork::acceptPending()
{
    m_acceptQueued = false;
    for (int n = 0; n < kBatch && m_tcpSocket->hasPendingConnections(); ++n) {
        QTcpSocket *socket = m_tcpSocket->nextPendingConnection();
        if (!socket)
            break;
        qCInfo(lcNetwork) << "Accepted socket";
        socket->setParent(this);
        socket->setReadBufferSize(kMaxRead);
        const quint64 serial = ++m_acceptedSerial;
        m_accepted.emplace(socket, Accepted{socket->peerAddress(), socket->peerPort(), socket->localPort(), serial});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readAccepted(socket); });
        // A peer that closes before sending ends the read without data.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (socket->bytesAvailable() > 0)
                readAccepted(socket);
            else
                releaseAccepted(socket);
        });
        m_acceptedDeadlines.push_back({m_clock.elapsed() + m_acceptedTimeout.count(), socket, serial});
    }
    if (!m_acceptedTimer.isActive())
        expireAccepted();
    if (m_tcpSocket->hasPendingConnections() && !m_acceptQueued) {
        m_acceptQueued = true;
        QTimer::singleShot(0, this, &PacketNetwork::acceptPending);
    }
}

// One timer for all accepted connections, armed for the earliest deadline: they are queued
// in the order they were accepted, which is the order in which their reads time out.
void PacketNetwork::expireAccepted()
{
    const qint64 now = m_clock.elapsed();
    while (!m_acceptedDeadlines.empty()) {
        const AcceptedDeadline &front = m_acceptedDeadlines.front();
        const auto it = m_accepted.find(front.socket);
        if (it == m_accepted.end() || it->second.serial != front.serial) {
            m_acceptedDeadlines.pop_front();
            continue;
        }
        if (front.deadline > now) {
            m_acceptedTimer.start(std::chrono::milliseconds(front.deadline - now));
            return;
        }
        QTcpSocket *socket = front.socket;
        m_acceptedDeadlines.pop_front();
        releaseAccepted(socket);
    }
    m_acceptedTimer.stop();
}

void PacketNetwork::readAccepted(QTcpSocket *socket)
{
    const auto it = m_accepted.find(socket);
    if (it == m_accepted.end())
        return;
    const QByteArray bytes = socket->readAll();
    if (bytes.isEmpty())
        return;
    const Accepted &state = it->second;
    recordDataRead(hostText(state.peer), state.peerPort, state.localPort, bytes, false);
    releaseAccepted(socket);
}

void PacketNetwork::releaseAccepted(QTcpSocket *socket)
{
    const auto it = m_accepted.find(socket);
    if (it == m_accepted.end())
        return;
    m_accepted.erase(it);
    socket->disconnect(this);
    socket->close();
    socket->deleteLater();
}

// ---- sending ----

void PacketNetwork::sendPacket(const Packet &packet)
{
    qCInfo(lcNetwork).noquote()
        << QStringLiteral("Sending %1 to %2 %3").arg(packet.tcporudp, packet.toip, QString::number(packet.port));
    if (packet.port <= 0 || packet.port >= 65536) {
        recordFailure(packet, QStringLiteral("Port out of range"));
        return;
    }
    const MethodWords method = methodWords(packet.tcporudp);
    if (method.sendsDatagram())
        sendUDP(packet);
    if (method.sendsStream())
        sendTCP(packet);
}

void PacketNetwork::sendUDP(const Packet &packet)
{
    if (const PacketEntityRef record = newRecord()) {
        fillEntity(packet, *record);
        recordTraffic(record, false);
    }
    const QByteArray bytes = hexToData(packet.hexstring);
    const auto port = quint16(packet.port);
    QHostAddress address;
    if (address.setAddress(packet.toip)) {
        m_udpSocket->writeDatagram(bytes, address, port);
        return;
    }
    QHostInfo::lookupHost(packet.toip, this, [this, bytes, port](const QHostInfo &info) {
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
            return;
        m_udpSocket->writeDatagram(bytes, info.addresses().constFirst(), port);
    });
}

void PacketNetwork::sendTCP(const Packet &packet)
{
    // Sockets are deleted from the event loop: the last hold may go inside one of their own
    // signals.
    std::shared_ptr<QSslSocket> socket(new QSslSocket, [](QSslSocket *s) {
        s->abort();
        s->deleteLater();
    });
    QSslSocket *raw = socket.get();
    auto state = std::make_unique<Exchange>();
    state->secure = methodWords(packet.tcporudp).streamIsSecure();
    state->payload = hexToData(packet.hexstring);
    state->readTimer.setSingleShot(true);
    state->readTimer.setInterval(m_replyTimeout);
    connect(&state->readTimer, &QTimer::timeout, this, [this, raw] {
        if (Exchange *x = exchangeOf(raw)) {
            x->readDone = true;
            settle(raw);
        }
    });
    m_exchanges.emplace(raw, std::move(state));
    raw->setReadBufferSize(kMaxRead);

    connect(raw, &QSslSocket::connected, this, [this, raw] { onConnected(raw); });
    connect(raw, &QSslSocket::encrypted, this, [this, raw] { onEncrypted(raw); });
    connect(raw, &QSslSocket::bytesWritten, this, [this, raw](qint64 n) { onBytesWritten(raw, n); });
    connect(raw, &QSslSocket::encryptedBytesWritten, this, [this, raw](qint64) { onBytesWritten(raw, 0); });
    connect(raw, &QSslSocket::readyRead, this, [this, raw] { onReplyReady(raw); });
    connect(raw, &QSslSocket::sslErrors, this, [this, raw](const QList<QSslError> &errors) {
        if (!errors.isEmpty())
            onTlsFailure(raw, errors.constFirst().errorString());
    });
    connect(raw, &QSslSocket::handshakeInterruptedOnError, this,
            [this, raw](const QSslError &error) { onTlsFailure(raw, error.errorString()); });
    connect(raw, &QSslSocket::errorOccurred, this, [this, raw](QAbstractSocket::SocketError error) {
        // Any error between the TCP connection and the end of the handshake (the peer
        // closing on the client hello, say) is the handshake's failure too.
        const Exchange *state = exchangeOf(raw);
        const int index = findEntry(raw);
        const bool handshaking = state && state->secure && !state->secured && index >= 0
            && m_connectionMap.at(index).connected;
        if (error == QAbstractSocket::SslHandshakeFailedError || handshaking)
            onTlsFailure(raw, raw->errorString());
        if (Exchange *x = exchangeOf(raw)) {
            if (raw->state() != QAbstractSocket::ConnectedState)
                x->closed = true;
            settle(raw);
        }
    });
    connect(raw, &QSslSocket::disconnected, this, [this, raw] {
        if (Exchange *x = exchangeOf(raw)) {
            x->closed = true;
            settle(raw);
        }
    });

    const auto port = quint16(packet.port);
    if (exchangeOf(raw)->secure)
        raw->connectToHostEncrypted(packet.toip, port);
    else
        raw->connectToHost(packet.toip, port);
    if (rejectedAtOnce(*raw)) {
        qCInfo(lcNetwork).noquote() << raw->errorString();
        raw->disconnect(this);
        m_exchanges.erase(raw);
        return;
    }
    m_connectionMap.append(ConnectionStat{std::move(socket), packet, false, 0});
}

int PacketNetwork::findEntry(const QSslSocket *socket) const
{
    for (qsizetype i = 0; i < m_connectionMap.size(); ++i) {
        if (m_connectionMap.at(i).socket.get() == socket)
            return int(i);
    }
    return -1;
}

PacketNetwork::Exchange *PacketNetwork::exchangeOf(const QSslSocket *socket)
{
    const auto it = m_exchanges.find(socket);
    return it == m_exchanges.end() ? nullptr : it->second.get();
}

void PacketNetwork::onConnected(QSslSocket *socket)
{
    const int index = findEntry(socket);
    if (index >= 0)
        m_connectionMap[index].connected = true;
    const QString host = hostText(socket->peerAddress());
    qCInfo(lcNetwork).noquote() << QStringLiteral("Connected to host %1, port %2").arg(host, QString::number(socket->peerPort()));
    Exchange *x = exchangeOf(socket);
    if (!x)
        return;
    x->peerHost = host;
    x->peerPort = socket->peerPort();
    x->localPort = socket->localPort();
    // TLS is started by connectToHostEncrypted; its write and read wait for the handshake.
    if (!x->secure)
        beginExchange(socket);
}

void PacketNetwork::onEncrypted(QSslSocket *socket)
{
    if (Exchange *x = exchangeOf(socket)) {
        x->secured = true;
        beginExchange(socket);
    }
}

void PacketNetwork::beginExchange(QSslSocket *socket)
{
    Exchange *x = exchangeOf(socket);
    if (!x || x->begun)
        return;
    x->begun = true;
    x->readTimer.start();
    if (!x->payload.isEmpty())
        socket->write(x->payload);
    onBytesWritten(socket, 0);
    // Bytes that came with the handshake or the connection are the reply already.
    if (socket->bytesAvailable() > 0)
        onReplyReady(socket);
}

void PacketNetwork::onBytesWritten(QSslSocket *socket, qint64 bytes)
{
    Exchange *x = exchangeOf(socket);
    if (!x || !x->begun || x->writeDone)
        return;
    x->written += bytes;
    // Written means on its way to the peer: every byte handed over and nothing left in
    // Qt's buffers (for TLS, the encrypted buffer too).
    if (x->written < x->payload.size() || socket->bytesToWrite() > 0 || socket->encryptedBytesToWrite() > 0)
        return;
    x->writeDone = true;
    const int index = findEntry(socket);
    if (index < 0)
        return;
    if (const PacketEntityRef record = newRecord()) {
        fillEntity(m_connectionMap.at(index).sentPacket, *record);
        recordTraffic(record, false);
    }
    settle(socket);
}

void PacketNetwork::onReplyReady(QSslSocket *socket)
{
    Exchange *x = exchangeOf(socket);
    if (!x || !x->begun || x->readDone)
        return;
    const QByteArray bytes = socket->readAll();
    if (bytes.isEmpty())
        return;
    x->readDone = true;
    x->readTimer.stop();
    QString host = x->peerHost;
    quint16 port = x->peerPort;
    if (socket->state() == QAbstractSocket::ConnectedState) {
        host = hostText(socket->peerAddress());
        port = socket->peerPort();
    } else if (host.isEmpty()) {
        const int index = findEntry(socket);
        if (index >= 0) {
            host = m_connectionMap.at(index).sentPacket.toip;
            port = quint16(m_connectionMap.at(index).sentPacket.port);
        }
    }
    recordDataRead(host, port, x->localPort, bytes, x->secured || socket->isEncrypted());
    settle(socket);
}

void PacketNetwork::onTlsFailure(QSslSocket *socket, const QString &description)
{
    Exchange *x = exchangeOf(socket);
    if (!x || x->tlsFailureRecorded)
        return;
    x->tlsFailureRecorded = true;
    x->closed = true;
    const int index = findEntry(socket);
    if (index < 0)
        return;
    // The peer answered at TCP level; the failure is the handshake's, not the connection's.
    m_connectionMap[index].connected = true;
    recordFailure(m_connectionMap.at(index).sentPacket, QStringLiteral("TLS handshake failed: ") + description);
    settle(socket);
}

void PacketNetwork::settle(QSslSocket *socket)
{
    Exchange *x = exchangeOf(socket);
    if (!x || x->settled)
        return;
    const bool over = x->closed || (x->readDone && (x->writeDone || !x->begun));
    if (!over)
        return;
    x->settled = true;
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
    for (const ConnectionStat &entry : m_connectionMap) {
        const auto it = m_exchanges.find(entry.socket.get());
        if (it != m_exchanges.end() && !it->second->settled)
            return true;
    }
    return false;
}

// ---- retirement ----

void PacketNetwork::retireAt(qsizetype index)
{
    const ConnectionStat entry = m_connectionMap.at(index);
    if (!entry.connected) {
        qCInfo(lcNetwork).noquote()
            << QStringLiteral("Failed to connect: %1:%2").arg(entry.sentPacket.toip, QString::number(entry.sentPacket.port));
        recordFailure(entry.sentPacket, QStringLiteral("Failed to connect"));
    }
    qCInfo(lcNetwork).noquote() << QStringLiteral("Removing connection to %1").arg(entry.sentPacket.toip);
    entry.socket->disconnect(this);
    m_connectionMap.removeAt(index);
    m_exchanges.erase(entry.socket.get());
}

void PacketNetwork::checkSockets()
{
    if (m_connectionMap.isEmpty())
        return;
    const QList<ConnectionStat> copy = m_connectionMap;
    for (qsizetype i = 0; i < copy.size(); ++i) {
        ++m_connectionMap[i].numChecked;
        if (copy.at(i).numChecked >= 6) {
            retireAt(i);
            return;
        }
    }
}

void PacketNetwork::retireSettledConnections()
{
    for (qsizetype i = 0; i < m_connectionMap.size();) {
        const auto it = m_exchanges.find(m_connectionMap.at(i).socket.get());
        if (it == m_exchanges.end() || it->second->settled)
            retireAt(i);
        else
            ++i;
    }
}

void sendPacket(PacketNetwork &network, ViewContext &context, const Packet &packet)
{
    network.setViewContext(&context);
    network.sendPacket(packet);
}
