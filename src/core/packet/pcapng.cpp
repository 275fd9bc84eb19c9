/*
 * Builds capture blocks in a memory buffer and hands them to a device in large chunks. One form of
 * writePacket() copies in a finished frame; the other lays out headers, payload and comments
 * straight in the buffer through writeFrame(), which also serves frame() and appendFrame(). Block
 * fields are little-endian, as the byte-order magic tells a reader, while everything inside a
 * frame is big-endian. The section header must be written first and the interface before any
 * packet, because packets refer to interface 0; keeping that order is up to the caller.
 */
#include "packet/pcapng.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace Pcapng {

namespace {

// The bytes 0a 0d 0d 0a read the same in either order, so a reader recognises the section before
// the magic tells it the byte order.
constexpr quint32 kSectionHeader = 0x0A0D0D0A;
constexpr quint32 kInterfaceDescription = 0x00000001;
constexpr quint32 kNameResolution = 0x00000004;
constexpr quint32 kEnhancedPacket = 0x00000006;
constexpr quint32 kByteOrderMagic = 0x1A2B3C4D;
constexpr quint16 kLinkTypeEthernet = 1;

// Codes have meaning only within their kind of block, except for the comment, which is shared. The
// kNrb values are record types numbered on their own, so kNrbIpv4 may equal kOptComment.
constexpr quint16 kOptEndOfOpt = 0;
constexpr quint16 kOptComment = 1;
constexpr quint16 kShbUserApplication = 4;
constexpr quint16 kIfName = 2;
constexpr quint16 kIfTsResol = 9;
constexpr quint16 kNrbEnd = 0;
constexpr quint16 kNrbIpv4 = 1;
constexpr quint16 kNrbIpv6 = 2;

// Header sizes without options. The literal 0x45 in writeFrame() states the IPv4 size again as
// five words, so the two must change together.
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

// Shifts fix the byte order whatever the host's own order is.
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

void put32be(QByteArray &out, quint32 value)
{
    const uchar bytes[4] = {uchar(value >> 24), uchar(value >> 16), uchar(value >> 8), uchar(value)};
    out.append(reinterpret_cast<const char *>(bytes), 4);
}

// Pads by the size of the whole array, so the block or body being built must itself start at a
// multiple of 4. That holds in the writer's buffer because every block's length is a multiple of
// 4.
void pad32(QByteArray &out)
{
    while (out.size() % 4 != 0)
        out.append('\0');
}

// The length field holds the size without padding: a 5-byte value is written with length 5 but
// takes 4 + 8 bytes. The value must fit in 16 bits, which callers ensure by cutting the text
// first.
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
    // utf8[end] is the first byte to be dropped. While it is a continuation byte the cut would
    // split a character, so it moves back to the lead byte, which goes too. With a limit of 4, 61
    // 62 63 e2 82 ac stops at e2 and keeps 3 bytes.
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

// Network order: 4 bytes for IPv4, 16 for anything else.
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

// Returns a running sum, neither complemented nor fully folded, so that one call's result can
// start the next. Only the last part may have an odd length, or the bytes after it would pair up
// wrongly.
quint32 sumWords(QByteArrayView data, quint32 sum)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const qsizetype n = data.size();
    qsizetype i = 0;
    for (; i + 1 < n; i += 2) {
        sum += quint32(bytes[i]) << 8 | bytes[i + 1];
        // Folded as it goes, so no length of input overflows the accumulator.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    // An odd last byte is the high half of a word whose low half is zero: 01 02 03 sums as 0x0102
    // + 0x0300 = 0x0402.
    if (i < n)
        sum += quint32(bytes[i]) << 8;
    return sum;
}

quint16 fold(quint32 sum)
{
    // One pass can leave a new carry: 0x1ffff becomes 0x10000, then 1, and the result is 0xfffe.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

} // namespace

quint16 internetChecksum(const QByteArray &data, quint32 sum)
{
    return fold(sumWords(data, sum));
}

// For UDP this gives 65507 bytes over IPv4 and 65527 over IPv6, whose length field leaves out the
// IP header.
qsizetype maxPayload(Transport transport, bool ipv6)
{
    const int transportHeader = transport == Transport::Tcp ? kTcpHeader : kUdpHeader;
    return ipv6 ? 0xffff - transportHeader : 0xffff - kIpv4Header - transportHeader;
}

// For IPv4 the last 12 address bytes stay zero. Equality and qHash() take in all 16, so equal
// endpoints would differ if anything were left there.
RawEndpoint RawEndpoint::of(const Endpoint &endpoint)
{
    RawEndpoint raw;
    raw.port = endpoint.port;
    if (endpoint.address.protocol() == QAbstractSocket::IPv4Protocol) {
        qToBigEndian(endpoint.address.toIPv4Address(), raw.address.data());
    } else {
        raw.ipv6 = true;
        const Q_IPV6ADDR v6 = endpoint.address.toIPv6Address();
        std::copy(std::begin(v6.c), std::end(v6.c), raw.address.begin());
    }
    return raw;
}

QHostAddress RawEndpoint::hostAddress() const
{
    if (!ipv6)
        return QHostAddress(qFromBigEndian<quint32>(address.data()));
    return QHostAddress(address.data());
}

QByteArray frame(Transport transport, const Endpoint &source, const Endpoint &destination, const QByteArray &payload,
                 bool outgoing, const TcpSegment &tcp, quint16 ipIdentification)
{
    QByteArray out;
    appendFrame(out, transport, RawEndpoint::of(source), RawEndpoint::of(destination), payload, outgoing, tcp,
                ipIdentification);
    return out;
}

namespace {

// Big-endian fields written in place.
uchar *be16(uchar *p, quint16 value)
{
    qToBigEndian(value, p);
    return p + 2;
}

uchar *be32(uchar *p, quint32 value)
{
    qToBigEndian(value, p);
    return p + 4;
}

uchar *bytes(uchar *p, const void *from, size_t n)
{
    std::memcpy(p, from, n);
    return p + n;
}

} // namespace

namespace {

// Must agree byte for byte with what writeFrame() writes, since callers size their buffers with
// it. A 5-byte UDP payload over IPv4 gives 14 + 20 + 8 + 5 = 47.
qsizetype frameSize(Transport transport, bool ipv6, qsizetype payloadSize)
{
    return kEthernetHeader + (ipv6 ? kIpv6Header : kIpv4Header) + (transport == Transport::Tcp ? kTcpHeader : kUdpHeader)
        + std::min(payloadSize, maxPayload(transport, ipv6));
}

// The frame of appendFrame() at `frame`, frameSize() bytes.
void writeFrame(uchar *frame, Transport transport, const RawEndpoint &source, const RawEndpoint &destination,
                QByteArrayView payload, bool outgoing, const TcpSegment &tcp, quint16 ipIdentification)
{
    // The source alone decides the family; the destination's address is then written at the same
    // size.
    const bool ipv6 = source.ipv6;
    // The same cut as in frameSize(). It also keeps segmentLength and the IPv4 total length within
    // 16 bits.
    const QByteArrayView data = payload.first(std::min(payload.size(), maxPayload(transport, ipv6)));
    const quint8 protocol = transport == Transport::Tcp ? kProtocolTcp : kProtocolUdp;
    const int addressSize = ipv6 ? 16 : 4;
    const int header = transport == Transport::Tcp ? kTcpHeader : kUdpHeader;
    const auto segmentLength = quint16(header + data.size());

    // Destination, then source.
    uchar *p = bytes(frame, outgoing ? kPeerMac : kLocalMac, 6);
    p = bytes(p, outgoing ? kLocalMac : kPeerMac, 6);
    p = be16(p, ipv6 ? 0x86dd : 0x0800);
    uchar *const ip = p;
    if (ipv6) {
        // Version 6 in the top four bits; traffic class and flow label are zero.
        p = be32(p, 6u << 28);
        p = be16(p, segmentLength);
        *p++ = protocol;
        *p++ = 64; // hop limit
    } else {
        *p++ = 0x45; // version 4, five words of header
        *p++ = 0;
        // Unlike the IPv6 field above, this length counts the IP header: 5 bytes over UDP give 13
        // there and 33 here.
        p = be16(p, quint16(kIpv4Header + segmentLength));
        p = be16(p, ipIdentification);
        p = be16(p, 0x4000); // don't fragment
        *p++ = 64;           // time to live
        *p++ = protocol;
        p = be16(p, 0); // checksum, filled below
    }
    p = bytes(p, source.address.data(), size_t(addressSize));
    p = bytes(p, destination.address.data(), size_t(addressSize));
    if (!ipv6) {
        // The checksum sits at byte 10 of the header. It is summed only now, with the addresses in
        // place and the field itself still zero.
        be16(ip + 10, fold(sumWords(QByteArrayView(reinterpret_cast<const char *>(ip), kIpv4Header), 0)));
    }

    uchar *const segment = p;
    p = be16(p, source.port);
    p = be16(p, destination.port);
    if (transport == Transport::Tcp) {
        p = be32(p, tcp.sequence);
        p = be32(p, tcp.acknowledgement);
        *p++ = uchar((kTcpHeader / 4) << 4);
        *p++ = 0x18;        // PSH, ACK
        p = be16(p, 65535); // window
        p = be16(p, 0);     // checksum, filled below
        p = be16(p, 0);     // urgent pointer
    } else {
        p = be16(p, segmentLength);
        p = be16(p, 0);
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.isEmpty())
        bytes(p, data.data(), size_t(data.size()));

    // The pseudo-header of RFC 768 / RFC 793 (IPv4) or RFC 8200 (IPv6).
    uchar pseudo[40];
    // Takes 12 bytes for IPv4 and exactly the 40 of the array for IPv6. Both are even, so the
    // segment's words can be summed on from it.
    uchar *q = bytes(pseudo, source.address.data(), size_t(addressSize));
    q = bytes(q, destination.address.data(), size_t(addressSize));
    if (ipv6) {
        q = be32(q, segmentLength);
        q = be32(q, protocol);
    } else {
        *q++ = 0;
        *q++ = protocol;
        q = be16(q, segmentLength);
    }
    const auto pseudoSum =
        sumWords(QByteArrayView(reinterpret_cast<const char *>(pseudo), q - pseudo), 0);
    quint16 checksum =
        fold(sumWords(QByteArrayView(reinterpret_cast<const char *>(segment), segmentLength), pseudoSum));
    // A UDP checksum that comes out 0 is sent as all ones: 0 means "none" there.
    if (transport == Transport::Udp && checksum == 0)
        checksum = 0xffff;
    // The field follows 16 bytes of TCP header or 6 of UDP. It was zero during the sum, as the
    // calculation requires.
    be16(segment + (transport == Transport::Tcp ? 16 : 6), checksum);
}

} // namespace

// The payload must not be a view into `out`: the resize may move the array's storage before the
// payload is copied.
void appendFrame(QByteArray &out, Transport transport, const RawEndpoint &source, const RawEndpoint &destination,
                 QByteArrayView payload, bool outgoing, const TcpSegment &tcp, quint16 ipIdentification)
{
    const qsizetype start = out.size();
    out.resize(start + frameSize(transport, source.ipv6, payload.size()));
    writeFrame(reinterpret_cast<uchar *>(out.data() + start), transport, source, destination, payload, outgoing, tcp,
               ipIdentification);
}

// The device must outlive the writer, because this may still write to it. A failure here can't be
// seen through ok(), so a caller who needs the result calls finish() first.
Writer::~Writer()
{
    finish();
}

// May be called again: with an empty buffer it only returns the state so far.
bool Writer::finish()
{
    writeOut(true);
    return m_ok;
}

// Called only between whole blocks, so the buffer always restarts at a block boundary.
void Writer::writeOut(bool all)
{
    constexpr qsizetype kBlock = 1 << 20;
    if (m_buffer.isEmpty() || (!all && m_buffer.size() < kBlock))
        return;
    // A short write counts as a failure. After the first one nothing more goes to the device, so
    // no block follows a gap.
    if (m_ok && m_device.write(m_buffer) != m_buffer.size())
        m_ok = false;
    // Emptied after a failure too, so the buffer doesn't keep growing; resize(0) keeps the storage
    // for the next blocks.
    m_buffer.resize(0);
}

// Returns an offset, not a pointer, because the buffer may move as the block grows. Nothing may
// write the buffer out before the matching endBlock().
qsizetype Writer::beginBlock(quint32 type)
{
    const qsizetype start = m_buffer.size();
    put32le(m_buffer, type);
    put32le(m_buffer, 0); // the total length, filled in by endBlock()
    return start;
}

void Writer::endBlock(qsizetype start)
{
    // The 4 counts the closing copy of the length, not yet appended: an 8-byte body gives 8 + 8 +
    // 4 = 20.
    const auto total = quint32(m_buffer.size() - start + 4);
    qToLittleEndian(total, m_buffer.data() + start + 4);
    put32le(m_buffer, total);
    writeOut(false);
}

void Writer::writeBlock(quint32 type, const QByteArray &body)
{
    const qsizetype start = beginBlock(type);
    m_buffer.append(body);
    endBlock(start);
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
        // Leaves room for the address and the closing zero, so the value never exceeds 65535
        // bytes; an IPv4 name may take 65530.
        value.append(optionText(record.name, 0xffff - value.size() - 1));
        value.append('\0');
        putOption(body, ipv6 ? kNrbIpv6 : kNrbIpv4, value);
    }
    // Ends the record list, and is written even when there are no records.
    put16le(body, kNrbEnd);
    put16le(body, 0);
    writeBlock(kNameResolution, body);
}

void Writer::writePacket(qint64 microseconds, const QByteArray &frame, const QStringList &comments)
{
    // Owns the UTF-8 bytes that `views` points into, so it must live until putComments() returns.
    QList<QByteArray> texts;
    QList<QByteArrayView> views;
    for (const QString &comment : comments)
        texts << comment.toUtf8();
    for (const QByteArray &text : texts)
        views << text;
    const qsizetype start = beginBlock(kEnhancedPacket);
    // Times before the epoch become 0. The high half is written first: 5000000000 goes out as 1,
    // then 0x2a05f200.
    const auto stamp = quint64(std::max<qint64>(0, microseconds));
    put32le(m_buffer, 0); // interface 0
    put32le(m_buffer, quint32(stamp >> 32));
    put32le(m_buffer, quint32(stamp));
    // Captured and original length are the same, as nothing is cut here; neither counts the
    // padding.
    put32le(m_buffer, quint32(frame.size()));
    put32le(m_buffer, quint32(frame.size()));
    m_buffer.append(frame);
    pad32(m_buffer);
    putComments(views);
    endBlock(start);
}

void Writer::writePacket(qint64 microseconds, Transport transport, const RawEndpoint &source,
                         const RawEndpoint &destination, QByteArrayView payload, bool outgoing, const TcpSegment &tcp,
                         quint16 ipIdentification, const QList<QByteArrayView> &comments)
{
    // The whole block in one piece: its parts one at a time cost more than the frame.
    auto padded = [](qsizetype n) { return (n + 3) & ~qsizetype(3); };
    const qsizetype frame = frameSize(transport, source.ipv6, payload.size());
    // Type and length take 8 bytes, the five fixed fields 20, then come the padded frame, the end
    // of options and the closing length. A 47-byte frame without comments gives 8 + 20 + 48 + 4 +
    // 4 = 84.
    qsizetype total = 8 + 20 + padded(frame) + 4 + 4;
    for (const QByteArrayView comment : comments)
        total += 4 + padded(commentSize(comment));
    const qsizetype start = m_buffer.size();
    m_buffer.resize(start + total);
    auto *p = reinterpret_cast<uchar *>(m_buffer.data() + start);
    // The padding and the end of options are never written below; they rely on these zeros.
    std::memset(p, 0, size_t(total));
    auto le32 = [&p](quint32 value) {
        qToLittleEndian(value, p);
        p += 4;
    };
    const auto stamp = quint64(std::max<qint64>(0, microseconds));
    le32(kEnhancedPacket);
    le32(quint32(total));
    le32(0); // interface 0
    le32(quint32(stamp >> 32));
    le32(quint32(stamp));
    le32(quint32(frame));
    le32(quint32(frame));
    writeFrame(p, transport, source, destination, payload, outgoing, tcp, ipIdentification);
    p += padded(frame);
    for (const QByteArrayView comment : comments) {
        const qsizetype size = commentSize(comment);
        // The constant's 16-bit type makes this write two bytes; the size follows at p + 2.
        qToLittleEndian(kOptComment, p);
        qToLittleEndian(quint16(size), p + 2);
        if (size > 0)
            std::memcpy(p + 4, comment.data(), size_t(size));
        p += 4 + padded(size);
    }
    p += 4; // end of options, zeros
    le32(quint32(total));
    writeOut(false);
}

// Used both for adding up a block's length and for writing it, so the two can't disagree.
qsizetype Writer::commentSize(QByteArrayView comment)
{
    // An option value is at most 65535 bytes; a longer text is cut at a character boundary.
    qsizetype end = comment.size();
    if (end > 0xffff) {
        end = 0xffff;
        while (end > 0 && (uchar(comment[end]) & 0xc0) == 0x80)
            --end;
    }
    return end;
}

void Writer::putComments(const QList<QByteArrayView> &comments)
{
    for (const QByteArrayView comment : comments) {
        const qsizetype size = commentSize(comment);
        put16le(m_buffer, kOptComment);
        put16le(m_buffer, quint16(size));
        m_buffer.append(comment.first(size));
        pad32(m_buffer);
    }
    // Written even without comments, as in the other writePacket().
    endOptions(m_buffer);
}

} // namespace Pcapng
