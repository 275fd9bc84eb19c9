#include "engine/udplistener.h"

#include "packet/payload.h"
#include "engine/socketerror.h"
#include "engine/trafficrecorder.h"
#include "responder/responder.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QStringBuilder>
#include <QUdpSocket>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// A flood must never hold the main thread: each turn takes one read of at most
// UdpListener::kBatch datagrams and continues on the next turn of the event loop.
// The kernel default holds only a few hundred small datagrams; a larger buffer rides out
// the time a busy turn keeps the main thread from reading.
constexpr int kReceiveBuffer = 4 << 20;
// The largest datagram IPv4 or IPv6 can carry without jumbograms, and one more byte: a slot
// of this size never cuts a datagram short.
constexpr size_t kSlot = 65536;
// A datagram's time in the socket longer than this is taken for a step of the real-time
// clock, which its arrival stamp follows.
constexpr qint64 kLongestPlausibleWaitNs = 10'000'000'000;
// Room for the destination that either family's packet information carries, and for the
// time the system received the datagram.
constexpr size_t kControl =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec));

/// A datagram socket on all interfaces: IPv6 taking IPv4 too, or IPv4 alone where the
/// system has no IPv6. A port another socket holds fails here rather than being shared.
int openServerSocket(quint16 port, bool *v6, int *error)
{
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    *v6 = fd >= 0;
    if (!*v6)
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    const int one = 1;
    // Broadcasts may be sent from it, and the destination of each datagram comes with it.
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // The system's own time of arrival: a reply's round trip ends when it came, not when a
    // busy thread got round to reading it.
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    int bound = -1;
    if (*v6) {
        const int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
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
    if (bound != 0) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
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

// The address part of a sender (not its port): what tells one peer from another.
QByteArrayView senderKey(const sockaddr_storage &from)
{
    if (from.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(from);
        // The address and its scope, which follow each other in the structure.
        static_assert(offsetof(sockaddr_in6, sin6_scope_id) == offsetof(sockaddr_in6, sin6_addr) + 16);
        return QByteArrayView(reinterpret_cast<const char *>(&v6.sin6_addr), 16 + sizeof v6.sin6_scope_id);
    }
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(from);
    return QByteArrayView(reinterpret_cast<const char *>(&v4.sin_addr), sizeof v4.sin_addr);
}

quint16 senderPortOf(const sockaddr_storage &from)
{
    if (from.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(from).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(from).sin_port);
}

// The destination the packet information of one datagram names; a null address without it.
QHostAddress destinationOf(msghdr &header)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return QHostAddress(ntohl(info.ipi_addr.s_addr));
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return QHostAddress(reinterpret_cast<const quint8 *>(&info.ipi6_addr));
        }
    }
    return QHostAddress();
}

// When the system received one datagram, in nanoseconds of the real-time clock; 0 without it.
qint64 arrivalOf(msghdr &header)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return qint64(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
        }
    }
    return 0;
}

qint64 realTimeNs()
{
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
} // namespace

// The buffers of one batched read, made once per server: the slots are allocated, not
// touched, so a page of memory is used only where a datagram lands.
struct UdpListener::Slots {
    std::unique_ptr<char[]> data{new char[kSlot * kBatch]};
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    std::array<sockaddr_storage, kBatch> senders{};
    std::array<std::array<char, kControl>, kBatch> control{};

    void prepare()
    {
        for (int i = 0; i < kBatch; ++i) {
            vectors[i] = {data.get() + size_t(i) * kSlot, kSlot};
            msghdr &header = messages[i].msg_hdr;
            header.msg_name = &senders[i];
            header.msg_namelen = sizeof senders[i];
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_control = control[i].data();
            header.msg_controllen = control[i].size();
            header.msg_flags = 0;
        }
    }
};

UdpListener::UdpListener(TrafficRecorder &recorder, QObject *parent)
    : QObject(parent), m_recorder(recorder), m_socket(std::make_unique<QUdpSocket>())
{
    connect(m_socket.get(), &QUdpSocket::readyRead, this, &UdpListener::dropUnheard);
}

UdpListener::~UdpListener()
{
    stop();
}

std::optional<QString> UdpListener::start(quint16 port)
{
    stop();
    int error = 0;
    const int fd = openServerSocket(port, &m_v6, &error);
    if (fd < 0)
        return socketErrorText(error);
    m_fd = fd;
    m_port = boundPort(fd);
    m_listening = true;
    if (!m_slots)
        m_slots = std::make_unique<Slots>();
    m_notifier = std::make_unique<QSocketNotifier>(qintptr(fd), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &UdpListener::drain);
    joinGroups();
    return std::nullopt;
}

void UdpListener::joinGroups()
{
    m_joined.clear();
    m_joinErrors.clear();
    const int fd = m_fd;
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
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_ttlDescriptor == m_fd)
        m_ttlDescriptor = -1;
    m_fd = -1;
    m_port = 0;
    m_listening = false;
    m_joined.clear();
}

quint16 UdpListener::localPort() const
{
    return m_listening ? m_port : 0;
}

void UdpListener::dropUnheard()
{
    // Only the server records; a socket that bound itself for a send while the server is
    // off hears no replies.
    char sink[1];
    for (int n = 0; n < kBatch && m_socket->hasPendingDatagrams(); ++n)
        m_socket->readDatagram(sink, 0);
}

void UdpListener::drain()
{
    if (!m_listening)
        return;
    Slots &buffers = *m_slots;
    const bool withDestinations = !m_joined.isEmpty();
    {
        buffers.prepare();
        const int count = ::recvmmsg(m_fd, buffers.messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        // Nothing left (or a failure, which the next readiness tries again).
        if (count <= 0)
            return;
        // The real-time clock and then the matcher's read together, once a batch: a datagram's
        // arrival on the matcher's clock is this read less the time it waited. In this order
        // a pause between the two reads makes arrivals later, never earlier than they were,
        // so no reply seems to come before its send.
        const qint64 readAtRealNs = m_replies.isEmpty() ? 0 : realTimeNs();
        const qint64 readAtNs = m_replies.isEmpty() ? 0 : m_replies.now();
        for (int i = 0; i < count; ++i) {
            msghdr &header = buffers.messages[i].msg_hdr;
            const sockaddr_storage &from = buffers.senders[i];
            // A datagram without a sender address is dropped.
            if (header.msg_namelen == 0 || (from.ss_family != AF_INET && from.ss_family != AF_INET6))
                continue;
            const QByteArrayView key = senderKey(from);
            if (key != QByteArrayView(m_lastSenderRaw)) {
                m_lastSenderRaw = key.toByteArray();
                m_lastSender = QHostAddress(reinterpret_cast<const sockaddr *>(&from));
                m_lastSenderText = hostText(m_lastSender);
            }
            const quint16 senderPort = senderPortOf(from);
            // Matched by the time the system received it, so the round trip ends at its arrival
            // however long the batch waited. With no send waiting (any flood from a peer we did
            // not write to) this is one test.
            std::optional<ReplyLink> answers;
            if (!m_replies.isEmpty()) {
                const qint64 arrivedRealNs = arrivalOf(header);
                // Never later than the read; without the system's time, or with a wait that
                // only a step of the real-time clock explains, the read itself.
                qint64 waitedNs = arrivedRealNs > 0 ? std::max<qint64>(0, readAtRealNs - arrivedRealNs) : 0;
                if (waitedNs > kLongestPlausibleWaitNs)
                    waitedNs = 0;
                answers = m_replies.match(m_lastSender, senderPort, readAtNs - waitedNs);
            }
            QString group;
            if (withDestinations) {
                const QHostAddress destination = destinationOf(header);
                if (destination != m_lastGroup) {
                    m_lastGroup = destination;
                    // The group as the user wrote it: the arrival interface is no part of its
                    // name.
                    QHostAddress plain = destination;
                    plain.setScopeId(QString());
                    m_lastGroupText = plain.isMulticast() || QHostAddress(plain.toIPv4Address()).isMulticast()
                        ? hostText(plain)
                        : QString();
                }
                group = m_lastGroupText;
            }
            qCInfo(lcNetwork).noquote() << (u"host:" % m_lastSenderText % u" port:" % QString::number(senderPort));
            // A slot holds the largest datagram there is; the flag would only say the system
            // cut one anyway, and what arrived is recorded.
            const qsizetype length = qsizetype(buffers.messages[i].msg_len);
            if (header.msg_flags & MSG_TRUNC)
                qCWarning(lcNetwork).noquote() << u"A datagram from " % m_lastSenderText % u" was cut short";
            // The bytes are only read while the record is made: no copy of them is needed.
            const QByteArray bytes =
                QByteArray::fromRawData(static_cast<const char *>(buffers.vectors[i].iov_base), length);
            const QUuid recordId = m_recorder.recordDatagram(m_lastSenderText, senderPort, m_port, bytes, answers, group);
            if (m_responder && m_responder->isActive())
                respond(m_lastSender, senderPort, QByteArrayView(bytes), recordId);
        }
    }
    // What is left waits for the next turn: the notifier is level-triggered and fires again
    // after the other events of the loop.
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

int UdpListener::sendingDescriptor(QString *error)
{
    if (m_listening)
        return m_fd;
    // Without the server, a socket bound here to a port the system chooses, as a send
    // would bind it.
    if (m_socket->state() == QAbstractSocket::UnconnectedState && !m_socket->bind(QHostAddress::Any, 0)) {
        *error = m_socket->errorString();
        return -1;
    }
    return int(m_socket->socketDescriptor());
}

qint64 UdpListener::writeDatagram(const QByteArray &bytes, const QHostAddress &address, quint16 port, QString *error)
{
    if (!m_listening) {
        const qint64 written = m_socket->writeDatagram(bytes, address, port);
        if (written < 0 && error)
            *error = m_socket->errorString();
        return written;
    }
    sockaddr_storage to{};
    socklen_t length = 0;
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    if (m_v6) {
        // An IPv4 peer in its v4-mapped form: the socket takes both families.
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(to);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes6 = address.toIPv6Address();
        std::memcpy(&v6.sin6_addr, bytes6.c, sizeof v6.sin6_addr);
        if (!isIPv4 && !address.scopeId().isEmpty()) {
            bool numeric = false;
            const uint scope = address.scopeId().toUInt(&numeric);
            v6.sin6_scope_id = numeric ? scope : uint(QNetworkInterface::interfaceIndexFromName(address.scopeId()));
        }
        length = sizeof v6;
    } else {
        if (!isIPv4) {
            if (error)
                *error = QStringLiteral("Network unreachable");
            return -1;
        }
        auto &v4 = reinterpret_cast<sockaddr_in &>(to);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(ipv4);
        length = sizeof v4;
    }
    const ssize_t written =
        ::sendto(m_fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&to), length);
    if (written < 0) {
        if (error) {
            *error = errno == EMSGSIZE ? QStringLiteral("Datagram was too large to send")
                                       : QString::fromLocal8Bit(std::strerror(errno));
        }
        return -1;
    }
    return qint64(written);
}

std::optional<QString> UdpListener::applyMulticastTtl()
{
    QString bindError;
    const int fd = sendingDescriptor(&bindError);
    if (fd < 0)
        return bindError;
    const int ttl = m_multicastTtl.value_or(-1);
    if (ttl == m_appliedTtl && fd == m_ttlDescriptor)
        return std::nullopt;
    // Both levels: a dual-stack socket sends to an IPv4 group with the IPv4 TTL. -1 asks for
    // the system's default again. An IPv4-only socket has no IPv6 level.
    const bool v4 = ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    const int v4Error = errno;
    const bool v6 = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) == 0;
    if (!v4 && !v6)
        return QString::fromLocal8Bit(std::strerror(v4Error));
    m_appliedTtl = ttl;
    m_ttlDescriptor = fd;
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
    // The round trip starts as the datagram leaves, before the record is made (making it may
    // commit a group); read before the write, so that no reply, stamped by the system as it
    // arrives, can seem to come before its send.
    const qint64 sentAt = m_replies.now();
    QString error;
    const qint64 written = writeDatagram(bytes, address, quint16(packet.port), &error);
    if (written == bytes.size()) {
        const QUuid sentId = m_recorder.recordSent(packet, std::nullopt, delivery);
        // Only the server hears replies; with it off the send waits for none.
        if (m_listening)
            m_replies.noteSent(address, quint16(packet.port), sentId, sentAt);
    } else
        m_recorder.recordFailure(packet, error.isEmpty() ? QStringLiteral("The datagram was not sent whole") : error);
}

std::optional<QString> UdpListener::sendFromServer(const QByteArray &bytes, const QHostAddress &address, quint16 port)
{
    if (!m_listening)
        return QStringLiteral("The UDP server is off.");
    QString error;
    if (writeDatagram(bytes, address, port, &error) != bytes.size())
        return error.isEmpty() ? QStringLiteral("The datagram was not sent whole") : error;
    return std::nullopt;
}

// A responder's answer leaves from the server's own socket, so the peer sees it come from
// the port it sent to.
void UdpListener::respond(const QHostAddress &peer, quint16 peerPort, QByteArrayView payload, const QUuid &recordId)
{
    const Responder::Received received{Responder::Server::Udp, m_lastSenderText, peerPort, m_port, payload, recordId};
    m_responder->offer(received, [self = QPointer<UdpListener>(this), peer, peerPort](
                                     const std::optional<QByteArray> &bytes) -> std::optional<QString> {
        if (!bytes)
            return std::nullopt;
        if (!self || !self->m_listening)
            return QStringLiteral("The UDP server has stopped");
        QString error;
        if (self->writeDatagram(*bytes, peer, peerPort, &error) != bytes->size())
            return error.isEmpty() ? QStringLiteral("The datagram was not sent whole") : error;
        return std::nullopt;
    });
}
