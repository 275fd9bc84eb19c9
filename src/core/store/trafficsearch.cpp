/*
 * Decides which traffic records match a filter, both as C++ over a record in memory and as SQL
 * over stored rows, and counts the matches on a read-only snapshot. matchesTraffic() and
 * predicate() state the same rules twice, so a change to one needs the same change in the other.
 * indexQuery() and indexedCandidates() only narrow the rows; predicate() still decides on each.
 * Statements carry named parameters that bind() fills from the same filter.
 */
#include "store/trafficsearch.h"

#include "packet/payload.h"
#include "store/sqlitesupport.h"
#include "store/storeschema.h"
#include "store/trafficsearchsql.h"

#include <QFile>

#include <sqlite3.h>

using namespace StoreSqlite;

namespace {

constexpr char kDirectionSql[] = WIRELARK_DIRECTION_SQL;
constexpr char kMethodSql[] = WIRELARK_METHOD_SQL;

// Lists the values an SQL IN takes for the `chosen` bits. inList(5, 4, false) gives "1, 4", while
// inList(2, 7, true) gives "2, 3, 6, 7", each value with bit 2 set. No chosen bit gives an empty
// list.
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

// Quoting makes the whole text one FTS5 phrase, so a word like OR in it is not read as an
// operator. A quote inside is doubled: a"b becomes "a""b".
QByteArray ftsPhrase(const QString &text)
{
    QString quoted = text;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return '"' + quoted.toUtf8() + '"';
}

// The trigram tokenizer finds nothing for a phrase of fewer than three characters.
bool indexable(const QString &text)
{
    // Counted in code points, since a character outside the BMP takes two QChars but is one
    // character to the tokenizer.
    return text.toUcs4().size() >= 3;
}

} // namespace

// The match is case-sensitive. An unknown name gives 0, which in a filter means no restriction.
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
    if (name == u"tcp")
        return TrafficFilter::Tcp;
    if (name == u"udp")
        return TrafficFilter::Udp;
    if (name == u"ssl")
        return TrafficFilter::Ssl;
    return 0;
}

// The received address is tested first, so a received record with an error text still counts as
// Received, not Failed.
TrafficFilter::Direction trafficDirection(const std::optional<QString> &toip, const std::optional<QString> &errorstring)
{
    if (isReceivedAddress(toip.value_or(QString())))
        return TrafficFilter::Received;
    return errorstring.value_or(QString()).isEmpty() ? TrafficFilter::Sent : TrafficFilter::Failed;
}

// The bits are independent: a text holding two of the words gets both bits, and one holding none
// gets 0.
int trafficMethods(const std::optional<QString> &tcporudp)
{
    const MethodWords words = methodWords(tcporudp.value_or(QString()));
    return (words.tcp ? TrafficFilter::Tcp : 0) | (words.udp ? TrafficFilter::Udp : 0)
        | (words.ssl ? TrafficFilter::Ssl : 0);
}

// QString::toLower() would also fold letters such as É, which SQLite's LIKE leaves alone by
// default, and the two sides would then disagree.
QString asciiFolded(QStringView text)
{
    QString folded = text.toString();
    for (QChar &c : folded) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    return folded;
}

// Spaces are dropped wherever they stand and the digits paired anew: "0A1b" and "0 A1 b" both give
// "0a 1b". Any other character, an odd number of digits or no digit at all means the text is not
// searched as HEX.
std::optional<QString> searchedHex(QStringView text)
{
    QString digits;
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
        hex += digits.mid(i, 2);
    }
    return asciiFolded(hex);
}

// Going through the bytes drops the stored text's own spelling, because the result is compared as
// text with what searchedHex() gives.
QString indexedHex(const std::optional<QString> &hexstring)
{
    if (!hexstring || hexstring->isEmpty())
        return {};
    return bytesToHex(hexToData(*hexstring));
}

static QString endpoint(const std::optional<QString> &host, qint32 port)
{
    return host.value_or(QString()) + u':' + QString::number(port);
}

// Gives "host:port host:port", sender first. matchesTraffic() tests the two endpoints separately,
// so a text spanning the space between them does not match there.
QString indexedAddress(const PacketEntity &record)
{
    return endpoint(record.fromip(), record.fromport()) + u' ' + endpoint(record.toip(), record.port());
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
    if (asciiFolded(record.asciistring().value_or(QString())).contains(text)
        || asciiFolded(endpoint(record.fromip(), record.fromport())).contains(text)
        || asciiFolded(endpoint(record.toip(), record.port())).contains(text))
        return true;
    const std::optional<QString> hex = searchedHex(filter.text);
    // The padding lets the first and last bytes match too: " 2c " is found in " 0a 1b 2c ".
    return hex && (u' ' + indexedHex(record.hexstring()) + u' ').contains(u' ' + *hex + u' ');
}

namespace TrafficSearchSql {

// Both expressions are written even when one is unrestricted, which then lists its full range.
// With no direction and methods 2, the methods part is IN (2, 3, 6, 7).
QByteArray kindCondition(const TrafficFilter &filter)
{
    const int directions = filter.directions ? filter.directions : int(TrafficFilter::AllDirections);
    QByteArray sql = QByteArray(kDirectionSql) + " IN (" + inList(directions, 4, false) + ")";
    if (filter.methods != 0)
        sql += QByteArray(" AND ") + kMethodSql + " IN (" + inList(filter.methods, 7, true) + ")";
    else
        sql += QByteArray(" AND ") + kMethodSql + " IN (0, 1, 2, 3, 4, 5, 6, 7)";
    return sql;
}

// The row must come from PacketEntity under the alias `e`. The searched text enters only through
// :like and :hex, so bind() must run before the statement is stepped.
QByteArray predicate(const TrafficFilter &filter)
{
    QByteArray sql = "e.traffic > 0";
    if (filter.directions != 0 || filter.methods != 0)
        sql += " AND " + kindCondition(filter);
    if (!filter.text.isEmpty()) {
        // LIKE folds ASCII letters alone, as asciiFolded() does, and tests a row faster than
        // lower() and instr(), which copy the text first.
        sql += " AND (asciistring LIKE :like ESCAPE '\\'"
               " OR (coalesce(fromip, '') || ':' || fromport) LIKE :like ESCAPE '\\'"
               " OR (coalesce(toip, '') || ':' || port) LIKE :like ESCAPE '\\'";
        if (searchedHex(filter.text))
            sql += " OR instr(' ' || wirelark_indexed_hex(hexstring) || ' ', ' ' || :hex || ' ') > 0";
        sql += ')';
    }
    return sql;
}

std::optional<QByteArray> indexQuery(const TrafficFilter &filter)
{
    if (!indexable(filter.text))
        return std::nullopt;
    QByteArray query = ftsPhrase(filter.text);
    // A HEX text is looked for in both spellings: 0a1b gives "0a1b" OR "0a 1b". If the HEX
    // spelling is too short, as "0 a" becoming "0a", the index is given up altogether, since
    // asking for the text alone could miss payload matches.
    if (const auto hex = searchedHex(filter.text)) {
        if (!indexable(*hex))
            return std::nullopt;
        query += " OR " + ftsPhrase(*hex);
    }
    return query;
}

QByteArray indexedCandidates()
{
    // The second half adds saved records the index has not reached yet. UNION ALL removes no
    // duplicates, so a key given by both halves would be counted twice.
    return "SELECT rowid AS k FROM TrafficSearch(:match) UNION ALL SELECT pk FROM PacketEntity"
           " WHERE pk > (SELECT indexedTo FROM TrafficSearchProgress) AND traffic > 0";
}

void bindInt(sqlite3_stmt *stmt, const char *name, qint64 value)
{
    // SQLite gives index 0 for a name the statement lacks, so callers may bind parameters that
    // only some statements use.
    if (const int index = sqlite3_bind_parameter_index(stmt, name))
        sqlite3_bind_int64(stmt, index, value);
}

void bind(sqlite3_stmt *stmt, const TrafficFilter &filter)
{
    auto bindText = [stmt](const char *name, const QByteArray &utf8) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, as the temporaries passed in are gone
        // before the statement runs.
        if (const int index = sqlite3_bind_parameter_index(stmt, name))
            sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    };
    QString pattern = filter.text;
    // The backslash goes first; otherwise the ones added for % and _ would be doubled in turn. The
    // text 5%_a ends up as %5\%\_a%.
    pattern.replace(u'\\', QStringLiteral("\\\\")).replace(u'%', QStringLiteral("\\%")).replace(u'_', QStringLiteral("\\_"));
    bindText(":like", (u'%' + pattern + u'%').toUtf8());
    if (const auto hex = searchedHex(filter.text))
        bindText(":hex", hex->toUtf8());
    if (const auto match = indexQuery(filter))
        bindText(":match", *match);
}

} // namespace TrafficSearchSql

TrafficSnapshot::~TrafficSnapshot()
{
    // Closing the connection also ends the read transaction that open() began.
    sqlite3_close_v2(m_db);
}

std::unique_ptr<TrafficSnapshot> TrafficSnapshot::open(const QString &path, std::optional<StoreError> *failure)
{
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened == SQLITE_OK) {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        StoreSchema::registerFunctions(db);
        // The snapshot starts with the transaction's first read, here and now.
        if (sqlite3_exec(db, "BEGIN; SELECT count(*) FROM PacketCount", nullptr, nullptr, nullptr) == SQLITE_OK)
            return std::unique_ptr<TrafficSnapshot>(new TrafficSnapshot(db, path));
    }
    // SQLite usually hands back a connection even when opening fails; it holds the error, so it is
    // read before the close.
    if (failure)
        *failure = errorFrom(db, path, QStringLiteral("The store could not be read"));
    sqlite3_close_v2(db);
    return nullptr;
}

std::optional<qint64> TrafficSnapshot::countMatches(const TrafficFilter &filter, std::optional<StoreError> *failure)
{
    using namespace TrafficSearchSql;
    QByteArray sql;
    if (indexQuery(filter)) {
        sql = "SELECT count(*) FROM (" + indexedCandidates() + ") AS c CROSS JOIN PacketEntity AS e ON e.pk = c.k"
              " WHERE "
            + predicate(filter);
    } else if (filter.directions != 0 || filter.methods != 0) {
        // INDEXED BY makes the prepare fail, rather than fall back to a scan, if SQLite cannot use
        // that index for the condition.
        sql = "SELECT count(*) FROM PacketEntity AS e INDEXED BY PacketEntity_traffic_kind WHERE " + predicate(filter);
    } else {
        sql = "SELECT count(*) FROM PacketEntity AS e WHERE " + predicate(filter);
    }
    Statement stmt;
    std::optional<qint64> count;
    if (sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &stmt.stmt, nullptr) == SQLITE_OK) {
        bind(stmt, filter);
        if (sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int64(stmt, 0);
    }
    // Zero matches still give a row holding 0, so an empty `count` means the prepare or the step
    // failed.
    if (!count && failure)
        *failure = errorFrom(m_db, m_path, QStringLiteral("The store could not be read"));
    return count;
}
