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
    // The whole document at once: its errors are the ones every reader of a packet file shows.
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

// ---- reading an array record by record ----
//
// A packet file is an array of small objects. Its records are found by a scan of the text's
// structure (brackets, braces and strings), and each is parsed on its own: the memory of a
// document of every record at once (about ten times the text) is never needed. The scan
// takes only what it is sure of; anything else (a syntax error, unusual whitespace, deep
// nesting) goes to the whole-document reading, which gives every error its usual words and
// offset.

// Nesting the scan follows at most; the document reader's own limit is far above.
constexpr int kScanDepth = 64;

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Past the string whose opening quote is at `p`; nullptr when it does not end.
const char *skipString(const char *p, const char *end)
{
    for (++p; p < end; ++p) {
        if (*p == '\\')
            ++p;
        else if (*p == '"')
            return p + 1;
    }
    return nullptr;
}

// Past the value that starts at `p`; nullptr when the scan cannot tell where it ends.
const char *skipValue(const char *p, const char *end)
{
    if (*p == '"')
        return skipString(p, end);
    if (*p != '{' && *p != '[') {
        while (p < end && !isJsonSpace(*p) && *p != ',' && *p != ']' && *p != '}' && *p != '"')
            ++p;
        return p;
    }
    int depth = 0;
    while (p < end) {
        switch (*p) {
        case '"':
            p = skipString(p, end);
            if (!p)
                return nullptr;
            continue;
        case '{':
        case '[':
            if (++depth > kScanDepth)
                return nullptr;
            break;
        case '}':
        case ']':
            if (--depth == 0)
                return p + 1;
            break;
        default:
            break;
        }
        ++p;
    }
    return nullptr;
}

// The start and length of each element of the array `json`, or nothing when the scan is
// not sure of the text.
std::optional<std::vector<std::pair<qsizetype, qsizetype>>> scanArray(const QByteArray &json)
{
    const char *const begin = json.constData();
    const char *const end = begin + json.size();
    const char *p = begin;
    auto skipSpace = [&] {
        while (p < end && isJsonSpace(*p))
            ++p;
    };
    skipSpace();
    if (p == end || *p != '[')
        return std::nullopt;
    ++p;
    std::vector<std::pair<qsizetype, qsizetype>> spans;
    skipSpace();
    if (p < end && *p == ']') {
        ++p;
        skipSpace();
        return p == end ? std::optional(spans) : std::nullopt;
    }
    for (;;) {
        skipSpace();
        if (p == end)
            return std::nullopt;
        const char *start = p;
        p = skipValue(p, end);
        if (!p || p == start)
            return std::nullopt;
        spans.emplace_back(start - begin, p - start);
        skipSpace();
        if (p == end)
            return std::nullopt;
        if (*p == ']') {
            ++p;
            skipSpace();
            return p == end ? std::optional(spans) : std::nullopt;
        }
        if (*p != ',')
            return std::nullopt;
        ++p;
    }
}

// One element of the array on its own: its value, or nothing when it does not parse.
std::optional<QJsonValue> parseElement(const char *text, qsizetype length)
{
    QJsonParseError error;
    if (*text == '{' || *text == '[') {
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromRawData(text, length), &error);
        if (error.error != QJsonParseError::NoError)
            return std::nullopt;
        return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    }
    // A string, number or literal parses only inside an array; no packet file holds one.
    const QJsonDocument document = QJsonDocument::fromJson('[' + QByteArray(text, length) + ']', &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1)
        return std::nullopt;
    return document.array().at(0);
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

PacketArray PacketArray::read(QByteArray json, QString *error)
{
    PacketArray result;
    QString failure;
    auto spans = scanArray(json);
    // Every element is parsed even after a bad record: a syntax error further on is what the
    // document reader reports first.
    for (size_t i = 0; spans && i < spans->size(); ++i) {
        const auto [start, length] = (*spans)[i];
        const std::optional<QJsonValue> element = parseElement(json.constData() + start, length);
        if (!element) {
            spans.reset();
        } else if (failure.isEmpty()) {
            PacketJSON record;
            if (!element->isObject())
                failure = QStringLiteral("record %1: not a JSON object").arg(i);
            else
                readRecord(element->toObject(), qsizetype(i), record, failure);
        }
    }
    if (!spans) {
        Decoded<PacketJSON> whole = decodeArray<PacketJSON>(json);
        failure = whole.error;
        result.m_whole = std::move(whole.values);
    }
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return PacketArray();
    }
    if (spans)
        result.m_spans = std::move(*spans);
    result.m_text = std::move(json);
    return result;
}

qsizetype PacketArray::size() const
{
    return m_spans.empty() ? m_whole.size() : qsizetype(m_spans.size());
}

PacketJSON PacketArray::at(qsizetype i) const
{
    if (m_spans.empty())
        return m_whole.at(i);
    const auto [start, length] = m_spans[size_t(i)];
    PacketJSON record;
    QString error;
    const std::optional<QJsonValue> element = parseElement(m_text.constData() + start, length);
    // read() took every record: one that does not read now is a fault of the program.
    if (!element || !readRecord(element->toObject(), i, record, error))
        fatalError(QStringLiteral("A checked packet record no longer reads: ") + error);
    return record;
}

QList<PacketJSON> PacketArray::toList() const
{
    if (m_spans.empty())
        return m_whole;
    QList<PacketJSON> records;
    records.reserve(size());
    for (qsizetype i = 0; i < size(); ++i)
        records.append(at(i));
    return records;
}

Decoded<PacketJSON> decodePacketArray(QByteArray json)
{
    Decoded<PacketJSON> result;
    const PacketArray array = PacketArray::read(std::move(json), &result.error);
    if (result.ok())
        result.values = array.toList();
    return result;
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
