/*
 * Carries the broadcast or multicast details of a UDP record between three forms (a display line,
 * a JSON object and the store's text) and parses the groups a user asks to join. The store's text
 * wraps the JSON object, so a key changed in toJson() must change in fromJson() too. The two
 * parsers return a value or an error text in one variant, and the list parser hands each part to
 * the single one.
 */
#include "packet/delivery.h"
#include "packet/storejson.h"

#include <QJsonDocument>
#include <QNetworkInterface>
#include <QRegularExpression>

QString DeliveryDetails::line() const
{
    if (kind == Kind::Broadcast)
        return QStringLiteral("Broadcast");
    QString text = QStringLiteral("Multicast to group ") + group;
    if (ttl)
        text += QStringLiteral(", TTL ") + QString::number(*ttl);
    return text;
}

QJsonObject DeliveryDetails::toJson() const
{
    QJsonObject object;
    object.insert(u"kind", kind == Kind::Broadcast ? QStringLiteral("broadcast") : QStringLiteral("multicast"));
    if (!group.isEmpty())
        object.insert(u"group", group);
    // An unset TTL leaves no key, so reading the object back gives an unset TTL again rather than
    // 0.
    if (ttl)
        object.insert(u"ttl", *ttl);
    return object;
}

std::optional<DeliveryDetails> DeliveryDetails::fromJson(const QJsonObject &object)
{
    DeliveryDetails details;
    const QString kind = object.value(u"kind").toString();
    if (kind == u"broadcast")
        details.kind = Kind::Broadcast;
    else if (kind == u"multicast")
        details.kind = Kind::Multicast;
    else
        return std::nullopt;
    // The kind alone decides whether the object is accepted: without a group the field is empty,
    // and a "ttl" that is not a number leaves it unset.
    details.group = object.value(u"group").toString();
    if (object.value(u"ttl").isDouble())
        details.ttl = object.value(u"ttl").toInt();
    return details;
}

QString DeliveryDetails::toStoreText() const
{
    return storeJsonText(toJson());
}

std::optional<DeliveryDetails> DeliveryDetails::fromStoreText(const std::optional<QString> &text)
{
    const std::optional<QJsonObject> object = storeJsonObject(text);
    if (!object)
        return std::nullopt;
    return fromJson(*object);
}

QString MulticastJoin::text() const
{
    const QString address = group.toString();
    return interfaceName.isEmpty() ? address : address + u'%' + interfaceName;
}

std::variant<MulticastJoin, QString> parseMulticastJoin(QStringView text)
{
    const QString written = text.trimmed().toString();
    if (written.isEmpty())
        return QStringLiteral("No multicast group given");
    // "ff02::1%eth0" splits at index 7 into "ff02::1" and "eth0". With two signs the split is at
    // the last, and the one left in the address gets the text refused below.
    const qsizetype percent = written.lastIndexOf(u'%');
    const QString address = percent < 0 ? written : written.left(percent);
    const QString interfaceName = percent < 0 ? QString() : written.mid(percent + 1);
    MulticastJoin join;
    // A scope in the address itself ("ff02::1%eth0") is the interface, read below; the
    // address is parsed without it.
    // An IPv4 group is written in full: the system would read "239.1.2" as 239.1.0.2.
    const bool shortIPv4 = !address.contains(u':') && address.count(u'.') != 3;
    if (shortIPv4 || !join.group.setAddress(address) || address.contains(u'%'))
        return QStringLiteral("\"%1\" is not an IP address").arg(written);
    // toIPv4Address() gives 0 for an IPv6 address such as "ff12::1", which stays as it is.
    // Rewriting the mapped form here also lets the list parser see both spellings as one group.
    if (join.group.protocol() == QAbstractSocket::IPv6Protocol && join.group.toIPv4Address() != 0) {
        // "::ffff:239.1.2.3" is the IPv4 group written as IPv6.
        join.group = QHostAddress(join.group.toIPv4Address());
    }
    if (!join.group.isMulticast())
        return QStringLiteral("%1 is not a multicast group (IPv4 224.0.0.0 to 239.255.255.255, IPv6 ff00::/8)")
            .arg(address);
    if (percent >= 0) {
        if (interfaceName.isEmpty())
            return QStringLiteral("\"%1\" names no interface after '%'").arg(written);
        if (!QNetworkInterface::interfaceFromName(interfaceName).isValid())
            return QStringLiteral("No interface \"%1\" on this machine (in \"%2\")").arg(interfaceName, written);
        join.interfaceName = interfaceName;
    }
    return join;
}

std::variant<QList<MulticastJoin>, QString> parseMulticastJoins(QStringView text)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    QList<MulticastJoin> joins;
    // Empty parts are skipped, so an empty or blank text gives an empty list, though
    // parseMulticastJoin() refuses such a text.
    for (const QString &part : text.toString().split(separators, Qt::SkipEmptyParts)) {
        auto parsed = parseMulticastJoin(part);
        if (auto *error = std::get_if<QString>(&parsed))
            return *error;
        const MulticastJoin join = std::get<MulticastJoin>(parsed);
        if (!joins.contains(join))
            joins.append(join);
    }
    return joins;
}
