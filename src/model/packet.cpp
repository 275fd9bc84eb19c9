#include "model/packet.h"

#include "store/packetentity.h"

#include <algorithm>
#include <limits>

QString rawValue(PacketMethod method)
{
    switch (method) {
    case PacketMethod::TCP:
        return QStringLiteral("TCP");
    case PacketMethod::UDP:
        return QStringLiteral("UDP");
    case PacketMethod::SSL:
        return QStringLiteral("SSL");
    }
    return {};
}

std::optional<PacketMethod> packetMethodFromRawValue(const QString &text)
{
    for (PacketMethod method : allPacketMethods) {
        if (rawValue(method) == text)
            return method;
    }
    return std::nullopt;
}

size_t qHash(PacketMethod method, size_t seed) noexcept
{
    return qHash(rawValue(method), seed);
}

PacketMethod Packet::packetMethod() const
{
    const QString method = tcporudp.toLower();
    if (method.contains(u"ssl"))
        return PacketMethod::SSL;
    if (method.contains(u"udp"))
        return PacketMethod::UDP;
    return PacketMethod::TCP;
}

QString Packet::trafficImage() const
{
    QString image = toip.toLower().contains(u"you") ? QStringLiteral("rx") : QStringLiteral("tx");
    const QString method = tcporudp.toLower();
    if (method.contains(u"tcp"))
        image += u"_tcp";
    else if (method.contains(u"udp"))
        image += u"_udp";
    else if (method.contains(u"ssl"))
        image += u"_ssl";
    return image;
}

Packet Packet::fromEntity(const PacketEntity &record)
{
    Packet packet;
    if (!record.name())
        return packet;
    packet.name = *record.name();
    packet.asciistring = record.asciistring().value_or(QString());
    packet.errorstring = record.errorstring().value_or(QString());
    packet.hexstring = record.hexstring().value_or(QString());
    packet.fromip = record.fromip().value_or(QString());
    packet.requestpath = record.requestpath().value_or(QString());
    packet.toip = record.toip().value_or(QString());
    packet.tcporudp = record.tcporudp().value_or(QStringLiteral("tcp"));
    packet.timestamp = record.timestamp().value_or(QDateTime::currentDateTime());
    packet.traffic = record.traffic();
    packet.port = record.port();
    packet.fromport = record.fromport();
    return packet;
}

static qint32 clampToStore(qint64 value)
{
    return qint32(std::clamp<qint64>(value, std::numeric_limits<qint32>::min(),
                                     std::numeric_limits<qint32>::max()));
}

static bool fitsStore(qint64 value)
{
    return value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max();
}

void Packet::fillEntity(PacketEntity &record) const
{
    record.setName(name);
    record.setAsciistring(asciistring);
    record.setErrorstring(errorstring);
    record.setHexstring(hexstring);
    record.setFromip(fromip);
    record.setTcporudp(tcporudp);
    record.setRequestpath(requestpath);
    record.setToip(toip);
    record.setPort(clampToStore(port));
    record.setTraffic(traffic);
    record.setTimestamp(timestamp);
    record.setFromport(clampToStore(fromport));
}

bool Packet::hasStorablePorts() const
{
    return fitsStore(port) && fitsStore(fromport);
}

size_t qHash(const Packet &p, size_t seed) noexcept
{
    return qHashMulti(seed, p.id, p.name, p.asciistring, p.errorstring, p.fromip, p.hexstring, p.port,
                      p.fromport, p.requestpath, p.tcporudp, p.toip, p.timestamp, p.isFavorite, p.traffic,
                      p.imageName);
}
