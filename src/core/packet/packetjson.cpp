#include "packet/packetjson.h"

#include "common/fatal.h"
#include "packet/payload.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringDecoder>

#include <limits>

namespace {

// Reads the required string `key` of `object`; sets `error` (naming the record
// by its index from 0) and returns false when the value is missing, null or not a string.
bool readString(const QJsonObject &object, qsizetype index, QLatin1StringView key, QString &out,
                QString &error)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) {
        error = QStringLiteral("record %1: key \"%2\" is missing").arg(index).arg(key);
        return false;
    }
    if (value.isNull()) {
        error = QStringLiteral("record %1: key \"%2\" is null").arg(index).arg(key);
        return false;
    }
    if (!value.isString()) {
        error = QStringLiteral("record %1: key \"%2\" is not a string").arg(index).arg(key);
        return false;
    }
    out = value.toString();
    return true;
}

bool readOptionalString(const QJsonObject &object, qsizetype index, QLatin1StringView key,
                        std::optional<QString> &out, QString &error)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        out.reset();
        return true;
    }
    if (!value.isString()) {
        error = QStringLiteral("record %1: key \"%2\" is not a string").arg(index).arg(key);
        return false;
    }
    out = value.toString();
    return true;
}

bool readTls(const QJsonObject &object, qsizetype index, std::optional<TlsOptions> &out, QString &error)
{
    const QJsonValue value = object.value(QLatin1StringView("tls"));
    out.reset();
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isObject()) {
        error = QStringLiteral("record %1: key \"tls\" is not an object").arg(index);
        return false;
    }
    QString why;
    out = TlsOptions::fromJson(value.toObject(), &why);
    if (!out) {
        error = QStringLiteral("record %1: %2").arg(index).arg(why);
        return false;
    }
    return true;
}

bool readRecord(const QJsonObject &o, qsizetype i, PacketJSON &r, QString &e)
{
    using L = QLatin1StringView;
    return readString(o, i, L("name"), r.name, e) && readString(o, i, L("asciistring"), r.asciistring, e)
        && readString(o, i, L("errorstring"), r.errorstring, e) && readString(o, i, L("fromip"), r.fromip, e)
        && readString(o, i, L("hexstring"), r.hexstring, e) && readString(o, i, L("port"), r.port, e)
        && readOptionalString(o, i, L("requestpath"), r.requestpath, e)
        && readString(o, i, L("tcporudp"), r.tcporudp, e) && readString(o, i, L("toip"), r.toip, e)
        && readTls(o, i, r.tls, e);
}

bool readRecord(const QJsonObject &o, qsizetype i, PacketJSONSet &r, QString &e)
{
    using L = QLatin1StringView;
    return readString(o, i, L("name"), r.name, e) && readString(o, i, L("description"), r.description, e)
        && readString(o, i, L("count"), r.count, e) && readString(o, i, L("path"), r.path, e)
        && readString(o, i, L("user"), r.user, e) && readString(o, i, L("lastupdate"), r.lastupdate, e)
        && readString(o, i, L("packetjson"), r.packetjson, e);
}

template <typename T>
Decoded<T> decodeArray(QByteArray json)
{
    Decoded<T> result;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // The document holds its own copy: a large file's text goes before the records are made.
    json = QByteArray();
    if (parseError.error != QJsonParseError::NoError) {
        result.error = QStringLiteral("JSON parse error at offset %1: %2")
                           .arg(parseError.offset)
                           .arg(parseError.errorString());
        return result;
    }
    if (!document.isArray()) {
        result.error = QStringLiteral("the document is not a JSON array");
        return result;
    }
    const QJsonArray array = document.array();
    result.values.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        if (!element.isObject()) {
            result.error = QStringLiteral("record %1: not a JSON object").arg(i);
            result.values.clear();
            return result;
        }
        T record;
        if (!readRecord(element.toObject(), i, record, result.error)) {
            result.values.clear();
            return result;
        }
        result.values.append(std::move(record));
    }
    return result;
}

std::optional<QByteArray> strictBase64(const QString &text)
{
    for (QChar c : text) {
        if (c.unicode() > 127)
            return std::nullopt;
    }
    return strictBase64(text.toLatin1());
}

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    // A leading byte-order mark is part of the text, not a marker to drop. Stateless, because
    // otherwise a sequence cut off at the end waits for more input instead of failing.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

std::optional<QByteArray> strictBase64(const QByteArray &text)
{
    // Qt accepts unpadded input even when asked to abort on errors, so the length is checked here.
    if (text.size() % 4 != 0)
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(decoded.decoded);
}

Decoded<PacketJSON> decodePacketArray(QByteArray json)
{
    return decodeArray<PacketJSON>(std::move(json));
}

Decoded<PacketJSONSet> decodePacketSetArray(const QByteArray &json)
{
    return decodeArray<PacketJSONSet>(json);
}

Decoded<PacketJSON> decodePackets(const PacketJSONSet &set)
{
    return decodePacketArray(set.packetjson.toUtf8());
}

Packet fromJSON(const PacketJSON &record)
{
    Packet packet;
    packet.name = record.name;
    packet.errorstring = record.errorstring;
    packet.fromip = record.fromip;
    packet.hexstring = record.hexstring;
    packet.tcporudp = record.tcporudp;
    packet.toip = record.toip;
    packet.requestpath = record.requestpath.value_or(QString());
    packet.port = portFromText(record.port);
    packet.traffic = 0;
    packet.tls = record.tls.value_or(TlsOptions());

    std::optional<QString> ascii;
    if (const std::optional<QByteArray> bytes = strictBase64(record.asciistring))
        ascii = strictUtf8(*bytes);
    // A record from a remote service with a broken ASCII field still carries usable HEX, and
    // the HEX is what gets sent, so the ASCII view is rebuilt from it.
    packet.asciistring = ascii ? *ascii : hexToAscii(record.hexstring);
    return packet;
}

PacketJSON toJSON(const Packet &packet)
{
    PacketJSON record;
    record.name = packet.name;
    record.asciistring = QString::fromLatin1(packet.asciistring.toUtf8().toBase64());
    record.errorstring = packet.errorstring;
    record.fromip = packet.fromip;
    record.hexstring = packet.hexstring;
    record.port = QString::number(packet.port);
    if (!packet.requestpath.isEmpty())
        record.requestpath = packet.requestpath;
    record.tcporudp = packet.tcporudp;
    record.toip = packet.toip;
    if (!packet.tls.isDefault())
        record.tls = packet.tls;
    return record;
}

QByteArray PacketArrayEncoder::encode(const PacketJSON &record)
{
    using L = QLatin1StringView;
    QJsonObject object;
    object.insert(L("name"), record.name);
    object.insert(L("asciistring"), record.asciistring);
    object.insert(L("errorstring"), record.errorstring);
    object.insert(L("fromip"), record.fromip);
    object.insert(L("hexstring"), record.hexstring);
    object.insert(L("port"), record.port);
    if (record.requestpath)
        object.insert(L("requestpath"), *record.requestpath);
    object.insert(L("tcporudp"), record.tcporudp);
    object.insert(L("toip"), record.toip);
    if (record.tls && !record.tls->isDefault())
        object.insert(L("tls"), record.tls->toJson());
    const QByteArray lead = m_count++ == 0 ? QByteArrayLiteral("[\n  ") : QByteArrayLiteral(",\n  ");
    return lead + QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray PacketArrayEncoder::finish() const
{
    return m_count == 0 ? QByteArrayLiteral("[]\n") : QByteArrayLiteral("\n]\n");
}

QList<PacketJSON> loadJSON(const QString &fileName)
{
    const QString path = QStringLiteral(":/") + fileName;
    // A resource folder (":/icons", or ":/" itself for an empty name) is not a file to read.
    if (!QFileInfo(path).isFile())
        fatalError(QStringLiteral("Couldn't find ") + fileName + QStringLiteral(" in main bundle."));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fatalError(QStringLiteral("Couldn't load ") + fileName + QStringLiteral(" from main bundle:\n")
                   + file.errorString());
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        fatalError(QStringLiteral("Couldn't load ") + fileName + QStringLiteral(" from main bundle:\n")
                   + file.errorString());
    Decoded<PacketJSON> decoded = decodePacketArray(content);
    if (!decoded.ok())
        fatalError(QStringLiteral("Couldn't parse ") + fileName + QStringLiteral(" as Array<PacketJSON>:\n")
                   + decoded.error);
    return std::move(decoded.values);
}

QList<Packet> loadStarterSet()
{
    const QList<PacketJSON> records = loadJSON(QStringLiteral("starter_set.json"));
    QList<Packet> packets;
    packets.reserve(records.size());
    for (const PacketJSON &record : records)
        packets.append(fromJSON(record));
    return packets;
}
