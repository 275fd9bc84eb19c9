#include "recordformat.h"

#include "packet/delivery.h"
#include "packet/packet.h"
#include "packet/trafficlines.h"
#include "packet/payload.h"
#include "packet/tls.h"
#include "store/certificatetrust.h"
#include "store/packetentity.h"
#include "store/trafficsearchrules.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QUuid>

QString formatTrafficPlain(const PacketEntity &record, std::optional<RenderMode> mode)
{
    // The record's own fields, read as fromEntity() reads them (a record without a name reads
    // as an empty packet stamped now), without building a Packet: its default stamp reads the
    // clock and the local time zone for every record.
    const bool named = record.name().has_value();
    auto field = [named](const std::optional<QString> &value) { return named ? value.value_or(QString()) : QString(); };
    const QDateTime stamp = named && record.timestamp() ? *record.timestamp() : QDateTime::currentDateTime();
    QString text = directionLine(field(record.toip()), field(record.fromip()), named ? record.fromport() : 0,
                                 named ? record.port() : 0)
        + u'\n' + timeLine(stamp) + u'\n';
    if (const QString reply = replyLine(record.rttMs()); !reply.isEmpty())
        text += reply + u'\n';
    if (const auto id = record.id())
        text += QStringLiteral("id ") + id->toString(QUuid::WithoutBraces) + u'\n';
    if (const QString error = field(record.errorstring()); !error.isEmpty())
        text += error + u'\n';
    if (const std::optional<DeliveryDetails> delivery = DeliveryDetails::fromStoreText(record.delivery()))
        text += delivery->line() + u'\n';
    for (const QString &line : recordTlsLines(record))
        text += line + u'\n';
    if (mode)
        text += payloadText(field(record.asciistring()), field(record.hexstring()), *mode) + u'\n';
    return text;
}

QString formatPacketPlain(const PacketEntity &record)
{
    return record.name().value_or(QString()) + u'\t' + record.tcporudp().value_or(QString()) + u'\t'
        + record.toip().value_or(QString()) + u':' + QString::number(record.port()) + u'\t'
        + record.asciistring().value_or(QString()) + u'\n';
}

namespace {

// One compact JSON line written straight into a buffer, byte for byte as QJsonDocument's
// compact form writes the same object: keys in QJsonObject's order (sorted), strings escaped
// the same way, numbers formatted the same way.
class JsonLine
{
public:
    explicit JsonLine(QByteArray &out)
        : m_out(out)
    {
        m_out += '{';
    }
    void finish() { m_out += "}\n"; }

    void text(const char *key, const std::optional<QString> &value)
    {
        if (value)
            string(key, *value);
        else
            null(key);
    }
    void string(const char *key, QStringView value)
    {
        this->key(key);
        escaped(value);
    }
    void null(const char *key)
    {
        this->key(key);
        m_out += "null";
    }
    void integer(const char *key, qint64 value)
    {
        this->key(key);
        m_out += QByteArray::number(value);
    }
    void number(const char *key, double value)
    {
        this->key(key);
        // QJsonValue keeps a double that holds a whole qint64 as that integer.
        qint64 whole = 0;
        if (qIsFinite(value) && convertsToInteger(value, &whole))
            m_out += QByteArray::number(whole);
        else if (qIsFinite(value))
            m_out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
        else
            m_out += "null";
    }
    void object(const char *key, const QJsonObject &value)
    {
        this->key(key);
        m_out += QJsonDocument(value).toJson(QJsonDocument::Compact);
    }

private:
    static bool convertsToInteger(double value, qint64 *whole)
    {
        // The range where every whole double is a qint64 (2^63 itself is not).
        if (value < -9223372036854775808.0 || value >= 9223372036854775808.0)
            return false;
        const qint64 n = qint64(value);
        if (double(n) != value)
            return false;
        *whole = n;
        return true;
    }
    void key(const char *key)
    {
        if (!m_first)
            m_out += ',';
        m_first = false;
        m_out += '"';
        m_out += key;
        m_out += "\":";
    }
    void escaped(QStringView text)
    {
        static const char hex[] = "0123456789abcdef";
        m_out += '"';
        const char16_t *p = text.utf16();
        const char16_t *end = p + text.size();
        while (p < end) {
            const char16_t *run = p;
            while (p < end && *p >= 0x20 && *p < 0x80 && *p != u'"' && *p != u'\\')
                ++p;
            for (const char16_t *c = run; c < p; ++c)
                m_out += char(*c);
            if (p == end)
                break;
            const char16_t u = *p;
            if (u < 0x20 || u == u'"' || u == u'\\') {
                m_out += '\\';
                switch (u) {
                case u'"': m_out += '"'; break;
                case u'\\': m_out += '\\'; break;
                case 0x08: m_out += 'b'; break;
                case 0x0c: m_out += 'f'; break;
                case 0x0a: m_out += 'n'; break;
                case 0x0d: m_out += 'r'; break;
                case 0x09: m_out += 't'; break;
                default:
                    m_out += "u00";
                    m_out += hex[u >> 4];
                    m_out += hex[u & 0xf];
                }
                ++p;
                continue;
            }
            // Everything else up to the next plain ASCII character as UTF-8.
            const char16_t *wide = p;
            while (p < end && *p >= 0x80)
                ++p;
            wideRun(QStringView(wide, p));
        }
        m_out += '"';
    }
    void wideRun(QStringView run)
    {
        static const char hex[] = "0123456789abcdef";
        for (qsizetype i = 0; i < run.size(); ++i) {
            const char16_t u = run[i].unicode();
            if (QChar::isHighSurrogate(u) && i + 1 < run.size() && QChar::isLowSurrogate(run[i + 1].unicode())) {
                m_out += QStringView(run.data() + i, 2).toUtf8();
                ++i;
            } else if (QChar::isSurrogate(u)) {
                // A lone surrogate has no UTF-8 form: a JSON escape.
                m_out += "\\u";
                m_out += hex[(u >> 12) & 0xf];
                m_out += hex[(u >> 8) & 0xf];
                m_out += hex[(u >> 4) & 0xf];
                m_out += hex[u & 0xf];
            } else {
                m_out += QStringView(run.data() + i, 1).toUtf8();
            }
        }
    }

    QByteArray &m_out;
    bool m_first = true;
};

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces);
}

} // namespace

const char *recordDirectionName(const PacketEntity &record)
{
    if (record.traffic() <= 0)
        return nullptr;
    // The reading of log --direction, so a record printed as "failed" is one that filter finds.
    switch (trafficDirection(record.toip(), record.errorstring())) {
    case TrafficFilter::Received:
        return "received";
    case TrafficFilter::Failed:
        return "failed";
    default:
        return "sent";
    }
}

void appendRecordJson(QByteArray &out, const PacketEntity &record)
{
    JsonLine line(out);
    // In the order QJsonObject keeps its keys.
    line.text("asciistring", record.asciistring());
    if (const std::optional<DeliveryDetails> delivery = DeliveryDetails::fromStoreText(record.delivery()))
        line.object("delivery", delivery->toJson());
    else
        line.null("delivery");
    if (const char *direction = recordDirectionName(record))
        line.string("direction", QString::fromLatin1(direction));
    else
        line.null("direction");
    line.text("errorstring", record.errorstring());
    line.text("fromip", record.fromip());
    line.integer("fromport", record.fromport());
    line.text("hexstring", record.hexstring());
    if (record.id())
        line.string("id", uuidText(*record.id()));
    else
        line.null("id");
    line.text("name", record.name());
    line.integer("port", record.port());
    if (record.replyTo())
        line.string("replyTo", uuidText(*record.replyTo()));
    else
        line.null("replyTo");
    line.text("requestpath", record.requestpath());
    if (record.rttMs())
        line.number("rttMs", *record.rttMs());
    else
        line.null("rttMs");
    line.text("tcporudp", record.tcporudp());
    if (record.timestamp())
        line.string("timestamp", record.timestamp()->toUTC().toString(Qt::ISODateWithMs));
    else
        line.null("timestamp");
    const TlsOptions options = TlsOptions::fromStoreText(record.tls());
    if (options.isDefault())
        line.null("tls");
    else
        line.object("tls", options.toJson());
    if (const std::optional<TlsDetails> details = TlsDetails::fromStoreText(record.tlsDetails()))
        line.object("tlsDetails", details->toJson());
    else
        line.null("tlsDetails");
    line.text("toip", record.toip());
    line.integer("traffic", record.traffic());
    line.finish();
}

QByteArray formatRecordJson(const PacketEntity &record)
{
    QByteArray out;
    appendRecordJson(out, record);
    return out;
}
