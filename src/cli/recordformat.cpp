#include "recordformat.h"

#include "packet/delivery.h"
#include "packet/packet.h"
#include "packet/trafficlines.h"
#include "packet/payload.h"
#include "packet/tls.h"
#include "store/certificatetrust.h"
#include "store/packetentity.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

QString formatTrafficPlain(const PacketEntity &record, std::optional<RenderMode> mode)
{
    const Packet packet = fromEntity(record);
    QString text = directionLine(packet) + u'\n' + timeLine(packet.timestamp) + u'\n';
    if (const QString reply = replyLine(record.rttMs()); !reply.isEmpty())
        text += reply + u'\n';
    if (const auto id = record.id())
        text += QStringLiteral("id ") + id->toString(QUuid::WithoutBraces) + u'\n';
    if (!packet.errorstring.isEmpty())
        text += packet.errorstring + u'\n';
    if (const std::optional<DeliveryDetails> delivery = DeliveryDetails::fromStoreText(record.delivery()))
        text += delivery->line() + u'\n';
    for (const QString &line : recordTlsLines(record))
        text += line + u'\n';
    if (mode)
        text += payloadText(packet, *mode) + u'\n';
    return text;
}

QString formatPacketPlain(const PacketEntity &record)
{
    return record.name().value_or(QString()) + u'\t' + record.tcporudp().value_or(QString()) + u'\t'
        + record.toip().value_or(QString()) + u':' + QString::number(record.port()) + u'\t'
        + record.asciistring().value_or(QString()) + u'\n';
}

static QJsonValue textValue(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

QByteArray formatRecordJson(const PacketEntity &record)
{
    QJsonObject object;
    object.insert(u"id", record.id() ? QJsonValue(record.id()->toString(QUuid::WithoutBraces))
                                     : QJsonValue(QJsonValue::Null));
    object.insert(u"name", textValue(record.name()));
    object.insert(u"asciistring", textValue(record.asciistring()));
    object.insert(u"errorstring", textValue(record.errorstring()));
    object.insert(u"fromip", textValue(record.fromip()));
    object.insert(u"fromport", record.fromport());
    object.insert(u"hexstring", textValue(record.hexstring()));
    object.insert(u"port", record.port());
    object.insert(u"requestpath", textValue(record.requestpath()));
    object.insert(u"tcporudp", textValue(record.tcporudp()));
    object.insert(u"timestamp", record.timestamp()
                                    ? QJsonValue(record.timestamp()->toUTC().toString(Qt::ISODateWithMs))
                                    : QJsonValue(QJsonValue::Null));
    object.insert(u"toip", textValue(record.toip()));
    object.insert(u"traffic", record.traffic());
    object.insert(u"replyTo", record.replyTo() ? QJsonValue(record.replyTo()->toString(QUuid::WithoutBraces))
                                               : QJsonValue(QJsonValue::Null));
    object.insert(u"rttMs", record.rttMs() ? QJsonValue(*record.rttMs()) : QJsonValue(QJsonValue::Null));
    const TlsOptions options = TlsOptions::fromStoreText(record.tls());
    object.insert(u"tls", options.isDefault() ? QJsonValue(QJsonValue::Null) : QJsonValue(options.toJson()));
    const std::optional<TlsDetails> details = TlsDetails::fromStoreText(record.tlsDetails());
    object.insert(u"tlsDetails", details ? QJsonValue(details->toJson()) : QJsonValue(QJsonValue::Null));
    const std::optional<DeliveryDetails> delivery = DeliveryDetails::fromStoreText(record.delivery());
    object.insert(u"delivery", delivery ? QJsonValue(delivery->toJson()) : QJsonValue(QJsonValue::Null));
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}
