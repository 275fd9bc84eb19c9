#pragma once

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

    /// The method as the editor's picker reads it: "ssl" wins over "udp", anything else is TCP.
    PacketMethod packetMethod() const;
    /// Icon asset name: "rx" or "tx", then "_tcp", "_udp" or "_ssl" ("tcp" tested first).
    QString trafficImage() const;

    /// True when port and fromport fit the store's signed 32-bit columns unchanged.
    bool hasStorablePorts() const;

    friend bool operator==(const Packet &, const Packet &) = default;
};

size_t qHash(const Packet &packet, size_t seed = 0) noexcept;

/// The editor's reading of a port text: an optional sign, then decimal digits, fitting a
/// signed 64-bit integer; any other text (the empty one included) reads as 0.
qint64 portFromText(const QString &text);

/// Whether a record with this `toip` was received: the engine writes exactly "You" there;
/// the comparison ignores case, and a host such as "yourdevice.local" is a destination.
bool isReceivedAddress(const QString &toip);
/// Icon asset name of a packet or record with these fields (Packet::trafficImage()).
QString trafficImage(const QString &toip, const QString &tcporudp);

Q_DECLARE_METATYPE(Packet)
