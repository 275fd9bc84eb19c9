#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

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

/// The Internet checksum (ones' complement sum of 16-bit words) of `data`, added to `sum`
/// carried over from earlier parts.
quint16 internetChecksum(const QByteArray &data, quint32 sum = 0);

/// A name for an address, as a Name Resolution Block lists it.
struct NameRecord {
    QHostAddress address;
    QString name;
};

/// Writes the blocks of one section to a device. Every write reports failure through the
/// device's own error; ok() says whether all of them went through.
class Writer
{
public:
    explicit Writer(QIODevice &device)
        : m_device(device)
    {
    }

    /// Section Header Block, with the writing program and an optional comment.
    void writeSectionHeader(const QString &application, const QString &comment);
    /// Interface Description Block 0: Ethernet, no snapshot limit, microsecond time stamps.
    void writeInterface(const QString &name);
    /// Name Resolution Block listing `records`.
    void writeNames(const QList<NameRecord> &records);
    /// Enhanced Packet Block on interface 0: the frame, its time in microseconds since the
    /// epoch, and one opt_comment per comment.
    void writePacket(qint64 microseconds, const QByteArray &frame, const QStringList &comments);

    bool ok() const { return m_ok; }

private:
    void writeBlock(quint32 type, const QByteArray &body);
    QIODevice &m_device;
    bool m_ok = true;
};

} // namespace Pcapng
