/*
 * Reads meaning out of a packet's free-text fields: sending method, port number, direction and
 * icon name. Text that fits no known form gets a fallback instead of an error. The functions keep
 * no state, so they can be called in any order.
 */
#include "model/packet.h"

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
    // Comparing through rawValue() keeps both directions in step; a method absent from
    // allPacketMethods would never be found.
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

qint64 portFromText(const QString &text)
{
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    if (i == text.size())
        return 0;
    // toLongLong() skips surrounding whitespace, so " 80" must be refused here to read as 0.
    for (qsizetype k = i; k < text.size(); ++k) {
        if (text[k] < u'0' || text[k] > u'9')
            return 0;
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    // Overflow gives 0, but "70000" and "-5" pass unchanged: the port range is the caller's to
    // check.
    return ok ? value : 0;
}

bool isReceivedAddress(const QString &toip)
{
    return toip.compare(u"you", Qt::CaseInsensitive) == 0;
}

QString trafficImage(const QString &toip, const QString &tcporudp)
{
    QString image = isReceivedAddress(toip) ? QStringLiteral("rx") : QStringLiteral("tx");
    const QString method = tcporudp.toLower();
    // "tcp ssl" gives "_tcp" here though packetMethod() says SSL; text naming no method leaves a
    // bare "rx" or "tx".
    if (method.contains(u"tcp"))
        image += u"_tcp";
    else if (method.contains(u"udp"))
        image += u"_udp";
    else if (method.contains(u"ssl"))
        image += u"_ssl";
    return image;
}

QString Packet::trafficImage() const
{
    return ::trafficImage(toip, tcporudp);
}

static bool fitsStore(qint64 value)
{
    return value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max();
}

bool Packet::hasStorablePorts() const
{
    return fitsStore(port) && fitsStore(fromport);
}

size_t qHash(const Packet &p, size_t seed) noexcept
{
    // Hash only fields that operator== compares, or equal packets could hash differently.
    return qHashMulti(seed, p.id, p.name, p.asciistring, p.errorstring, p.fromip, p.hexstring, p.port,
                      p.fromport, p.requestpath, p.tcporudp, p.toip, p.timestamp, p.isFavorite, p.traffic,
                      p.imageName);
}
