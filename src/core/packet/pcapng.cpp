#include "packet/pcapng.h"

#include <QtEndian>

namespace Pcapng {

namespace {

constexpr quint32 kSectionHeader = 0x0A0D0D0A;
constexpr quint32 kInterfaceDescription = 0x00000001;
constexpr quint32 kNameResolution = 0x00000004;
constexpr quint32 kEnhancedPacket = 0x00000006;
constexpr quint32 kByteOrderMagic = 0x1A2B3C4D;
constexpr quint16 kLinkTypeEthernet = 1;

constexpr quint16 kOptEndOfOpt = 0;
constexpr quint16 kOptComment = 1;
constexpr quint16 kShbUserApplication = 4;
constexpr quint16 kIfName = 2;
constexpr quint16 kIfTsResol = 9;
constexpr quint16 kNrbEnd = 0;
constexpr quint16 kNrbIpv4 = 1;
constexpr quint16 kNrbIpv6 = 2;

constexpr int kEthernetHeader = 14;
constexpr int kIpv4Header = 20;
constexpr int kIpv6Header = 40;
constexpr int kUdpHeader = 8;
constexpr int kTcpHeader = 20;
constexpr quint8 kProtocolTcp = 6;
constexpr quint8 kProtocolUdp = 17;

// Locally administered unicast addresses: the local end and every peer.
constexpr uchar kLocalMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uchar kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

void put16le(QByteArray &out, quint16 value)
{
    const uchar bytes[2] = {uchar(value), uchar(value >> 8)};
    out.append(reinterpret_cast<const char *>(bytes), 2);
}

void put32le(QByteArray &out, quint32 value)
{
    const uchar bytes[4] = {uchar(value), uchar(value >> 8), uchar(value >> 16), uchar(value >> 24)};
    out.append(reinterpret_cast<const char *>(bytes), 4);
}

void put16be(QByteArray &out, quint16 value)
{
    const uchar bytes[2] = {uchar(value >> 8), uchar(value)};
    out.append(reinterpret_cast<const char *>(bytes), 2);
}

void put32be(QByteArray &out, quint32 value)
{
    const uchar bytes[4] = {uchar(value >> 24), uchar(value >> 16), uchar(value >> 8), uchar(value)};
    out.append(reinterpret_cast<const char *>(bytes), 4);
}

void pad32(QByteArray &out)
{
    while (out.size() % 4 != 0)
        out.append('\0');
}

void putOption(QByteArray &out, quint16 code, const QByteArray &value)
{
    put16le(out, code);
    put16le(out, quint16(value.size()));
    out.append(value);
    pad32(out);
}

// An option value is at most 65535 bytes; a longer text is cut at a character boundary, to
// `limit` bytes when less room is left.
QByteArray optionText(const QString &text, qsizetype limit = 0xffff)
{
    QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= limit)
        return utf8;
    qsizetype end = limit;
    while (end > 0 && (uchar(utf8[end]) & 0xc0) == 0x80)
        --end;
    utf8.truncate(end);
    return utf8;
}

void endOptions(QByteArray &out)
{
    put16le(out, kOptEndOfOpt);
    put16le(out, 0);
}

QByteArray addressBytes(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        QByteArray bytes;
        put32be(bytes, address.toIPv4Address());
        return bytes;
    }
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return QByteArray(reinterpret_cast<const char *>(v6.c), 16);
}

quint32 sumWords(const QByteArray &data, quint32 sum)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const qsizetype n = data.size();
    qsizetype i = 0;
    for (; i + 1 < n; i += 2) {
        sum += quint32(bytes[i]) << 8 | bytes[i + 1];
        // Folded as it goes, so no length of input overflows the accumulator.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    if (i < n)
        sum += quint32(bytes[i]) << 8;
    return sum;
}

quint16 fold(quint32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

} // namespace

quint16 internetChecksum(const QByteArray &data, quint32 sum)
{
    return fold(sumWords(data, sum));
}

qsizetype maxPayload(Transport transport, bool ipv6)
{
    const int transportHeader = transport == Transport::Tcp ? kTcpHeader : kUdpHeader;
    return ipv6 ? 0xffff - transportHeader : 0xffff - kIpv4Header - transportHeader;
}

QByteArray frame(Transport transport, const Endpoint &source, const Endpoint &destination, const QByteArray &payload,
                 bool outgoing, const TcpSegment &tcp, quint16 ipIdentification)
{
    const bool ipv6 = source.address.protocol() == QAbstractSocket::IPv6Protocol;
    const QByteArray data = payload.left(maxPayload(transport, ipv6));
    const quint8 protocol = transport == Transport::Tcp ? kProtocolTcp : kProtocolUdp;
    const QByteArray sourceAddress = addressBytes(source.address);
    const QByteArray destinationAddress = addressBytes(destination.address);

    QByteArray segment;
    const int header = transport == Transport::Tcp ? kTcpHeader : kUdpHeader;
    const auto segmentLength = quint16(header + data.size());
    segment.reserve(segmentLength);
    put16be(segment, source.port);
    put16be(segment, destination.port);
    if (transport == Transport::Tcp) {
        put32be(segment, tcp.sequence);
        put32be(segment, tcp.acknowledgement);
        segment.append(char((kTcpHeader / 4) << 4));
        segment.append(char(0x18)); // PSH, ACK
        put16be(segment, 65535);    // window
        put16be(segment, 0);        // checksum, filled below
        put16be(segment, 0);        // urgent pointer
    } else {
        put16be(segment, segmentLength);
        put16be(segment, 0);
    }
    segment.append(data);

    // The pseudo-header of RFC 768 / RFC 793 (IPv4) or RFC 8200 (IPv6).
    QByteArray pseudo = sourceAddress + destinationAddress;
    if (ipv6) {
        put32be(pseudo, segmentLength);
        put32be(pseudo, protocol);
    } else {
        pseudo.append('\0');
        pseudo.append(char(protocol));
        put16be(pseudo, segmentLength);
    }
    quint16 checksum = internetChecksum(segment, sumWords(pseudo, 0));
    // A UDP checksum that comes out 0 is sent as all ones: 0 means "none" there.
    if (transport == Transport::Udp && checksum == 0)
        checksum = 0xffff;
    const int checksumOffset = transport == Transport::Tcp ? 16 : 6;
    segment[checksumOffset] = char(checksum >> 8);
    segment[checksumOffset + 1] = char(checksum);

    QByteArray out;
    out.reserve(kEthernetHeader + kIpv6Header + segment.size());
    // Destination, then source.
    out.append(reinterpret_cast<const char *>(outgoing ? kPeerMac : kLocalMac), 6);
    out.append(reinterpret_cast<const char *>(outgoing ? kLocalMac : kPeerMac), 6);
    put16be(out, ipv6 ? 0x86dd : 0x0800);
    if (ipv6) {
        put32be(out, 6u << 28);
        put16be(out, segmentLength);
        out.append(char(protocol));
        out.append(char(64)); // hop limit
        out.append(sourceAddress);
        out.append(destinationAddress);
    } else {
        QByteArray ip;
        ip.append(char(0x45)); // version 4, five words of header
        ip.append('\0');
        put16be(ip, quint16(kIpv4Header + segmentLength));
        put16be(ip, ipIdentification);
        put16be(ip, 0x4000); // don't fragment
        ip.append(char(64)); // time to live
        ip.append(char(protocol));
        put16be(ip, 0);
        ip.append(sourceAddress);
        ip.append(destinationAddress);
        const quint16 ipChecksum = internetChecksum(ip);
        ip[10] = char(ipChecksum >> 8);
        ip[11] = char(ipChecksum);
        out.append(ip);
    }
    out.append(segment);
    return out;
}

void Writer::writeBlock(quint32 type, const QByteArray &body)
{
    QByteArray block;
    const auto total = quint32(12 + body.size());
    block.reserve(qsizetype(total));
    put32le(block, type);
    put32le(block, total);
    block.append(body);
    put32le(block, total);
    if (m_ok && m_device.write(block) != block.size())
        m_ok = false;
}

void Writer::writeSectionHeader(const QString &application, const QString &comment)
{
    QByteArray body;
    put32le(body, kByteOrderMagic);
    put16le(body, 1); // major version
    put16le(body, 0); // minor version
    put32le(body, 0xffffffff); // section length: not given
    put32le(body, 0xffffffff);
    if (!comment.isEmpty())
        putOption(body, kOptComment, optionText(comment));
    putOption(body, kShbUserApplication, optionText(application));
    endOptions(body);
    writeBlock(kSectionHeader, body);
}

void Writer::writeInterface(const QString &name)
{
    QByteArray body;
    put16le(body, kLinkTypeEthernet);
    put16le(body, 0);
    put32le(body, 0); // no snapshot limit
    putOption(body, kIfName, optionText(name));
    putOption(body, kIfTsResol, QByteArray(1, char(6))); // 10^-6 s
    endOptions(body);
    writeBlock(kInterfaceDescription, body);
}

void Writer::writeNames(const QList<NameRecord> &records)
{
    QByteArray body;
    for (const NameRecord &record : records) {
        const bool ipv6 = record.address.protocol() == QAbstractSocket::IPv6Protocol;
        QByteArray value = addressBytes(record.address);
        value.append(optionText(record.name, 0xffff - value.size() - 1));
        value.append('\0');
        putOption(body, ipv6 ? kNrbIpv6 : kNrbIpv4, value);
    }
    put16le(body, kNrbEnd);
    put16le(body, 0);
    writeBlock(kNameResolution, body);
}

void Writer::writePacket(qint64 microseconds, const QByteArray &frame, const QStringList &comments)
{
    QByteArray body;
    body.reserve(frame.size() + 64);
    const auto stamp = quint64(std::max<qint64>(0, microseconds));
    put32le(body, 0); // interface 0
    put32le(body, quint32(stamp >> 32));
    put32le(body, quint32(stamp));
    put32le(body, quint32(frame.size()));
    put32le(body, quint32(frame.size()));
    body.append(frame);
    pad32(body);
    for (const QString &comment : comments)
        putOption(body, kOptComment, optionText(comment));
    endOptions(body);
    writeBlock(kEnhancedPacket, body);
}

} // namespace Pcapng
