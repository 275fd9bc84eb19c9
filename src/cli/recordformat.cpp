/*
 * Turns packet records into text: several plain lines for traffic, one tab-separated line for a
 * stored packet, or one JSON object a line. A record comes as a PacketEntity or as a TrafficRow,
 * whose text columns are UTF-8 bytes; the row functions copy those bytes straight to the output
 * where that gives the same text, and go through QString otherwise. JsonLine writes the JSON into
 * the caller's buffer in the order it is called, so both appendRecordJson functions must ask for
 * keys in sorted order and end with finish(). The entity and row versions of a form have to change
 * together.
 */
#include "recordformat.h"

#include "packet/delivery.h"
#include "packet/packet.h"
#include "packet/trafficlines.h"
#include "packet/payload.h"
#include "packet/sessionmark.h"
#include "packet/tls.h"
#include "store/certificatetrust.h"
#include "store/packetentity.h"
#include "store/trafficlogreader.h"
#include "store/trafficsearchrules.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QUuid>

#include <charconv>
#include <cstring>

// The direction and time lines are there for every record; the others appear only when the record
// has something for them. Without a mode the payload is left out. appendTrafficPlain() writes the
// same lines in the same order from a row.
QString formatTrafficPlain(const PacketEntity &record, std::optional<RenderMode> mode)
{
    // The record's own fields, read as fromEntity() reads them (a record without a name reads
    // as an empty packet stamped now), without building a Packet: its default stamp reads the
    // clock and the local time zone for every record.
    const bool named = record.name().has_value();
    // Gives an empty string for a null column, and for every column of a record without a name,
    // even one that holds a value.
    auto field = [named](const std::optional<QString> &value) { return named ? value.value_or(QString()) : QString(); };
    // The clock is read only when the record has no name or no timestamp.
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
    // A column that fromStoreText() gives no value for adds no line, and the session below works
    // the same way.
    if (const std::optional<DeliveryDetails> delivery = DeliveryDetails::fromStoreText(record.delivery()))
        text += delivery->line() + u'\n';
    if (const std::optional<SessionMark> session = SessionMark::fromStoreText(record.session()))
        text += session->line() + u'\n';
    for (const QString &line : recordTlsLines(record))
        text += line + u'\n';
    if (mode)
        text += payloadText(field(record.asciistring()), field(record.hexstring()), *mode) + u'\n';
    return text;
}

// Null columns print as empty fields, so the number of tabs stays the same unless a field holds
// one itself. A record named Reply with method UDP, toip host, port 5000 and payload hi gives the
// fields Reply, UDP, host:5000 and hi.
QString formatPacketPlain(const PacketEntity &record)
{
    return record.name().value_or(QString()) + u'\t' + record.tcporudp().value_or(QString()) + u'\t'
        + record.toip().value_or(QString()) + u':' + QString::number(record.port()) + u'\t'
        + record.asciistring().value_or(QString()) + u'\n';
}

namespace {

void appendInteger(QByteArray &out, qint64 value)
{
    // The longest value, -9223372036854775808, takes 20 characters, so 24 hold every qint64.
    // to_chars() writes no terminating null, so the length is taken from the end it returns.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end - digits);
}

// QUuid::toString(QUuid::WithoutBraces), written in place.
void appendUuid(QByteArray &out, const QUuid &id)
{
    static const char hex[] = "0123456789abcdef";
    const qsizetype at = out.size();
    // 32 hex digits and 4 dashes make 36 characters. The write pointer is taken after the resize,
    // which may move the buffer.
    out.resize(at + 36);
    char *p = out.data() + at;
    // Writes the highest digit first and keeps leading zeros: put(0x1a2b, 4) shifts by 12, 8, 4
    // and 0 and gives 1a2b.
    auto put = [&p](quint64 value, int digits) {
        for (int i = digits - 1; i >= 0; --i)
            *p++ = hex[(value >> (4 * i)) & 0xf];
    };
    put(id.data1, 8);
    *p++ = '-';
    put(id.data2, 4);
    *p++ = '-';
    put(id.data3, 4);
    *p++ = '-';
    // The first two bytes of data4 form the fourth group; the other six form the last one, of
    // twelve digits.
    put(id.data4[0], 2);
    put(id.data4[1], 2);
    *p++ = '-';
    for (int i = 2; i < 8; ++i)
        put(id.data4[i], 2);
}

// Whether [p, end) is well-formed UTF-8 that QString::fromUtf8() decodes as it is: no
// overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut short.
bool isUtf8(const uchar *p, const uchar *end)
{
    while (p < end) {
        const uchar c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more = 0;
        uchar low = 0x80, high = 0xbf; // the range of the second byte
        // 0xc0 and 0xc1 could only start overlong forms of ASCII characters, so two-byte sequences
        // begin at 0xc2.
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            // After 0xe0 a second byte below 0xa0 would make an overlong form, and after 0xed one
            // above 0x9f would encode a surrogate.
            if (c == 0xe0)
                low = 0xa0;
            else if (c == 0xed)
                high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            // After 0xf0 a second byte below 0x90 would be overlong, and after 0xf4 one above 0x8f
            // would pass U+10FFFF.
            if (c == 0xf0)
                low = 0x90;
            else if (c == 0xf4)
                high = 0x8f;
        } else {
            return false;
        }
        // The length is tested first, so p[1] is read only when it exists. For a three-byte lead
        // with two bytes left, 2 <= 2 holds and the cut sequence is refused.
        if (end - p <= more || p[1] < low || p[1] > high)
            return false;
        for (int i = 2; i <= more; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
        }
        // Steps over the lead byte and those after it: e2 82 ac has more = 2 and moves p by 3.
        p += more + 1;
    }
    return true;
}

// QString::fromUtf8() drops a byte order mark that starts the text.
bool startsWithByteOrderMark(QByteArrayView text)
{
    return text.startsWith("\xef\xbb\xbf");
}

// A stored text as its QString would print: the bytes themselves when they decode as they
// are, otherwise what decoding and encoding them again gives (U+FFFD for what is not UTF-8).
void appendText(QByteArray &out, const std::optional<QByteArrayView> &text)
{
    if (!text)
        return;
    const auto *p = reinterpret_cast<const uchar *>(text->data());
    // A text that starts with a byte order mark is decoded even when it is valid UTF-8, since a
    // direct copy would keep the three bytes that decoding drops.
    if (!startsWithByteOrderMark(*text) && isUtf8(p, p + text->size()))
        out += *text;
    else
        out += QString::fromUtf8(*text).toUtf8();
}

// One compact JSON line written straight into a buffer, byte for byte as QJsonDocument's
// compact form writes the same object: keys in QJsonObject's order (sorted), strings escaped
// the same way, numbers formatted the same way.
class JsonLine
{
public:
    // Appends after whatever the buffer already holds, so the lines of many records can be
    // gathered in one buffer. Only a reference is kept: the buffer must outlive this object.
    explicit JsonLine(QByteArray &out)
        : m_out(out)
    {
        m_out += '{';
    }
    // Has to be the last call, after all keys; the newline is what separates one record from the
    // next.
    void finish() { m_out += "}\n"; }

    // A null column still gets its key, with the value null, so readers find the same keys in each
    // record.
    void text(const char *key, const std::optional<QString> &value)
    {
        if (value)
            string(key, *value);
        else
            null(key);
    }
    void string(const char *key, QStringView value)
    {
        // this-> is needed because the parameter hides the method of the same name.
        this->key(key);
        escaped(value);
    }
    /// A stored text, as its UTF-8 bytes read as QString::fromUtf8() reads them.
    void text(const char *key, const std::optional<QByteArrayView> &value)
    {
        this->key(key);
        if (value)
            escapedUtf8(*value);
        else
            m_out += "null";
    }
    // Copies the value unescaped, so it may hold only printable ASCII without quotes or
    // backslashes.
    void ascii(const char *key, QByteArrayView value)
    {
        this->key(key);
        m_out += '"';
        m_out += value;
        m_out += '"';
    }
    // Writes the same text as string() with uuidText() does, without building a QString on the
    // way.
    void uuid(const char *key, const std::optional<QUuid> &id)
    {
        this->key(key);
        if (!id) {
            m_out += "null";
            return;
        }
        m_out += '"';
        appendUuid(m_out, *id);
        m_out += '"';
    }
    void null(const char *key)
    {
        this->key(key);
        m_out += "null";
    }
    void integer(const char *key, qint64 value)
    {
        this->key(key);
        appendInteger(m_out, value);
    }
    // Writes 12.0 as 12 and 0.25 as 0.25. Infinity and NaN have no form in JSON and become null.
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
    /// The key, for a value the caller writes itself.
    QByteArray &rawValue(const char *key)
    {
        this->key(key);
        return m_out;
    }
    // A QJsonObject sorts its own keys, so only the keys of the outer object depend on the order
    // of calls.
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
        // The cast comes after the range test because converting a double outside the range is
        // undefined. Casting back shows whether a fraction was lost: 2.5 becomes 2, and 2.0 is not
        // 2.5, so the value is not whole.
        const qint64 n = qint64(value);
        if (double(n) != value)
            return false;
        *whole = n;
        return true;
    }
    // Writes the comma, the quoted key and the colon, so it has to run before each value. The key
    // is copied unescaped and may have up to 44 characters: the comma, two quotes and the colon
    // take the other 4 of the 48.
    void key(const char *key)
    {
        // In one piece: appending a character at a time costs as much as the key.
        char text[48];
        qsizetype n = 0;
        if (!m_first)
            text[n++] = ',';
        m_first = false;
        text[n++] = '"';
        const size_t length = std::strlen(key);
        Q_ASSERT(length + 4 <= sizeof text);
        std::memcpy(text + n, key, length);
        n += qsizetype(length);
        text[n++] = '"';
        text[n++] = ':';
        m_out.append(text, n);
    }
    // escaped() of QString::fromUtf8(text): UTF-8 that decodes as it is goes as it is, which
    // is what that round trip gives; anything else takes the round trip.
    void escapedUtf8(QByteArrayView text)
    {
        // Remembers where this value begins, so that it can be taken back if a later part turns
        // out not to be UTF-8.
        const qsizetype start = m_out.size();
        if (isPlainAscii(text)) {
            // The common case, in one piece.
            m_out.resize(start + text.size() + 2);
            char *p = m_out.data() + start;
            *p = '"';
            std::memcpy(p + 1, text.data(), size_t(text.size()));
            p[text.size() + 1] = '"';
            return;
        }
        // escaped() writes both quotes itself, so this test has to come before the opening quote
        // below.
        if (startsWithByteOrderMark(text)) {
            escaped(QString::fromUtf8(text));
            return;
        }
        m_out += '"';
        const auto *p = reinterpret_cast<const uchar *>(text.data());
        const auto *end = p + text.size();
        // Each turn copies a run of plain characters and then deals with what stopped it: one
        // ASCII character that needs an escape, or a run of bytes from 0x80 up.
        while (p < end) {
            const uchar *run = p;
            while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\')
                ++p;
            m_out.append(reinterpret_cast<const char *>(run), p - run);
            if (p == end)
                break;
            if (*p < 0x80) {
                escapeAscii(*p);
                ++p;
                continue;
            }
            const uchar *wide = p;
            // Every byte of a multi-byte character is 0x80 or higher, so a run gathered this way
            // never splits a well-formed one.
            while (p < end && *p >= 0x80)
                ++p;
            if (!isUtf8(wide, p)) {
                // Drops the opening quote and everything copied since, as escaped() writes the
                // whole value afresh. Without this the value would appear twice, the first time
                // cut off.
                m_out.truncate(start);
                escaped(QString::fromUtf8(text));
                return;
            }
            m_out.append(reinterpret_cast<const char *>(wide), p - wide);
        }
        m_out += '"';
    }
    void escapeAscii(char16_t u)
    {
        static const char hex[] = "0123456789abcdef";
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
    }
    // The UTF-16 counterpart of escapedUtf8(), working in the same turns of plain run, single
    // escape and wide run.
    void escaped(QStringView text)
    {
        m_out += '"';
        const char16_t *p = text.utf16();
        const char16_t *end = p + text.size();
        while (p < end) {
            const char16_t *run = p;
            while (p < end && *p >= 0x20 && *p < 0x80 && *p != u'"' && *p != u'\\')
                ++p;
            // Narrowing to char loses nothing, as the run holds only values from 0x20 to 0x7f.
            for (const char16_t *c = run; c < p; ++c)
                m_out += char(*c);
            if (p == end)
                break;
            const char16_t u = *p;
            if (u < 0x20 || u == u'"' || u == u'\\') {
                escapeAscii(u);
                ++p;
                continue;
            }
            // Everything else up to the next plain ASCII character as UTF-8.
            const char16_t *wide = p;
            // The character at p is at least 0x80 here, since the lower ones were handled above,
            // so the run is never empty and the outer loop moves on.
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
            // The two halves of a pair must be encoded together: d83d de00 is U+1F600 and becomes
            // four bytes. The extra ++i skips the second half. The bound is tested before run[i +
            // 1] is read.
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

    // True for bytes that JSON takes unchanged between quotes. An empty text passes too and comes
    // out as two quotes.
    static bool isPlainAscii(QByteArrayView text)
    {
        for (const char c : text) {
            const auto u = uchar(c);
            if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\')
                return false;
        }
        return true;
    }

    QByteArray &m_out;
    // True until the first key is written; key() puts a comma before each later one.
    bool m_first = true;
};

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces);
}

} // namespace

// Gives null for a record whose traffic is 0 or less, which the JSON shows as a null direction.
// The names are string literals, so the caller frees nothing.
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

// Appends one line and leaves earlier content of the buffer alone. A new key must go in at its
// sorted place, as replyTo stands before requestpath because p sorts before q, and into the row
// version below as well.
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
    if (const std::optional<SessionMark> session = SessionMark::fromStoreText(record.session()))
        line.object("session", session->toJson());
    else
        line.null("session");
    line.text("tcporudp", record.tcporudp());
    // Converted to UTC, with milliseconds, so the printed time does not depend on the time zone of
    // the machine.
    if (record.timestamp())
        line.string("timestamp", record.timestamp()->toUTC().toString(Qt::ISODateWithMs));
    else
        line.null("timestamp");
    // Options that are all at their defaults are written as null rather than spelt out.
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

namespace {

// trafficDirection() of a row: received when toip is "you" in any case (isReceivedAddress),
// failed when it carries an error.
bool isReceivedText(const std::optional<QByteArrayView> &toip)
{
    // The length test also guards the loop, which reads three bytes without further checks.
    if (!toip || toip->size() != 3)
        return false;
    const char *you = kReceivedAddress;
    for (int i = 0; i < 3; ++i) {
        // Only ASCII capitals are lowered, which is enough for this word: You and YOU both match.
        char c = (*toip)[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != you[i])
            return false;
    }
    return true;
}

// The row's counterpart of recordDirectionName(). Received is tested before the error, so a
// received row that carries an error text is still "received"; an empty error text counts as none.
const char *rowDirectionName(const TrafficRow &row)
{
    if (row.traffic() <= 0)
        return nullptr;
    if (isReceivedText(row.toip()))
        return "received";
    const std::optional<QByteArrayView> error = row.errorstring();
    return error && !error->isEmpty() ? "failed" : "sent";
}

} // namespace

// Writes the same keys in the same order as the PacketEntity version, but hands the text columns
// over as bytes, so plain values are copied without a QString.
void appendRecordJson(QByteArray &out, const TrafficRow &row)
{
    // The columns holding JSON of their own are parsed only when they hold something.
    JsonLine line(out);
    line.text("asciistring", row.asciistring());
    const std::optional<DeliveryDetails> delivery =
        row.delivery() ? DeliveryDetails::fromStoreText(TrafficRow::decoded(row.delivery())) : std::nullopt;
    if (delivery)
        line.object("delivery", delivery->toJson());
    else
        line.null("delivery");
    // ascii() does not escape, and the three fixed direction words need no escaping.
    if (const char *direction = rowDirectionName(row))
        line.ascii("direction", direction);
    else
        line.null("direction");
    line.text("errorstring", row.errorstring());
    line.text("fromip", row.fromip());
    line.integer("fromport", row.fromport());
    line.text("hexstring", row.hexstring());
    line.uuid("id", row.id());
    line.text("name", row.name());
    line.integer("port", row.port());
    line.uuid("replyTo", row.replyTo());
    line.text("requestpath", row.requestpath());
    if (const std::optional<double> rtt = row.rttMs())
        line.number("rttMs", *rtt);
    else
        line.null("rttMs");
    const std::optional<SessionMark> session =
        row.session() ? SessionMark::fromStoreText(TrafficRow::decoded(row.session())) : std::nullopt;
    if (session)
        line.object("session", session->toJson());
    else
        line.null("session");
    line.text("tcporudp", row.tcporudp());
    if (const std::optional<qint64> ms = row.timestampMs()) {
        // rawValue() has written only the key and the colon, so both quotes must be added here
        // around the time.
        QByteArray &text = line.rawValue("timestamp");
        text += '"';
        appendUtcIsoTime(text, *ms);
        text += '"';
    } else {
        line.null("timestamp");
    }
    // A null column stands for default options, which the test below writes as null.
    const TlsOptions options = row.tls() ? TlsOptions::fromStoreText(TrafficRow::decoded(row.tls())) : TlsOptions();
    if (options.isDefault())
        line.null("tls");
    else
        line.object("tls", options.toJson());
    const std::optional<TlsDetails> details =
        row.tlsDetails() ? TlsDetails::fromStoreText(TrafficRow::decoded(row.tlsDetails())) : std::nullopt;
    if (details)
        line.object("tlsDetails", details->toJson());
    else
        line.null("tlsDetails");
    line.text("toip", row.toip());
    line.integer("traffic", row.traffic());
    line.finish();
}

// Gives the lines of formatTrafficPlain() for a row, appended to out. The order of the blocks
// follows that function and has to stay in step with it.
void appendTrafficPlain(QByteArray &out, const TrafficRow &row, std::optional<RenderMode> mode)
{
    if (!row.name()) {
        // Read as an empty packet stamped now, which formatTrafficPlain() knows.
        PacketEntity record;
        row.read(record);
        out += formatTrafficPlain(record, mode).toUtf8();
        return;
    }
    const std::optional<QByteArrayView> toip = row.toip();
    // A received row names its sender, with fromip and fromport; any other names its destination,
    // with toip and port.
    if (isReceivedText(toip)) {
        out += "From ";
        appendText(out, row.fromip());
        out += ':';
        appendInteger(out, row.fromport());
    } else {
        out += "To ";
        appendText(out, toip);
        out += ':';
        appendInteger(out, row.port());
    }
    out += '\n';
    // A named row without a timestamp shows the present time, as formatTrafficPlain() does.
    if (const std::optional<qint64> ms = row.timestampMs())
        appendTimeLine(out, *ms);
    else
        out += timeLine(QDateTime::currentDateTime()).toUtf8();
    out += '\n';
    // The line is added whenever the row has a value, with the wording left to replyLine(), which
    // both plain forms use.
    if (const std::optional<double> rtt = row.rttMs()) {
        out += replyLine(rtt).toUtf8();
        out += '\n';
    }
    if (const std::optional<QUuid> id = row.id()) {
        out += "id ";
        appendUuid(out, *id);
        out += '\n';
    }
    // An empty error text is treated like a null one, so it leaves no blank line.
    if (const std::optional<QByteArrayView> error = row.errorstring(); error && !error->isEmpty()) {
        appendText(out, error);
        out += '\n';
    }
    auto line = [&out](const QString &text) {
        out += text.toUtf8();
        out += '\n';
    };
    if (row.delivery()) {
        if (const std::optional<DeliveryDetails> delivery =
                DeliveryDetails::fromStoreText(TrafficRow::decoded(row.delivery())))
            line(delivery->line());
    }
    if (row.session()) {
        if (const std::optional<SessionMark> session = SessionMark::fromStoreText(TrafficRow::decoded(row.session())))
            line(session->line());
    }
    // recordTlsLines() of the row.
    if (row.tls()) {
        const TlsOptions options = TlsOptions::fromStoreText(TrafficRow::decoded(row.tls()));
        // The trust line needs both options that differ from the defaults and a method whose
        // stream is secure; for other methods the stored options are not shown.
        if (!options.isDefault()
            && methodWords(TrafficRow::decoded(row.tcporudp()).value_or(QString())).streamIsSecure())
            line(options.trustLine());
    }
    // Details may take several lines, and they are added whether or not the trust line was.
    if (row.tlsDetails()) {
        if (const std::optional<TlsDetails> details = TlsDetails::fromStoreText(TrafficRow::decoded(row.tlsDetails()))) {
            for (const QString &text : details->lines())
                line(text);
        }
    }
    // Without a mode the text ends with the lines above, and no newline is added for a payload.
    if (!mode)
        return;
    switch (*mode) {
    // The ASCII and hex payloads are stored as columns of their own, so these modes copy them; a
    // null column leaves an empty line.
    case RenderMode::Ascii:
        appendText(out, row.asciistring());
        break;
    case RenderMode::Hex:
        appendText(out, row.hexstring());
        break;
    // Raw has no column of its own: payloadText() makes it from the hex column.
    case RenderMode::Raw:
        out += payloadText(QString(), TrafficRow::decoded(row.hexstring()).value_or(QString()), *mode).toUtf8();
        break;
    }
    out += '\n';
}

// For a caller that wants a single record on its own; appendRecordJson() spares the extra buffer
// when many are written. The result ends with a newline.
QByteArray formatRecordJson(const PacketEntity &record)
{
    QByteArray out;
    appendRecordJson(out, record);
    return out;
}
