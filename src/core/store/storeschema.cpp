#include "store/storeschema.h"

#include "packet/payload.h"
#include "store/sqlitesupport.h"
#include "store/trafficsearchrules.h"

#include <QDeadlineTimer>
#include <QThread>

#include <cstring>
#include <vector>

using namespace StoreSqlite;

namespace StoreSchema {

namespace {

// The search index: a row per traffic record, keyed by its pk, with the payload's ASCII text,
// its bytes as ASCII text with escapes where the ASCII text does not show them (a HEX text is
// looked for as its bytes' ASCII text: printable characters as themselves, \HH for others)
// and its two endpoints ("fromip:fromport toip:port"), all written in the alphabet of the
// record's kind (searchAlphabet(): ASCII letters folded, every ASCII character moved into
// the kind's block of the Private Use Area), so that a text and a filter meet inside the
// index, and each ended with two marks (kSearchTextEnd), so that every text of one or two
// characters begins a trigram: the index's vocabulary (TrafficSearchTerms) then answers
// short texts too, through the trigrams that begin with them. Trigrams, so any text of three
// characters or more is found without reading the log. The trigrams are taken as they are
// (case_sensitive): the texts are folded already, as the searched text is, and the
// tokenizer folds every character once more otherwise. Its segments are not merged inside
// the writes, neither a little at a time nor all at once when many have piled up (those
// merges hold the write lock for tens to hundreds of milliseconds now and then);
// TrafficIndexer merges a bounded amount in each of its transactions.
#define WIRELARK_TRAFFIC_SEARCH_TABLE                                                                             \
    "CREATE VIRTUAL TABLE main.TrafficSearch USING fts5(ascii, bytes, address,"                                   \
    " tokenize = 'trigram case_sensitive 1');"                                                                    \
    "INSERT INTO main.TrafficSearch (TrafficSearch, rank) VALUES ('automerge', 0);"                            \
    "INSERT INTO main.TrafficSearch (TrafficSearch, rank) VALUES ('crisismerge', 1000)"

// One step per schema version, each run in its own transaction; a new version appends one.
struct Migration {
    int version;
    QByteArray sql;
};

const std::vector<Migration> &migrations()
{
    static const std::vector<Migration> steps = {
    {1,
     // pk is AUTOINCREMENT so a key is never handed out twice: live models and the identity
     // map name rows by it, also across processes.
     "CREATE TABLE PacketEntity ("
     " pk INTEGER PRIMARY KEY AUTOINCREMENT,"
     " id BLOB,"
     " name TEXT,"
     " asciistring TEXT,"
     " errorstring TEXT,"
     " fromip TEXT,"
     " fromport INTEGER NOT NULL DEFAULT 0,"
     " hexstring TEXT,"
     " port INTEGER NOT NULL DEFAULT 0,"
     " requestpath TEXT,"
     " tcporudp TEXT,"
     " timestamp INTEGER," // milliseconds since the epoch, UTC
     " toip TEXT,"
     " traffic INTEGER NOT NULL DEFAULT 0);"
     "CREATE INDEX PacketEntity_by_name ON PacketEntity(traffic, name);"
     // Partial, so "traffic > 0 ORDER BY timestamp DESC, pk DESC" walks the index backwards
     // (every index ends in the row key) instead of sorting the whole log.
     "CREATE INDEX PacketEntity_traffic_by_time ON PacketEntity(timestamp) WHERE traffic > 0;"},
    {2,
     // Row counts per traffic value, kept by triggers: counting a million-record log with
     // count(*) takes tens of milliseconds, and the live models need the count on every save.
     "CREATE TABLE PacketCount (traffic INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
     "INSERT INTO PacketCount (traffic, n) SELECT traffic, count(*) FROM PacketEntity GROUP BY traffic;"
     "CREATE TRIGGER PacketCount_insert AFTER INSERT ON PacketEntity BEGIN"
     " INSERT INTO PacketCount (traffic, n) VALUES (NEW.traffic, 1)"
     " ON CONFLICT (traffic) DO UPDATE SET n = n + 1; END;"
     "CREATE TRIGGER PacketCount_delete AFTER DELETE ON PacketEntity BEGIN"
     " UPDATE PacketCount SET n = n - 1 WHERE traffic = OLD.traffic; END;"
     "CREATE TRIGGER PacketCount_update AFTER UPDATE OF traffic ON PacketEntity"
     " WHEN OLD.traffic IS NOT NEW.traffic BEGIN"
     " UPDATE PacketCount SET n = n - 1 WHERE traffic = OLD.traffic;"
     " INSERT INTO PacketCount (traffic, n) VALUES (NEW.traffic, 1)"
     " ON CONFLICT (traffic) DO UPDATE SET n = n + 1; END;"},
    {3,
     // Names are looked up and sorted for stored packets only. Traffic records are named by
     // random UUIDs: in the index each one landed on a random page, so a group of records
     // dirtied as many pages as it held records, and a commit wrote them all.
     "DROP INDEX PacketEntity_by_name;"
     "CREATE INDEX PacketEntity_packets_by_name ON PacketEntity(name) WHERE traffic = 0;"},
    {4,
     // A reply names the sent record it answers (its id, as a 16-byte UUID) and the round
     // trip in milliseconds. Added columns default to NULL, so older records stay as they
     // are, unlinked, and the step rewrites no row.
     "ALTER TABLE PacketEntity ADD COLUMN replyTo BLOB;"
     "ALTER TABLE PacketEntity ADD COLUMN rttMs REAL;"},
    {5,
     // Search. The trigram index holds the traffic records' texts; TrafficIndexer writes
     // their rows off the main thread, in key order, up to TrafficSearchProgress.indexedTo
     // (a search tests the records above it one by one), and a trigger takes a row out with
     // its record. The records already in the file are indexed the same way, after opening.
     // Direction and method, the filters of a search, are indexed with the time, so a filter
     // alone reaches its newest records without reading the log.
     // The index is on the search's own SQL of the two (TrafficSearchSql), so that the
     // search's queries reach it.
     "CREATE VIRTUAL TABLE main.TrafficSearch USING fts5(ascii, hex, address, tokenize = 'trigram');"
     "INSERT INTO main.TrafficSearch (TrafficSearch, rank) VALUES ('automerge', 0);"
     "INSERT INTO main.TrafficSearch (TrafficSearch, rank) VALUES ('crisismerge', 1000);"
     "CREATE TABLE TrafficSearchProgress (indexedTo INTEGER NOT NULL);"
     "INSERT INTO TrafficSearchProgress (indexedTo) VALUES (0);"
     "CREATE INDEX PacketEntity_traffic_kind ON PacketEntity("
         + TrafficSearchSql::direction() + ", " + TrafficSearchSql::methods()
         + ", timestamp) WHERE traffic > 0;"
           "CREATE TRIGGER TrafficSearch_delete AFTER DELETE ON PacketEntity WHEN OLD.traffic > 0 BEGIN"
           " DELETE FROM TrafficSearch WHERE rowid = OLD.pk; END;"},
    {6,
     // TLS. A packet's trust and client certificate (paths only, never a key) and, on a
     // traffic record, what its TLS exchange showed, each a compact JSON text. NULL is the
     // default trust and no exchange, so older rows read as before and no row is rewritten.
     "ALTER TABLE PacketEntity ADD COLUMN tls TEXT;"
     "ALTER TABLE PacketEntity ADD COLUMN tlsDetails TEXT;"},
    {7,
     // Broadcast and multicast. How a UDP record travelled when it was not to one host
     // (DeliveryDetails::toStoreText()): NULL for unicast, so older rows read as before.
     "ALTER TABLE PacketEntity ADD COLUMN delivery TEXT;"},
    {8,
     // Sessions that stay open. The session a record belongs to and what it marks there
     // (SessionMark::toStoreText()): NULL for a record of no session, so older rows read as
     // before and no row is rewritten.
     "ALTER TABLE PacketEntity ADD COLUMN session TEXT;"},
    {9,
     // The search index in its folded form (WIRELARK_TRAFFIC_SEARCH_TABLE): built anew, by
     // TrafficIndexer after opening, from the first record on. Until it has caught up, a
     // search tests the records it has not reached one by one, as it does for new ones.
     "DROP TABLE main.TrafficSearch;"
     "CREATE VIRTUAL TABLE main.TrafficSearch USING fts5(ascii, hex, address, kind,"
     " tokenize = 'trigram case_sensitive 1');"
     "INSERT INTO main.TrafficSearch (TrafficSearch, rank) VALUES ('automerge', 0);"
     "INSERT INTO main.TrafficSearch (TrafficSearch, rank) VALUES ('crisismerge', 1000);"
     "UPDATE main.TrafficSearchProgress SET indexedTo = 0;"},
    {11,
     // The search index in the alphabets of the records' kinds, with its vocabulary
     // (WIRELARK_TRAFFIC_SEARCH_TABLE): built anew, by TrafficIndexer after opening, from the
     // first record on, as for version 9.
     "DROP TABLE main.TrafficSearch;" WIRELARK_TRAFFIC_SEARCH_TABLE ";"
     "DROP TABLE IF EXISTS main.TrafficSearchTerms;"
     "CREATE VIRTUAL TABLE main.TrafficSearchTerms USING fts5vocab(TrafficSearch, row);"
     "UPDATE main.TrafficSearchProgress SET indexedTo = 0;"},
    };
    return steps;
}

} // namespace

namespace {

// `text` (UTF-8) in the alphabet of `kind` (searchAlphabet()), with the end marks, appended
// to `out`; nothing for an empty text.
void appendSearchText(QByteArray &out, int kind, const char *text, int size)
{
    if (size <= 0)
        return;
    out.reserve(out.size() + 3 * size + 2);
    const unsigned base = 0xE000 + 128 * unsigned(kind);
    for (int i = 0; i < size; ++i) {
        unsigned c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            out.append(char(c)); // a part of a character outside ASCII, kept as it is
            continue;
        }
        if (c >= 'A' && c <= 'Z')
            c += 32;
        const unsigned unit = base + c;
        out.append(char(0xE0 | (unit >> 12))).append(char(0x80 | ((unit >> 6) & 0x3F))).append(char(0x80 | (unit & 0x3F)));
    }
    out.append(char(kSearchTextEnd)).append(char(kSearchTextEnd));
}

int searchKind(sqlite3_value *value)
{
    const int kind = sqlite3_value_int(value);
    return kind >= 0 && kind < 24 ? kind : 0;
}

// wirelark_search_text(kind, text): a text of the index's row (TrafficSearchSql::indexedRow()).
void searchTextFunction(sqlite3_context *context, int, sqlite3_value **argv)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[1]));
    QByteArray written;
    appendSearchText(written, searchKind(argv[0]), text, text ? sqlite3_value_bytes(argv[1]) : 0);
    sqlite3_result_text(context, written.constData(), int(written.size()), SQLITE_TRANSIENT);
}

// wirelark_search_bytes(kind, hexstring, asciistring): the payload's bytes as ASCII text with
// escapes (bytesToAscii()), in the kind's alphabet, or nothing when the ASCII text shows
// them already (as every recorded payload's does). The common canonical HEX form ("de ad",
// as records are saved) is read byte by byte, any other through hexToData().
void searchBytesFunction(sqlite3_context *context, int, sqlite3_value **argv)
{
    const auto *hex = reinterpret_cast<const char *>(sqlite3_value_text(argv[1]));
    const int hexSize = hex ? sqlite3_value_bytes(argv[1]) : 0;
    const auto *ascii = reinterpret_cast<const char *>(sqlite3_value_text(argv[2]));
    const int asciiSize = ascii ? sqlite3_value_bytes(argv[2]) : 0;
    auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    // First, without building anything: canonical HEX whose bytes' forms (as bytesToAscii()
    // writes them) spell the ASCII text exactly, as a recorded payload's do.
    {
        static const char lowerDigits[] = "0123456789abcdef";
        int at = 0;
        bool same = true;
        for (int i = 0; i < hexSize && same; i += 3) {
            const int high = i + 1 < hexSize ? digit(hex[i]) : -1;
            const int low = i + 1 < hexSize ? digit(hex[i + 1]) : -1;
            if (high < 0 || low < 0 || (i + 2 != hexSize && hex[i + 2] != ' ')) {
                same = false;
                break;
            }
            const int v = high * 16 + low;
            char form[3];
            int length = 2;
            form[0] = '\\';
            if (v == 0x09)
                form[1] = 't';
            else if (v == 0x0A)
                form[1] = 'n';
            else if (v == 0x0D)
                form[1] = 'r';
            else if (v == 0x5C)
                form[1] = '\\';
            else if (v >= 32 && v <= 126) {
                form[0] = char(v);
                length = 1;
            } else {
                form[1] = lowerDigits[v >> 4];
                form[2] = lowerDigits[v & 15];
                length = 3;
            }
            same = at + length <= asciiSize && std::memcmp(ascii + at, form, size_t(length)) == 0;
            at += length;
        }
        if (same && at == asciiSize) {
            sqlite3_result_text(context, "", 0, SQLITE_STATIC);
            return;
        }
    }
    QByteArray bytes;
    bytes.reserve(hexSize / 3 + 1);
    bool canonical = true;
    for (int i = 0; i < hexSize && canonical; i += 3) {
        const int high = i + 1 < hexSize ? digit(hex[i]) : -1;
        const int low = i + 1 < hexSize ? digit(hex[i + 1]) : -1;
        canonical = high >= 0 && low >= 0 && (i + 2 == hexSize || hex[i + 2] == ' ');
        bytes.append(char(high * 16 + low));
    }
    if (!canonical)
        bytes = hexToData(QString::fromUtf8(hex, hexSize));
    const QByteArray escaped = bytesToAscii(bytes).toLatin1();
    QByteArray written;
    if (escaped.size() != asciiSize || std::memcmp(escaped.constData(), ascii, size_t(asciiSize)) != 0)
        appendSearchText(written, searchKind(argv[0]), escaped.constData(), int(escaped.size()));
    sqlite3_result_text(context, written.constData(), int(written.size()), SQLITE_TRANSIENT);
}

} // namespace

// indexedHex() in SQL, for the search's predicate. Only queries of this
// program's connections call it, never a trigger or an index, so any other connection can
// write the file without it.
static void indexedHexFunction(sqlite3_context *context, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_text(context, "", 0, SQLITE_STATIC);
        return;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const QString hex = QString::fromUtf8(text, sqlite3_value_bytes(argv[0]));
    const QByteArray canonical = indexedHex(hex).toUtf8();
    sqlite3_result_text(context, canonical.constData(), int(canonical.size()), SQLITE_TRANSIENT);
}

QByteArray trafficSearchTable()
{
    return WIRELARK_TRAFFIC_SEARCH_TABLE;
}

const char kColumns[] = "pk, id, name, asciistring, errorstring, fromip, fromport, hexstring, port, "
                        "requestpath, tcporudp, timestamp, toip, traffic, replyTo, rttMs, tls, tlsDetails, delivery, session";

int userVersion(sqlite3 *db, int *version)
{
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        QDeadlineTimer deadline(kBusyGiveUpMs);
        while (isBusy(rc = sqlite3_step(stmt)) && !deadline.hasExpired()) {
            sqlite3_reset(stmt);
            QThread::msleep(2);
        }
        if (rc == SQLITE_ROW) {
            *version = sqlite3_column_int(stmt, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    return rc;
}

void registerFunctions(sqlite3 *db)
{
    sqlite3_create_function_v2(db, "wirelark_indexed_hex", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               indexedHexFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "wirelark_search_text", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               searchTextFunction, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "wirelark_search_bytes", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               searchBytesFunction, nullptr, nullptr, nullptr);
}

std::optional<StoreError> migrate(sqlite3 *db, const QString &path)
{
    registerFunctions(db);
    for (const Migration &step : migrations()) {
        if (execRetrying(db, "BEGIN IMMEDIATE") != SQLITE_OK)
            return errorFrom(db, path, QStringLiteral("The store could not be upgraded"));
        // Read inside the write lock: another process may have run the step meanwhile.
        int version = 0;
        if (userVersion(db, &version) != SQLITE_OK) {
            StoreError error = errorFrom(db, path, QStringLiteral("The store could not be read"));
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return error;
        }
        if (version >= step.version) {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            continue;
        }
        const QByteArray setVersion = "PRAGMA user_version = " + QByteArray::number(step.version);
        if (sqlite3_exec(db, step.sql.constData(), nullptr, nullptr, nullptr) != SQLITE_OK
            || sqlite3_exec(db, setVersion.constData(), nullptr, nullptr, nullptr) != SQLITE_OK
            || execRetrying(db, "COMMIT") != SQLITE_OK) {
            StoreError error = errorFrom(db, path, QStringLiteral("The store could not be upgraded"));
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return error;
        }
    }
    return std::nullopt;
}

} // namespace StoreSchema
