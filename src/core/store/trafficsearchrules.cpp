#include "store/trafficsearchrules.h"

#include "packet/payload.h"
#include "store/sqlitesupport.h"

#include <array>

#include <sqlite3.h>

using namespace StoreSqlite;

static_assert(TrafficFilter::Tcp == 1 << int(PacketMethod::TCP) && TrafficFilter::Udp == 1 << int(PacketMethod::UDP)
                  && TrafficFilter::Ssl == 1 << int(PacketMethod::SSL),
              "a Method bit is 1 << its PacketMethod");

namespace {

// The rule table of the search. Each rule is written here once, as SQL over a row of
// PacketEntity and as C++ over a record in memory, side by side; predicate() and
// matchesTraffic() read nothing else. Case is folded for ASCII letters alone on both sides:
// SQLite's lower() and LIKE fold no more without ICU, and asciiFolded() folds the same.
// The file's index PacketEntity_traffic_kind is built on the direction's and the methods'
// SQL, and SQLite uses an index on expressions only for a query that spells them the same
// way: their text must stay as it is, or files already written lose the index.

// A record's direction: the first case that holds.
struct DirectionRule {
    TrafficFilter::Direction direction;
    QByteArray sql; ///< the case's condition; empty for the last case, which always holds
    bool (*holds)(const std::optional<QString> &toip, const std::optional<QString> &errorstring);
};

const std::array<DirectionRule, 3> &directionRules()
{
    static const std::array<DirectionRule, 3> rules{{
        {TrafficFilter::Received, "lower(toip) = '" + QByteArray(kReceivedAddress) + '\'',
         [](const std::optional<QString> &toip, const std::optional<QString> &) {
             return isReceivedAddress(toip.value_or(QString()));
         }},
        {TrafficFilter::Failed, "coalesce(errorstring, '') <> ''",
         [](const std::optional<QString> &, const std::optional<QString> &errorstring) {
             return !errorstring.value_or(QString()).isEmpty();
         }},
        {TrafficFilter::Sent, {}, [](const std::optional<QString> &, const std::optional<QString> &) { return true; }},
    }};
    return rules;
}

// A record's methods: a bit for each method word (methodWord()) its method text holds.
QByteArray methodHeldSql(PacketMethod method)
{
    return "(instr(lower(coalesce(tcporudp, '')), '" + QByteArray(methodWord(method)) + "') > 0)";
}

bool methodHeld(const std::optional<QString> &tcporudp, PacketMethod method)
{
    return methodWords(tcporudp.value_or(QString())).has(method);
}

// An endpoint as a row shows it and the search reads it: "host:port".
QByteArray endpointSql(const char *host, const char *port)
{
    return QByteArray("(coalesce(") + host + ", '') || ':' || " + port + ')';
}

QString endpoint(const std::optional<QString> &host, qint32 port)
{
    return host.value_or(QString()) + u':' + QString::number(port);
}

// The texts that hold a searched text anywhere, ASCII letters in either case.
struct TextRule {
    QByteArray sql;
    QString (*text)(const PacketEntity &record);
};

const std::array<TextRule, 3> &textRules()
{
    static const std::array<TextRule, 3> rules{{
        {"asciistring", [](const PacketEntity &r) { return r.asciistring().value_or(QString()); }},
        {endpointSql("fromip", "fromport"), [](const PacketEntity &r) { return endpoint(r.fromip(), r.fromport()); }},
        {endpointSql("toip", "port"), [](const PacketEntity &r) { return endpoint(r.toip(), r.port()); }},
    }};
    return rules;
}

// The payload's HEX text holds a searched HEX text (searchedHex) on byte boundaries: both
// canonical, so a byte is a pair of digits between spaces.
const char kHexHeldSql[] = "instr(' ' || wirelark_indexed_hex(hexstring) || ' ', ' ' || :hex || ' ') > 0";

bool hexHeld(const PacketEntity &record, const QString &hex)
{
    return (u' ' + indexedHex(record.hexstring()) + u' ').contains(u' ' + hex + u' ');
}

QByteArray inList(int chosen, int all, bool anyBit)
{
    QByteArray list;
    // Directions are single bits; method values are any combination of the three words,
    // and a value is in when it has one chosen word.
    for (int value = anyBit ? 1 : 0; value <= all; ++value) {
        const bool in = anyBit ? (value & chosen) != 0 : (value == 1 || value == 2 || value == 4) && (value & chosen);
        if (!in)
            continue;
        if (!list.isEmpty())
            list += ", ";
        list += QByteArray::number(value);
    }
    return list;
}

// The index's phrase for a text: its first kPhraseCharacters characters at most. Every record
// holding the text holds them, so the candidates stay a superset of the matches, and a long
// text costs the index no more than a lookup of that many trigrams.
constexpr qsizetype kPhraseCharacters = 64;

QByteArray ftsPhrase(const QString &text)
{
    const QList<uint> characters = text.toUcs4();
    QString quoted = characters.size() <= kPhraseCharacters
        ? text
        : QString::fromUcs4(reinterpret_cast<const char32_t *>(characters.constData()), kPhraseCharacters);
    quoted.replace(u'"', QStringLiteral("\"\""));
    return '"' + quoted.toUtf8() + '"';
}

// The LIKE pattern of a searched text: the text anywhere, its wildcards and escape character
// taken as they are.
QByteArray likePattern(const QString &text)
{
    QString pattern = text;
    pattern.replace(u'\\', QStringLiteral("\\\\")).replace(u'%', QStringLiteral("\\%")).replace(u'_', QStringLiteral("\\_"));
    return (u'%' + pattern + u'%').toUtf8();
}

// SQLite refuses a LIKE pattern longer than SQLITE_LIMIT_LIKE_PATTERN_LENGTH ("pattern too
// complex"; 50,000 bytes unless built otherwise). A text whose pattern is longer than this,
// well below any limit a build sets in practice, is looked for with instr() instead.
constexpr qsizetype kLikePatternBytes = 10000;

bool searchedByLike(const QString &text)
{
    return likePattern(text).size() <= kLikePatternBytes;
}

// The trigram tokenizer finds nothing for a phrase of fewer than three characters.
bool indexable(const QString &text)
{
    return text.toUcs4().size() >= 3;
}

} // namespace

int trafficDirectionFromName(QStringView name)
{
    if (name == u"sent")
        return TrafficFilter::Sent;
    if (name == u"received")
        return TrafficFilter::Received;
    if (name == u"failed")
        return TrafficFilter::Failed;
    return 0;
}

int trafficMethodFromName(QStringView name)
{
    for (PacketMethod method : allPacketMethods) {
        if (name == QLatin1StringView(methodWord(method)))
            return 1 << int(method);
    }
    return 0;
}

TrafficFilter::Direction trafficDirection(const std::optional<QString> &toip, const std::optional<QString> &errorstring)
{
    for (const DirectionRule &rule : directionRules()) {
        if (rule.holds(toip, errorstring))
            return rule.direction;
    }
    return TrafficFilter::Sent; // not reached: the last case always holds
}

int trafficMethods(const std::optional<QString> &tcporudp)
{
    int bits = 0;
    for (PacketMethod method : allPacketMethods) {
        if (methodHeld(tcporudp, method))
            bits |= 1 << int(method);
    }
    return bits;
}

std::optional<QString> searchedHex(QStringView text)
{
    QString digits;
    digits.reserve(text.size());
    for (QChar c : text) {
        if (c == u' ')
            continue;
        if (!isHexDigit(c))
            return std::nullopt;
        digits += c;
    }
    if (digits.isEmpty() || digits.size() % 2 != 0)
        return std::nullopt;
    QString hex;
    hex.reserve(digits.size() / 2 * 3);
    for (qsizetype i = 0; i < digits.size(); i += 2) {
        if (i > 0)
            hex += u' ';
        hex += digits[i];
        hex += digits[i + 1];
    }
    return asciiFolded(hex);
}

QString indexedHex(const std::optional<QString> &hexstring)
{
    if (!hexstring || hexstring->isEmpty())
        return {};
    return bytesToHex(hexToData(*hexstring));
}

QString indexedAddress(const PacketEntity &record)
{
    return textRules()[1].text(record) + u' ' + textRules()[2].text(record);
}

QString indexedText(QStringView text)
{
    return asciiFolded(text);
}

QString indexedHexDigits(const std::optional<QString> &hexstring)
{
    return indexedHex(hexstring).remove(u' ');
}

QString indexedKind(const PacketEntity &record)
{
    return u'k' + QString::number(int(trafficDirection(record.toip(), record.errorstring())))
        + QString::number(trafficMethods(record.tcporudp()));
}

bool matchesTraffic(const TrafficFilter &filter, const PacketEntity &record)
{
    if (record.traffic() <= 0)
        return false;
    if (filter.directions != 0 && !(filter.directions & trafficDirection(record.toip(), record.errorstring())))
        return false;
    if (filter.methods != 0 && !(filter.methods & trafficMethods(record.tcporudp())))
        return false;
    if (filter.text.isEmpty())
        return true;
    const QString text = asciiFolded(filter.text);
    for (const TextRule &rule : textRules()) {
        if (asciiFolded(rule.text(record)).contains(text))
            return true;
    }
    const std::optional<QString> hex = searchedHex(filter.text);
    return hex && hexHeld(record, *hex);
}

namespace TrafficSearchSql {

QByteArray direction()
{
    static const QByteArray sql = [] {
        QByteArray cases = "(CASE";
        for (const DirectionRule &rule : directionRules()) {
            const QByteArray bit = QByteArray::number(int(rule.direction));
            cases += rule.sql.isEmpty() ? " ELSE " + bit : " WHEN " + rule.sql + " THEN " + bit;
        }
        return cases + " END)";
    }();
    return sql;
}

QByteArray methods()
{
    static const QByteArray sql = [] {
        QByteArray sum = "(";
        for (PacketMethod method : allPacketMethods) {
            const int bit = 1 << int(method);
            if (bit != 1)
                sum += " + " + QByteArray::number(bit) + " * ";
            sum += methodHeldSql(method);
        }
        return sum + ')';
    }();
    return sql;
}

QByteArray address()
{
    return textRules()[1].sql + " || ' ' || " + textRules()[2].sql;
}

QByteArray kind()
{
    return "('k' || " + direction() + " || " + methods() + ')';
}

QByteArray kindCondition(const TrafficFilter &filter)
{
    const int directions = filter.directions ? filter.directions : int(TrafficFilter::AllDirections);
    QByteArray sql = direction() + " IN (" + inList(directions, 4, false) + ")";
    if (filter.methods != 0)
        sql += " AND " + methods() + " IN (" + inList(filter.methods, 7, true) + ")";
    else
        sql += " AND " + methods() + " IN (0, 1, 2, 3, 4, 5, 6, 7)";
    return sql;
}

QByteArray predicate(const TrafficFilter &filter)
{
    QByteArray sql = "e.traffic > 0";
    if (filter.directions != 0 || filter.methods != 0)
        sql += " AND " + kindCondition(filter);
    if (!filter.text.isEmpty()) {
        // LIKE folds ASCII letters alone, as asciiFolded() does, and tests a row faster than
        // lower() and instr(), which copy the text first; lower() folds ASCII letters alone
        // too, and instr() takes a text of any length.
        const bool byLike = searchedByLike(filter.text);
        sql += " AND (";
        for (const TextRule &rule : textRules()) {
            if (&rule != &textRules().front())
                sql += " OR ";
            sql += byLike ? rule.sql + " LIKE :like ESCAPE '\\'" : "instr(lower(" + rule.sql + "), :folded) > 0";
        }
        if (searchedHex(filter.text))
            sql += QByteArray(" OR ") + kHexHeldSql;
        sql += ')';
    }
    return sql;
}

std::optional<QByteArray> indexQuery(const TrafficFilter &filter)
{
    if (!indexable(filter.text))
        return std::nullopt;
    QByteArray query = "{ascii hex address} : (" + ftsPhrase(indexedText(filter.text));
    if (const auto hex = searchedHex(filter.text)) {
        // The index holds the digits alone: a record with these bytes holds these digits.
        const QString digits = QString(*hex).remove(u' ');
        if (!indexable(digits))
            return std::nullopt;
        query += " OR " + ftsPhrase(digits);
    }
    query += ')';
    if (filter.directions != 0 || filter.methods != 0) {
        // The kind words the filter keeps, as kindCondition() keeps them.
        const int directions = filter.directions ? filter.directions : int(TrafficFilter::AllDirections);
        QByteArray words;
        for (const QByteArray &direction : inList(directions, 4, false).split(',')) {
            const QByteArray methodValues = filter.methods != 0 ? inList(filter.methods, 7, true) : "0, 1, 2, 3, 4, 5, 6, 7";
            for (const QByteArray &method : methodValues.split(','))
                words += (words.isEmpty() ? "\"k" : " OR \"k") + direction.trimmed() + method.trimmed() + '"';
        }
        query += " AND kind : (" + words + ')';
    }
    return query;
}

QByteArray indexedCandidates()
{
    return "SELECT rowid AS k FROM TrafficSearch(:match) UNION ALL SELECT pk FROM PacketEntity"
           " WHERE pk > (SELECT indexedTo FROM TrafficSearchProgress) AND traffic > 0";
}

void bindInt(sqlite3_stmt *stmt, const char *name, qint64 value)
{
    if (const int index = sqlite3_bind_parameter_index(stmt, name))
        sqlite3_bind_int64(stmt, index, value);
}

void bind(sqlite3_stmt *stmt, const TrafficFilter &filter)
{
    auto bindText = [stmt](const char *name, const QByteArray &utf8) {
        if (const int index = sqlite3_bind_parameter_index(stmt, name))
            sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    };
    bindText(":like", likePattern(filter.text));
    bindText(":folded", asciiFolded(filter.text).toUtf8());
    if (const auto hex = searchedHex(filter.text))
        bindText(":hex", hex->toUtf8());
    if (const auto match = indexQuery(filter))
        bindText(":match", *match);
}

} // namespace TrafficSearchSql
