#pragma once

#include "packet/tls.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>

/// The three ways of sending a packet; the raw values are "TCP", "UDP" and "SSL".
enum class PacketMethod { TCP, UDP, SSL };

inline constexpr std::array<PacketMethod, 3> allPacketMethods{PacketMethod::TCP, PacketMethod::UDP,
                                                             PacketMethod::SSL};

QString rawValue(PacketMethod method);
/// Exact, case-sensitive: "TCP" gives TCP, "tcp" gives nothing.
std::optional<PacketMethod> packetMethodFromRawValue(const QString &text);
size_t qHash(PacketMethod method, size_t seed = 0) noexcept;

/// `text` with A-Z made lower case and nothing else changed. The one case folding of the
/// program's text rules (method words, the received address, the traffic search): SQLite's
/// lower() and LIKE fold these letters alone without ICU, so the store's queries and the
/// rules in memory read a text the same way ("ſſl" holds no "ssl").
QString asciiFolded(QStringView text);

/// The method word of each method ("tcp", "udp", "ssl"), as a method text holds it.
const char *methodWord(PacketMethod method);

/// The method words a method text holds, ASCII letters in either case (asciiFolded). Every
/// rule that reads a method text reads it through this: the editor's packetMethod(), the
/// icon, what a send does, and the traffic search (whose SQL is built from methodWord()).
struct MethodWords {
    bool udp = false;
    bool tcp = false;
    bool ssl = false;

    bool has(PacketMethod method) const
    {
        return method == PacketMethod::TCP ? tcp : method == PacketMethod::UDP ? udp : ssl;
    }

    /// A send goes by UDP when "udp" appears, and then over one connection when "tcp" or
    /// "ssl" appears, with TLS whenever "ssl" does; a text naming both transports sends twice.
    bool sendsDatagram() const { return udp; }
    bool sendsStream() const { return tcp || ssl; }
    bool streamIsSecure() const { return ssl; }
    /// How many sends the text asks for: one per transport it names.
    int sendCount() const { return int(sendsDatagram()) + int(sendsStream()); }
};
MethodWords methodWords(const QString &tcporudp);

/// One packet the user keeps (traffic 0) or one item of the traffic log (traffic 1).
/// A plain value: copied on assignment, every field mutable.
struct Packet {
    QUuid id = QUuid::createUuid();
    QString name;
    QString asciistring;
    QString errorstring;
    QString fromip;
    QString hexstring;
    qint64 port = 0;
    qint64 fromport = 0;
    QString requestpath;
    QString tcporudp;
    QString toip;
    QDateTime timestamp = QDateTime::currentDateTime();
    bool isFavorite = false;
    qint16 traffic = 0;
    QString imageName;
    /// Trust and client certificate of an SSL send (the default for anything else).
    TlsOptions tls;

    /// The method as the editor's picker reads it: "ssl" wins over "udp", anything else is TCP.
    PacketMethod packetMethod() const;
    /// Icon asset name: "rx" or "tx", then "_tcp", "_udp" or "_ssl" ("tcp" tested first).
    QString trafficImage() const;

    /// True when port and fromport fit the store's signed 32-bit columns unchanged.
    bool hasStorablePorts() const;
    /// True when `port` can be sent to: 1 to 65535. Every place that sends, or says whether
    /// a packet can be sent, asks this.
    bool hasSendablePort() const;

    friend bool operator==(const Packet &, const Packet &) = default;
};

size_t qHash(const Packet &packet, size_t seed = 0) noexcept;

/// The one port parser: an optional sign, then decimal digits only (no spaces), fitting a
/// signed 64-bit integer; anything else, the empty text included, gives nothing. Callers
/// apply their own range.
std::optional<qint64> parsePortNumber(QStringView text);
/// The editor's and the import's reading of a port text: parsePortNumber(), or 0.
qint64 portFromText(QStringView text);
/// A server port text: 0 to 65535 as parsed, anything else 0 (the system chooses).
quint16 listenerPortFromText(QStringView text);

/// The `toip` of a received record, as the engine writes it ("You"), folded.
inline constexpr char kReceivedAddress[] = "you";
/// Whether a record with this `toip` was received: the engine writes exactly "You" there;
/// the comparison ignores the case of ASCII letters (asciiFolded), and a host such as
/// "yourdevice.local" is a destination.
bool isReceivedAddress(const QString &toip);
/// Icon asset name of a packet or record with these fields (Packet::trafficImage()).
QString trafficImage(const QString &toip, const QString &tcporudp);

Q_DECLARE_METATYPE(Packet)
