#include "packet/trafficlines.h"

#include "packet/packet.h"
#include "packet/payload.h"

QString directionLine(const QString &toip, const QString &fromip, qint64 fromport, qint64 port)
{
    if (isReceivedAddress(toip))
        return QStringLiteral("From ") + fromip + u':' + QString::number(fromport);
    return QStringLiteral("To ") + toip + u':' + QString::number(port);
}

QString directionLine(const Packet &packet)
{
    return directionLine(packet.toip, packet.fromip, packet.fromport, packet.port);
}

QString timeLine(const QDateTime &timestamp)
{
    // Four fractional digits from a clock kept in milliseconds: the last one is always 0.
    return timestamp.toLocalTime().toString(QStringLiteral("MM-dd HH:mm:ss.zzz")) + u'0';
}

QString replyLine(std::optional<double> rttMs)
{
    if (!rttMs)
        return QString();
    // QString::number formats in the C locale, whatever the user's locale.
    return QStringLiteral("Reply after ") + QString::number(*rttMs, 'f', 1) + QStringLiteral(" ms");
}

QString payloadText(const QString &asciistring, const QString &hexstring, RenderMode mode)
{
    switch (mode) {
    case RenderMode::Ascii:
        return asciistring;
    case RenderMode::Hex:
        return hexstring;
    case RenderMode::Raw:
        return hexToRawText(hexstring);
    }
    return {};
}

QString payloadText(const Packet &packet, RenderMode mode)
{
    return payloadText(packet.asciistring, packet.hexstring, mode);
}
