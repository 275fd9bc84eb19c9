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
    // The full date, so that a record of another year or day reads unambiguously, and the
    // milliseconds the clock keeps (no digit beyond them).
    return timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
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
