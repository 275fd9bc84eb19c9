#include "store/trafficsearchrules.h"

#include "packet/payload.h"
#include "store/sqlitesupport.h"

#include <array>

#include <QSet>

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
constexpr qsizetype kPhraseCharacters = 32;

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

// The kinds (trafficKind()) whose records the filter keeps.
QList<int> filterKinds(const TrafficFilter &filter)
{
    QList<int> kinds;
    for (const int direction : {int(TrafficFilter::Sent), int(TrafficFilter::Received), int(TrafficFilter::Failed)}) {
        if (filter.directions != 0 && !(filter.directions & direction))
            continue;
        for (int methods = 0; methods <= TrafficFilter::AllMethods; ++methods) {
            if (filter.methods == 0 || (filter.methods & methods))
                kinds.append(trafficKind(direction, methods));
        }
    }
    return kinds;
}

// The kinds the filter keeps that some traffic record has (through the direction and
// method index, a lookup each): the index has terms for those alone, and each kind a text
// is looked for in costs a lookup of each of its terms. Nothing when they cannot be read.
std::optional<QList<int>> presentKinds(sqlite3 *db, const TrafficFilter &filter)
{
    Statement probe;
    const QByteArray sql = "SELECT EXISTS (SELECT 1 FROM PacketEntity INDEXED BY PacketEntity_traffic_kind WHERE traffic > 0"
                           " AND "
        + TrafficSearchSql::direction() + " = ?1 AND " + TrafficSearchSql::methods() + " = ?2)";
    if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &probe.stmt, nullptr) != SQLITE_OK)
        return std::nullopt;
    QList<int> kinds;
    for (const int kind : filterKinds(filter)) {
        sqlite3_bind_int(probe, 1, kind / 8 == 0 ? 1 : kind / 8 == 1 ? 2 : 4);
        sqlite3_bind_int(probe, 2, kind % 8);
        if (sqlite3_step(probe) != SQLITE_ROW)
            return std::nullopt;
        if (sqlite3_column_int(probe, 0))
            kinds.append(kind);
        sqlite3_reset(probe);
    }
    return kinds;
}

// The first text after every text that begins with `prefix` (its last character the next
// one up), as UTF-8; nothing when there is none above it.
std::optional<QByteArray> followingPrefix(const QString &prefix)
{
    QList<uint> characters = prefix.toUcs4();
    if (characters.isEmpty() || characters.last() >= 0x10FFFF)
        return std::nullopt;
    uint &last = characters.last();
    last = last + 1 >= 0xD800 && last + 1 < 0xE000 ? 0xE000 : last + 1;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(characters.constData()), characters.size()).toUtf8();
}

// Most terms a short text's query may join: an OR of many terms costs FTS5 a step over each
// one for every row it gives.
constexpr int kShortTextTerms = 256;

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

QString searchAlphabet(int kind, QStringView text)
{
    QString written(text.size(), Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(written.data());
    const char16_t base = char16_t(0xE000 + 128 * kind);
    for (const QChar c : text) {
        char16_t unit = c.unicode();
        if (unit < 0x80)
            unit = char16_t(base + (unit >= u'A' && unit <= u'Z' ? unit + 32 : unit));
        *out++ = unit;
    }
    return written;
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
    return "(8 * (" + direction() + " / 2) + " + methods() + ')';
}

QByteArray indexedRow()
{
    const QByteArray k = kind();
    return "pk, wirelark_search_text(" + k + ", asciistring), wirelark_search_bytes(" + k
        + ", hexstring, asciistring), wirelark_search_text(" + k + ", " + address() + ')';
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

std::optional<QByteArray> indexQuery(sqlite3 *db, const TrafficFilter &filter)
{
    if (filter.text.isEmpty())
        return std::nullopt;
    // The texts looked for: the text itself, and a HEX text as the ASCII text of its bytes,
    // as the index holds a payload whose bytes its ASCII text does not show.
    QList<QString> texts{filter.text};
    if (const auto hex = searchedHex(filter.text)) {
        const QString escaped = bytesToAscii(hexToData(*hex));
        if (asciiFolded(escaped) != asciiFolded(filter.text))
            texts.append(escaped);
    }
    const std::optional<QList<int>> kinds = presentKinds(db, filter);
    if (!kinds)
        return std::nullopt;
    QByteArray query;
    auto either = [&query](const QByteArray &part) { query += (query.isEmpty() ? "" : " OR ") + part; };
    // A text of one or two characters: the trigrams that begin with it, from the vocabulary,
    // while they hold few entries.
    Statement terms;
    qint64 entries = 0;
    int termCount = 0;
    for (const QString &text : std::as_const(texts)) {
        const bool isShort = !indexable(text);
        QSet<QString> seen;
        for (const int kind : *kinds) {
            const QString written = searchAlphabet(kind, text);
            if (seen.contains(written))
                continue; // no ASCII in it: the same for every kind
            seen.insert(written);
            if (!isShort) {
                either(ftsPhrase(written));
                continue;
            }
            if (!terms.stmt
                && sqlite3_prepare_v2(db, "SELECT term, doc FROM TrafficSearchTerms WHERE term >= ?1 AND term < ?2",
                                      -1, &terms.stmt, nullptr)
                    != SQLITE_OK)
                return std::nullopt;
            const QByteArray low = written.toUtf8();
            const std::optional<QByteArray> high = followingPrefix(written);
            sqlite3_bind_text(terms, 1, low.constData(), int(low.size()), SQLITE_TRANSIENT);
            if (high)
                sqlite3_bind_text(terms, 2, high->constData(), int(high->size()), SQLITE_TRANSIENT);
            else
                sqlite3_bind_text(terms, 2, "\xf4\x90", 2, SQLITE_STATIC); // above every character
            int rc;
            while ((rc = sqlite3_step(terms)) == SQLITE_ROW) {
                entries += sqlite3_column_int64(terms, 1);
                if (entries > kShortTextEntries || ++termCount > kShortTextTerms)
                    return std::nullopt;
                const char *term = reinterpret_cast<const char *>(sqlite3_column_text(terms, 0));
                either(ftsPhrase(QString::fromUtf8(term, sqlite3_column_bytes(terms, 0))));
            }
            sqlite3_reset(terms);
            if (rc != SQLITE_DONE)
                return std::nullopt;
        }
    }
    // No term at all: a phrase no row holds (three end marks; a text ends with two).
    return query.isEmpty() ? ftsPhrase(QString(3, QChar(kSearchTextEnd))) : query;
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

void bind(sqlite3_stmt *stmt, const TrafficFilter &filter, const std::optional<QByteArray> &match)
{
    auto bindText = [stmt](const char *name, const QByteArray &utf8) {
        if (const int index = sqlite3_bind_parameter_index(stmt, name))
            sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    };
    bindText(":like", likePattern(filter.text));
    bindText(":folded", asciiFolded(filter.text).toUtf8());
    if (const auto hex = searchedHex(filter.text))
        bindText(":hex", hex->toUtf8());
    if (match)
        bindText(":match", *match);
}

} // namespace TrafficSearchSql
