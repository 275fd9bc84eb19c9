/*
 * Holds the rules for reading a packet's method, port and address texts, and the checks and hashes
 * built on them. Method texts pass through methodWords(), which folds ASCII case and looks for
 * each word anywhere in the text; the editor's method and the icon then apply their own precedence
 * to the result. Port texts pass through parsePortNumber(), and its callers turn a failure into 0.
 */
#include "packet/packet.h"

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

QString asciiFolded(QStringView text)
{
    QString folded = text.toString();
    for (QChar &c : folded) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return folded;
}

const char *methodWord(PacketMethod method)
{
    switch (method) {
    case PacketMethod::TCP:
        return "tcp";
    case PacketMethod::UDP:
        return "udp";
    case PacketMethod::SSL:
        return "ssl";
    }
    return "";
}

MethodWords methodWords(const QString &tcporudp)
{
    // Not QString's case-insensitive search: it folds by Unicode rules ("ſ" is an "s").
    const QString folded = asciiFolded(tcporudp);
    auto holds = [&](PacketMethod method) { return folded.contains(QLatin1StringView(methodWord(method))); };
    MethodWords words;
    words.udp = holds(PacketMethod::UDP);
    words.tcp = holds(PacketMethod::TCP);
    words.ssl = holds(PacketMethod::SSL);
    return words;
}

PacketMethod Packet::packetMethod() const
{
    const MethodWords words = methodWords(tcporudp);
    // The order differs from the icon's: "udp ssl" is SSL here, while trafficImage() gives it
    // "_udp".
    if (words.ssl)
        return PacketMethod::SSL;
    if (words.udp)
        return PacketMethod::UDP;
    return PacketMethod::TCP;
}

std::optional<qint64> parsePortNumber(QStringView text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Refuses the empty text and a lone sign, which the loop would otherwise let through as 0.
    if (i == text.size())
        return std::nullopt;
    // Accumulated as a negative number so that the smallest value fits.
    constexpr qint64 minimum = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tests before multiplying, as signed overflow is undefined. The division rounds toward
        // zero, which makes the bound exact: at -922337203685477580 a further 8 still fits and
        // gives the minimum, a 9 does not.
        if (value < (minimum + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so "9223372036854775808" without a minus is
        // refused here instead of overflowing in the negation.
        if (value == minimum)
            return std::nullopt;
        value = -value;
    }
    return value;
}

qint64 portFromText(QStringView text)
{
    return parsePortNumber(text).value_or(0);
}

quint16 listenerPortFromText(QStringView text)
{
    const qint64 value = portFromText(text);
    // The range is checked before narrowing, or 65616 would wrap round to port 80.
    return value >= 0 && value <= 65535 ? quint16(value) : 0;
}

bool isReceivedAddress(const QString &toip)
{
    return asciiFolded(toip) == QLatin1StringView(kReceivedAddress);
}

QString trafficImage(const QString &toip, const QString &tcporudp)
{
    QString image = isReceivedAddress(toip) ? QStringLiteral("rx") : QStringLiteral("tx");
    const MethodWords words = methodWords(tcporudp);
    if (words.tcp)
        image += u"_tcp";
    else if (words.udp)
        image += u"_udp";
    else if (words.ssl)
        image += u"_ssl";
    // A text with no method word leaves the bare "rx" or "tx".
    return image;
}

QString Packet::trafficImage() const
{
    // The leading "::" is needed: inside the class the name finds this member, which takes no
    // arguments.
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

bool Packet::hasSendablePort() const
{
    return port >= 1 && port <= 65535;
}

size_t qHash(const Packet &p, size_t seed) noexcept
{
    // Covers the fields that operator== compares. A hashed field must also be a compared one, or
    // equal packets could hash differently; changing a packet that is already a key in a hash
    // makes it unfindable.
    return qHashMulti(seed, p.id, p.name, p.asciistring, p.errorstring, p.fromip, p.hexstring, p.port,
                      p.fromport, p.requestpath, p.tcporudp, p.toip, p.timestamp, p.isFavorite, p.traffic,
                      p.imageName, p.tls);
}
