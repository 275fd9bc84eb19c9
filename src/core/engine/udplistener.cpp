#include "engine/udplistener.h"

#include "packet/payload.h"
#include "engine/trafficrecorder.h"
#include "responder/responder.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QStringBuilder>
#include <QUdpSocket>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {
// A flood must never hold the main thread: each turn takes at most this many datagrams and
// continues on the next turn of the event loop.
constexpr int kBatch = 64;
// The kernel default holds only a few hundred small datagrams; a larger buffer rides out
// the time a commit keeps the main thread busy.
constexpr int kReceiveBuffer = 4 << 20;
// The largest datagram IPv4 or IPv6 can carry without jumbograms.
constexpr qint64 kMaxDatagram = 65535;
} // namespace

UdpListener::UdpListener(TrafficRecorder &recorder, QObject *parent)
    : QObject(parent), m_recorder(recorder), m_socket(std::make_unique<QUdpSocket>())
{
    connect(m_socket.get(), &QUdpSocket::readyRead, this, &UdpListener::drain);
}

UdpListener::~UdpListener() = default;

std::optional<QString> UdpListener::start(quint16 port)
{
    stop();
    // DontShareAddress: a port held by another socket must fail here, not be shared.
    if (!m_socket->bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress)) {
        const QString error = m_socket->errorString();
        m_socket->close();
        return error;
    }
    m_listening = true;
    m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBuffer);
    joinGroups();
    return std::nullopt;
}

void UdpListener::joinGroups()
{
    m_joined.clear();
    m_joinErrors.clear();
    const auto fd = int(m_socket->socketDescriptor());
    for (const MulticastJoin &join : std::as_const(m_groups)) {
        int interfaceIndex = 0; // the system chooses by its routes
        if (!join.interfaceName.isEmpty()) {
            // The interface may have gone since the group was read.
            interfaceIndex = QNetworkInterface::interfaceIndexFromName(join.interfaceName);
            if (interfaceIndex <= 0) {
                m_joinErrors << QStringLiteral("Could not join %1: no interface \"%2\"")
                                    .arg(join.text(), join.interfaceName);
                continue;
            }
        }
        // Joined on the descriptor: the server's socket is dual-stack (IPv6 with IPv4 mapped),
        // where QUdpSocket joins IPv6 groups only, while the system joins an IPv4 group on it
        // at the IPv4 level.
        int result = -1;
        bool isIPv4 = false;
        const quint32 ipv4 = join.group.toIPv4Address(&isIPv4);
        if (isIPv4) {
            ip_mreqn request{};
            request.imr_multiaddr.s_addr = htonl(ipv4);
            request.imr_ifindex = interfaceIndex;
            result = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
        } else {
            ipv6_mreq request{};
            const Q_IPV6ADDR address = join.group.toIPv6Address();
            std::memcpy(&request.ipv6mr_multiaddr, &address, sizeof address);
            request.ipv6mr_interface = unsigned(interfaceIndex);
            result = ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request);
        }
        if (result == 0) {
            m_joined << join;
            qCInfo(lcNetwork).noquote() << QStringLiteral("UDP joined %1").arg(join.text());
        } else {
            m_joinErrors << QStringLiteral("Could not join %1: %2")
                                .arg(join.text(), QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    for (const QString &error : std::as_const(m_joinErrors))
        qCInfo(lcNetwork).noquote() << error;
}

void UdpListener::stop()
{
    // Closing the socket leaves its groups and forgets its TTL.
    m_socket->close();
    m_listening = false;
    m_joined.clear();
    m_appliedTtl = -1;
}

quint16 UdpListener::localPort() const
{
    return m_listening ? m_socket->localPort() : 0;
}

void UdpListener::drain()
{
    if (!m_joined.isEmpty()) {
        drainWithDestinations();
        return;
    }
    // Read straight into a buffer of the largest size: asking for the size first, or whether
    // anything is pending, costs a system call per datagram each.
    if (m_buffer.size() != kMaxDatagram)
        m_buffer.resize(kMaxDatagram);
    QHostAddress sender;
    quint16 senderPort = 0;
    for (int n = 0; n < kBatch; ++n) {
        const qint64 read = m_socket->readDatagram(m_buffer.data(), m_buffer.size(), &sender, &senderPort);
        if (read < 0)
            break;
        // Only the server records; a socket that bound itself for a send while the server is
        // off hears no replies. A datagram without a sender address is dropped.
        if (!m_listening || sender.isNull())
            continue;
        // Matched before anything else is done, so the round trip ends at the read. With no
        // send waiting (any flood from a peer we did not write to) this is one test.
        const std::optional<ReplyLink> answers =
            m_replies.isEmpty() ? std::nullopt : m_replies.match(sender, senderPort);
        // A burst mostly comes from one peer: its text is made once.
        if (sender != m_lastSender) {
            m_lastSender = sender;
            m_lastSenderText = hostText(sender);
        }
        qCInfo(lcNetwork).noquote() << (u"host:" % m_lastSenderText % u" port:" % QString::number(senderPort));
        // The bytes are only read while the record is made: no copy of them is needed.
        const QUuid recordId = m_recorder.recordDatagram(m_lastSenderText, senderPort, m_socket->localPort(),
                                                         QByteArray::fromRawData(m_buffer.constData(), read), answers);
        if (m_responder && m_responder->isActive())
            respond(sender, senderPort, QByteArrayView(m_buffer.constData(), read), recordId);
    }
    // What is left waits for the next turn: reading re-arms Qt's level-triggered notifier,
    // which fires again after the other events of the loop.
}

void UdpListener::drainWithDestinations()
{
    for (int n = 0; n < kBatch; ++n) {
        // One read, as in drain(): the destination comes with the datagram.
        const QNetworkDatagram datagram = m_socket->receiveDatagram(kMaxDatagram);
        const QHostAddress sender = datagram.senderAddress();
        // A failed read (nothing left) leaves no sender; a datagram without one is dropped.
        if (sender.isNull())
            break;
        if (!m_listening)
            continue;
        const quint16 senderPort = quint16(datagram.senderPort());
        const std::optional<ReplyLink> answers =
            m_replies.isEmpty() ? std::nullopt : m_replies.match(sender, senderPort);
        if (sender != m_lastSender) {
            m_lastSender = sender;
            m_lastSenderText = hostText(sender);
        }
        const QHostAddress destination = datagram.destinationAddress();
        if (destination != m_lastGroup) {
            m_lastGroup = destination;
            // The group as the user wrote it: the arrival interface that the system adds as
            // the scope of an IPv6 destination is no part of its name.
            QHostAddress group = destination;
            group.setScopeId(QString());
            m_lastGroupText = group.isMulticast() || QHostAddress(group.toIPv4Address()).isMulticast()
                ? hostText(group)
                : QString();
        }
        qCInfo(lcNetwork).noquote() << (u"host:" % m_lastSenderText % u" port:" % QString::number(senderPort));
        const QUuid recordId = m_recorder.recordDatagram(m_lastSenderText, senderPort, m_socket->localPort(),
                                                         datagram.data(), answers, m_lastGroupText);
        if (m_responder && m_responder->isActive())
            respond(sender, senderPort, datagram.data(), recordId);
    }
}

bool UdpListener::isBroadcastAddress(const QHostAddress &address)
{
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (!isIPv4)
        return false;
    if (ipv4 == 0xffffffffu)
        return true;
    if (!m_broadcastsRead.isValid() || m_broadcastsRead.hasExpired(2000)) {
        m_broadcasts.clear();
        // Every network's highest address, from its own address and prefix: the loopback
        // network carries no broadcast flag, yet 127.255.255.255 is its broadcast.
        for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
            for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
                bool entryIsIPv4 = false;
                const quint32 ip = entry.ip().toIPv4Address(&entryIsIPv4);
                const int prefix = entry.prefixLength();
                if (!entryIsIPv4 || prefix < 1 || prefix > 30)
                    continue;
                m_broadcasts << (ip | (0xffffffffu >> prefix));
            }
        }
        m_broadcastsRead.start();
    }
    return m_broadcasts.contains(ipv4);
}

std::optional<QString> UdpListener::applyMulticastTtl()
{
    const int ttl = m_multicastTtl.value_or(-1);
    if (ttl == m_appliedTtl)
        return std::nullopt;
    // The option needs the socket: without the server it is bound here to a port the system
    // chooses, as the send would bind it.
    if (m_socket->state() == QAbstractSocket::UnconnectedState && !m_socket->bind(QHostAddress::Any, 0))
        return m_socket->errorString();
    const auto fd = int(m_socket->socketDescriptor());
    // Both levels: a dual-stack socket sends to an IPv4 group with the IPv4 TTL. -1 asks for
    // the system's default again. An IPv4-only socket has no IPv6 level.
    const bool v4 = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    const int v4Error = errno;
    const bool v6 = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) == 0;
    if (!v4 && !v6)
        return QString::fromLocal8Bit(std::strerror(v4Error));
    m_appliedTtl = ttl;
    return std::nullopt;
}

void UdpListener::send(const Packet &packet)
{
    const QByteArray bytes = hexToData(packet.hexstring);
    QHostAddress address;
    if (address.setAddress(packet.toip)) {
        write(packet, bytes, address);
        return;
    }
    ++m_pendingLookups;
    QHostInfo::lookupHost(packet.toip, this, [this, packet, bytes](const QHostInfo &info) {
        --m_pendingLookups;
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            const QString reason = info.error() != QHostInfo::NoError ? info.errorString()
                                                                     : QStringLiteral("Host not found");
            m_recorder.recordFailure(packet, reason);
            return;
        }
        write(packet, bytes, info.addresses().constFirst());
    });
}

void UdpListener::write(const Packet &packet, const QByteArray &bytes, const QHostAddress &address)
{
    std::optional<DeliveryDetails> delivery;
    if (address.isMulticast()) {
        if (const std::optional<QString> error = applyMulticastTtl()) {
            m_recorder.recordFailure(packet, QStringLiteral("Could not set the multicast TTL: ") + *error);
            return;
        }
        delivery = DeliveryDetails{DeliveryDetails::Kind::Multicast, hostText(address), m_multicastTtl};
    } else if (isBroadcastAddress(address)) {
        delivery = DeliveryDetails{DeliveryDetails::Kind::Broadcast, QString(), std::nullopt};
    }
    const qint64 written = m_socket->writeDatagram(bytes, address, quint16(packet.port));
    // The round trip starts as the datagram leaves, before the record is made: making it
    // may commit a group.
    const qint64 sentAt = m_replies.now();
    if (written == bytes.size()) {
        const QUuid sentId = m_recorder.recordSent(packet, std::nullopt, delivery);
        // Only the server hears replies; with it off the send waits for none.
        if (m_listening)
            m_replies.noteSent(address, quint16(packet.port), sentId, sentAt);
    } else
        m_recorder.recordFailure(packet, m_socket->errorString());
}

std::optional<QString> UdpListener::sendFromServer(const QByteArray &bytes, const QHostAddress &address, quint16 port)
{
    if (!m_listening)
        return QStringLiteral("The UDP server is off.");
    if (m_socket->writeDatagram(bytes, address, port) != bytes.size())
        return m_socket->errorString();
    return std::nullopt;
}

// A responder's answer leaves from the server's own socket, so the peer sees it come from
// the port it sent to.
void UdpListener::respond(const QHostAddress &peer, quint16 peerPort, QByteArrayView payload, const QUuid &recordId)
{
    const Responder::Received received{Responder::Server::Udp, m_lastSenderText, peerPort, m_socket->localPort(),
                                       payload, recordId};
    m_responder->offer(received, [self = QPointer<UdpListener>(this), peer, peerPort](
                                     const std::optional<QByteArray> &bytes) -> std::optional<QString> {
        if (!bytes)
            return std::nullopt;
        if (!self || !self->m_listening)
            return QStringLiteral("The UDP server has stopped");
        if (self->m_socket->writeDatagram(*bytes, peer, peerPort) != bytes->size())
            return self->m_socket->errorString();
        return std::nullopt;
    });
}
