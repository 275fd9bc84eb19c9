#include "store/storeschema.h"

#include "store/sqlitesupport.h"

#include <QDeadlineTimer>
#include <QThread>

using namespace StoreSqlite;

namespace StoreSchema {

namespace {

// One step per schema version, each run in its own transaction; a new version appends one.
struct Migration {
    int version;
    const char *sql;
};

constexpr Migration kMigrations[] = {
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
};

} // namespace

const char kColumns[] = "pk, id, name, asciistring, errorstring, fromip, fromport, hexstring, port, "
                        "requestpath, tcporudp, timestamp, toip, traffic, replyTo, rttMs";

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

std::optional<StoreError> migrate(sqlite3 *db, const QString &path)
{
    for (const Migration &step : kMigrations) {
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
        if (sqlite3_exec(db, step.sql, nullptr, nullptr, nullptr) != SQLITE_OK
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
