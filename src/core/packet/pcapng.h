#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>

// The pieces of a pcapng capture file (blocks in little-endian order, one section, one
// Ethernet interface with microsecond time stamps) and the frames that go in it: Ethernet,
// IPv4 or IPv6, and UDP or TCP with correct lengths and checksums. Pure, safe on any thread.
namespace Pcapng {

/// One end of a synthesized exchange. The address is IPv4 or IPv6, never v4-mapped.
struct Endpoint {
    QHostAddress address;
    quint16 port = 0;
};

enum class Transport { Udp, Tcp };

/// An endpoint as a frame carries it: the address's 4 (IPv4, in the first bytes) or 16
/// bytes, in network order, and the port.
struct RawEndpoint {
    bool ipv6 = false;
    std::array<uchar, 16> address{};
    quint16 port = 0;

    static RawEndpoint of(const Endpoint &endpoint);
    QHostAddress hostAddress() const;
    friend bool operator==(const RawEndpoint &, const RawEndpoint &) = default;
    friend size_t qHash(const RawEndpoint &endpoint, size_t seed = 0) noexcept
    {
        return qHashMulti(seed, endpoint.ipv6, qHashBits(endpoint.address.data(), endpoint.address.size()),
                          endpoint.port);
    }
};

/// The TCP fields a segment carries beyond its ports.
struct TcpSegment {
    quint32 sequence = 0;
    quint32 acknowledgement = 0;
};

/// The most payload one frame carries: what the 16-bit length field of IPv4 (total length)
/// or IPv6 (payload length) leaves after the headers.
qsizetype maxPayload(Transport transport, bool ipv6);

/// An Ethernet frame carrying `payload` from `source` to `destination` (both of one family),
/// at most maxPayload() bytes of it; `outgoing` when the source is the local end (it picks
/// the MAC addresses). `ipIdentification` fills the IPv4 identification field.
QByteArray frame(Transport transport, const Endpoint &source, const Endpoint &destination, const QByteArray &payload,
                 bool outgoing, const TcpSegment &tcp = {}, quint16 ipIdentification = 0);
/// frame() appended to `out`.
void appendFrame(QByteArray &out, Transport transport, const RawEndpoint &source, const RawEndpoint &destination,
                 QByteArrayView payload, bool outgoing, const TcpSegment &tcp = {}, quint16 ipIdentification = 0);

/// The Internet checksum (ones' complement sum of 16-bit words) of `data`, added to `sum`
/// carried over from earlier parts.
quint16 internetChecksum(const QByteArray &data, quint32 sum = 0);

/// A name for an address, as a Name Resolution Block lists it.
struct NameRecord {
    QHostAddress address;
    QString name;
};

/// Writes the blocks of one section to a device, a block of about a megabyte at a time:
/// finish() writes what is left. Every write reports failure through the device's own error;
/// ok() says whether all of them went through.
class Writer
{
public:
    explicit Writer(QIODevice &device)
        : m_device(device)
    {
    }
    /// Writes what is left, as finish() does.
    ~Writer();

    /// Section Header Block, with the writing program and an optional comment.
    void writeSectionHeader(const QString &application, const QString &comment);
    /// Interface Description Block 0: Ethernet, no snapshot limit, microsecond time stamps.
    void writeInterface(const QString &name);
    /// Name Resolution Block listing `records`.
    void writeNames(const QList<NameRecord> &records);
    /// Enhanced Packet Block on interface 0: the frame, its time in microseconds since the
    /// epoch, and one opt_comment per comment.
    void writePacket(qint64 microseconds, const QByteArray &frame, const QStringList &comments);
    /// writePacket() of the frame appendFrame() makes, with comments in UTF-8.
    void writePacket(qint64 microseconds, Transport transport, const RawEndpoint &source,
                     const RawEndpoint &destination, QByteArrayView payload, bool outgoing, const TcpSegment &tcp,
                     quint16 ipIdentification, const QList<QByteArrayView> &comments);
    /// Writes what is still held; ok().
    bool finish();

    bool ok() const { return m_ok; }

private:
    void writeBlock(quint32 type, const QByteArray &body);
    // The start of a block of `type` in the buffer; endBlock() fills in its length.
    qsizetype beginBlock(quint32 type);
    void endBlock(qsizetype start);
    void putComments(const QList<QByteArrayView> &comments);
    // The bytes of a comment an option holds.
    static qsizetype commentSize(QByteArrayView comment);
    void writeOut(bool all);
    QIODevice &m_device;
    QByteArray m_buffer;
    bool m_ok = true;
};

} // namespace Pcapng
