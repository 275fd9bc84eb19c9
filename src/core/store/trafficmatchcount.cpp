/*
 * Counts the records that match a filter against one unchanging state of the store. open() begins
 * a read transaction on its own connection, and countMatches() runs a single count inside it, so
 * repeated calls see the same records. The transaction is not ended here; it lasts as long as the
 * snapshot's connection.
 */
#include "store/trafficmatchcount.h"

#include "store/storeschema.h"

using namespace StoreSqlite;

std::unique_ptr<TrafficSnapshot> TrafficSnapshot::open(const QString &path, std::optional<StoreError> *failure)
{
    std::unique_ptr<TrafficSnapshot> snapshot(new TrafficSnapshot(path));
    OwnedConnection &db = snapshot->m_connection;
    if (db.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX) == SQLITE_OK) {
        StoreSchema::registerFunctions(db);
        // The snapshot starts with the transaction's first read, here and now.
        if (sqlite3_exec(db, "BEGIN; SELECT count(*) FROM PacketCount", nullptr, nullptr, nullptr) == SQLITE_OK)
            return snapshot;
    }
    // The error is read while `snapshot` still holds the connection, which goes with it on return.
    if (failure)
        *failure = errorFrom(db, path, QStringLiteral("The store could not be read"));
    return nullptr;
}

std::optional<qint64> TrafficSnapshot::countMatches(const TrafficFilter &filter, std::optional<StoreError> *failure)
{
    using namespace TrafficSearchSql;
    // The index that narrows the rows, as the search's planner would take it.
    QByteArray sql;
    const std::optional<QByteArray> match = indexQuery(m_connection, filter);
    if (match) {
        // The index only proposes rows, so predicate() tests each again. CROSS JOIN makes SQLite
        // read the candidates first and look up each row by key.
        sql = "SELECT count(*) FROM (" + indexedCandidates() + ") AS c CROSS JOIN PacketEntity AS e ON e.pk = c.k"
              " WHERE "
            + predicate(filter);
    } else if (filter.directions != 0 || filter.methods != 0) {
        sql = "SELECT count(*) FROM PacketEntity AS e INDEXED BY PacketEntity_traffic_kind WHERE " + predicate(filter);
    } else {
        sql = "SELECT count(*) FROM PacketEntity AS e WHERE " + predicate(filter);
    }
    Statement stmt;
    std::optional<qint64> count;
    if (sqlite3_prepare_v2(m_connection, sql.constData(), int(sql.size()), &stmt.stmt, nullptr) == SQLITE_OK) {
        TrafficSearchSql::bind(stmt, filter, match);
        if (sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int64(stmt, 0);
    }
    // count(*) gives a row even for no matches, so a missing value means a failure, not zero.
    if (!count && failure)
        *failure = errorFrom(m_connection, m_path, QStringLiteral("The store could not be read"));
    return count;
}
