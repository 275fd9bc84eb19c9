#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <variant>

/// How a UDP record travelled when it was not to one host: a sent datagram to a broadcast
/// address or to a multicast group, or a received one addressed to a group the server
/// joined. Unicast records carry none.
struct DeliveryDetails {
    enum class Kind { Broadcast, Multicast };
    Kind kind = Kind::Broadcast;
    /// Multicast: the group the datagram went to (a sent record's destination, a received
    /// record's own address, which its toip cannot hold).
    QString group;
    /// A sent multicast datagram's TTL or hop limit, when the user gave one.
    std::optional<int> ttl;

    /// "Broadcast", "Multicast to group 239.1.2.3, TTL 4": one line for `log` and the
    /// record's detail.
    QString line() const;
    QJsonObject toJson() const;
    /// Nothing when the object is not toJson()'s form.
    static std::optional<DeliveryDetails> fromJson(const QJsonObject &object);
    /// The store's text: compact JSON.
    QString toStoreText() const;
    /// Nothing for absent or unreadable text.
    static std::optional<DeliveryDetails> fromStoreText(const std::optional<QString> &text);

    friend bool operator==(const DeliveryDetails &, const DeliveryDetails &) = default;
};

/// A multicast group to join and, optionally, the interface to join it on ("" lets the
/// system choose by its routes).
struct MulticastJoin {
    QHostAddress group;
    QString interfaceName;

    /// "239.1.2.3" or "ff12::1%eth0", as parseMulticastJoin reads it.
    QString text() const;
    friend bool operator==(const MulticastJoin &, const MulticastJoin &) = default;
};

/// Reads "GROUP[%IFACE]": an IPv4 (224.0.0.0/4) or IPv6 (ff00::/8) multicast address and the
/// name of an interface of this machine. The error names the text and what is wrong with it.
std::variant<MulticastJoin, QString> parseMulticastJoin(QStringView text);
/// A list of them separated by commas or white space (the settings key); the first error.
std::variant<QList<MulticastJoin>, QString> parseMulticastJoins(QStringView text);

/// The TTL or hop limit a user may give: 1 to 255.
inline constexpr int kMaxMulticastTtl = 255;
