#include "store/recordwriter.h"

#include "store/contextconnection.h"
#include "store/identitymap.h"
#include "store/packetqueries.h"
#include "store/recordrow.h"
#include "store/storeschema.h"
#include "store/trafficsearchrules.h"

#include <algorithm>
#include <utility>

using namespace StoreSqlite;

RecordWriter::RecordWriter(const ContextConnection &connection, IdentityMap &identityMap,
                           const PacketQueries &queries)
    : m_connection(connection)
    , m_identityMap(identityMap)
    , m_queries(queries)
{
}

RecordWriter::~RecordWriter()
{
    // New records outliving the context must not call back into it.
    for (auto &record : m_inserted)
        record->m_context = nullptr;
}

bool RecordWriter::prepareStatements()
{
    const ContextConnection &c = m_connection;
    return c.prepare(m_insert, RecordRow::kInsert)
        && c.prepare(m_update, "UPDATE PacketEntity SET id = ?1, name = ?2, asciistring = ?3, errorstring = ?4, "
                               "fromip = ?5, fromport = ?6, hexstring = ?7, port = ?8, requestpath = ?9, "
                               "tcporudp = ?10, timestamp = ?11, toip = ?12, traffic = ?13, replyTo = ?14, "
                               "rttMs = ?15, tls = ?16, tlsDetails = ?17, delivery = ?18, session = ?19 "
                               "WHERE pk = ?20")
        && c.prepare(m_remove, "DELETE FROM PacketEntity WHERE pk = ?1")
        && c.prepare(m_searchInsert, "INSERT INTO TrafficSearch (rowid, ascii, bytes, address) SELECT "
                                         + TrafficSearchSql::indexedRow() + " FROM PacketEntity WHERE pk = ?1")
        && c.prepare(m_searchRemove, "DELETE FROM TrafficSearch WHERE rowid = ?1")
        && c.prepare(m_indexedTo, "SELECT indexedTo FROM TrafficSearchProgress")
        && c.prepare(m_begin, "BEGIN IMMEDIATE") && c.prepare(m_commit, "COMMIT")
        && c.prepare(m_rollback, "ROLLBACK");
}

PacketEntityRef RecordWriter::createEntity(ViewContext *context)
{
    auto record = std::make_shared<PacketEntity>();
    record->m_context = context;
    m_inserted.push_back(record);
    return record;
}

void RecordWriter::deleteEntity(ViewContext *context, const PacketEntityRef &record)
{
    if (!record || record->m_context != context || record->m_deleted)
        return;
    record->m_deleted = true;
    if (record->m_storeKey == 0) {
        std::erase(m_inserted, record);
        return;
    }
    if (m_updatedSet.remove(record.get()))
        std::erase(m_updated, record);
    m_deleted.push_back(record);
}

void RecordWriter::deleteAll(PacketQuery query)
{
    if (!m_clearing.contains(query))
        m_clearing.append(query);
    // Saved records of the query that were to be changed or deleted one by one go with the
    // rest; their rows are gone before those statements would run.
    auto covered = [query](const PacketEntityRef &record) {
        return record->m_storeKey != 0 && QueryOrder::of(query).holds(record->m_stored);
    };
    for (const auto &record : m_updated) {
        if (covered(record))
            m_updatedSet.remove(record.get());
    }
    std::erase_if(m_updated, covered);
    std::erase_if(m_deleted, covered);
}

bool RecordWriter::hasChanges() const
{
    return !m_inserted.empty() || !m_updated.empty() || !m_deleted.empty() || !m_clearing.isEmpty();
}

void RecordWriter::entityChanged(PacketEntity *record)
{
    if (m_updatedSet.contains(record))
        return;
    PacketEntityRef strong = m_identityMap.find(record->m_storeKey);
    if (strong.get() != record)
        return;
    m_updatedSet.insert(record);
    m_updated.push_back(std::move(strong));
}

std::optional<StoreError> RecordWriter::save(SaveChanges *changes)
{
    sqlite3 *db = m_connection.db();
    auto fail = [&](const QString &what) {
        StoreError error = errorFrom(db, m_connection.path(), what);
        if (!sqlite3_get_autocommit(db))
            ContextConnection::run(m_rollback);
        return error;
    };

    if (ContextConnection::runRetrying(m_begin) != SQLITE_OK)
        return fail(QStringLiteral("The store could not start a transaction"));

    qint64 clearedRows = 0;
    for (PacketQuery query : std::as_const(m_clearing)) {
        qint64 removed = 0;
        if (clearAll(query, &removed) != SQLITE_OK)
            return fail(QStringLiteral("The records could not be deleted"));
        clearedRows += removed;
    }
    for (const auto &record : m_deleted) {
        sqlite3_bind_int64(m_remove, 1, record->m_storeKey);
        if (ContextConnection::run(m_remove) != SQLITE_OK)
            return fail(QStringLiteral("A record could not be deleted"));
    }
    for (const auto &record : m_updated) {
        RecordRow::HeldTexts held;
        RecordRow::bind(m_update, *record, held);
        sqlite3_bind_int64(m_update, 20, record->m_storeKey);
        if (ContextConnection::run(m_update) != SQLITE_OK)
            return fail(QStringLiteral("A record could not be written"));
        if (record->m_stored.traffic > 0) {
            sqlite3_bind_int64(m_searchRemove, 1, record->m_storeKey);
            if (ContextConnection::run(m_searchRemove) != SQLITE_OK)
                return fail(QStringLiteral("A record could not be written"));
        }
        // Records the indexer has reached are indexed again here; it reaches the others.
        if (record->m_traffic > 0 && record->m_storeKey <= m_connection.single(m_indexedTo)
            && indexForSearch(*record, record->m_storeKey) != SQLITE_OK)
            return fail(QStringLiteral("A record could not be written"));
    }
    std::vector<qint64> newKeys;
    newKeys.reserve(m_inserted.size());
    for (const auto &record : m_inserted) {
        RecordRow::HeldTexts held;
        RecordRow::bind(m_insert, *record, held);
        if (ContextConnection::run(m_insert) != SQLITE_OK)
            return fail(QStringLiteral("A record could not be written"));
        newKeys.push_back(sqlite3_last_insert_rowid(db));
    }
    if (ContextConnection::runRetrying(m_commit) != SQLITE_OK)
        return fail(QStringLiteral("The store could not commit"));

    // Written: only now do the records take their keys and leave the pending lists.
    changes->cleared = std::exchange(m_clearing, {});
    changes->clearedRows = clearedRows;
    if (!changes->cleared.isEmpty()) {
        m_identityMap.forEach([&](const PacketEntityRef &record) {
            return std::none_of(changes->cleared.cbegin(), changes->cleared.cend(),
                                [&](PacketQuery query) { return QueryOrder::of(query).holds(record->m_stored); });
        });
    }
    changes->deleted.reserve(qsizetype(m_deleted.size()));
    for (auto &record : m_deleted) {
        changes->deletedBefore.append(record->m_stored);
        m_identityMap.remove(record->m_storeKey);
        changes->deleted.append(std::move(record));
    }
    for (auto &record : m_updated) {
        changes->updatedBefore.append(record->m_stored);
        record->m_stored = record->currentSortKey();
        changes->updated.append(std::move(record));
    }
    for (size_t i = 0; i < m_inserted.size(); ++i) {
        auto &record = m_inserted[i];
        record->m_storeKey = newKeys[i];
        record->m_stored = record->currentSortKey();
        m_identityMap.insert(newKeys[i], record);
        changes->inserted.append(std::move(record));
    }
    m_deleted.clear();
    m_updated.clear();
    m_updatedSet.clear();
    m_inserted.clear();
    m_identityMap.sweep();
    return std::nullopt;
}

// Empties `query` in the open transaction. With few rows to keep (the stored packets when
// the log goes), they are set aside, the table is truncated, which frees its pages without
// visiting each row, and they come back with their keys; the per-row delete trigger would
// stop the truncation, so it steps aside meanwhile and the counts are rebuilt. Otherwise
// one DELETE does it.
int RecordWriter::clearAll(PacketQuery query, qint64 *removed)
{
    sqlite3 *db = m_connection.db();
    const QByteArray predicate = QueryOrder::of(query).rows();
    *removed = m_queries.count(query);
    const qint64 kept = m_queries.count(PacketQuery::StoredPackets) + m_queries.count(PacketQuery::Traffic) - *removed;
    if (*removed == 0)
        return SQLITE_OK;
    if (kept >= *removed)
        return sqlite3_exec(db, "DELETE FROM main.PacketEntity WHERE " + predicate, nullptr, nullptr, nullptr);

    // Every per-row delete trigger: the count's and the search index's.
    QList<QByteArray> triggerNames, triggers;
    {
        Statement read;
        if (!m_connection.prepare(read, "SELECT name, sql FROM main.sqlite_master WHERE type = 'trigger'"
                                        " AND tbl_name = 'PacketEntity' AND sql LIKE '%AFTER DELETE ON%'"))
            return sqlite3_errcode(db);
        while (sqlite3_step(read) == SQLITE_ROW) {
            triggerNames.append(reinterpret_cast<const char *>(sqlite3_column_text(read, 0)));
            triggers.append(reinterpret_cast<const char *>(sqlite3_column_text(read, 1)));
        }
    }
    QByteArray script = "DROP TABLE IF EXISTS temp.KeptRows;"
                        "CREATE TEMP TABLE KeptRows AS SELECT * FROM main.PacketEntity WHERE NOT ("
        + predicate + ");";
    for (const QByteArray &name : std::as_const(triggerNames))
        script += "DROP TRIGGER main.\"" + name + "\";";
    script += "DELETE FROM main.PacketEntity;";
    for (const QByteArray &trigger : std::as_const(triggers))
        script += trigger + ';';
    // The kept rows come back with their keys, so their rows in the search index stay
    // right; when the log goes, its index goes as a whole the same way.
    if (query == PacketQuery::Traffic) {
        script += "DROP TABLE main.TrafficSearch;" + StoreSchema::trafficSearchTable()
            + ";UPDATE main.TrafficSearchProgress SET indexedTo ="
              " (SELECT coalesce(max(seq), 0) FROM main.sqlite_sequence WHERE name = 'PacketEntity');";
    }
    script += "UPDATE main.PacketCount SET n = 0;"
              "INSERT INTO main.PacketEntity SELECT * FROM temp.KeptRows;"
              "DROP TABLE temp.KeptRows;";
    // Debian's SQLite zeroes every freed page by default, which writes the whole log to
    // the journal once more and triples the time; the fast form zeroes what it touches
    // anyway, and the freed pages are overwritten as new records reuse them.
    Statement secureDelete;
    int previous = 1;
    if (m_connection.prepare(secureDelete, "PRAGMA main.secure_delete") && sqlite3_step(secureDelete) == SQLITE_ROW)
        previous = sqlite3_column_int(secureDelete, 0);
    sqlite3_exec(db, "PRAGMA main.secure_delete = FAST", nullptr, nullptr, nullptr);
    const int rc = sqlite3_exec(db, script.constData(), nullptr, nullptr, nullptr);
    const QByteArray restore = "PRAGMA main.secure_delete = " + QByteArray::number(previous);
    sqlite3_exec(db, restore.constData(), nullptr, nullptr, nullptr);
    return rc;
}

// Writes the search index's row of a traffic record, from its row as saved.
int RecordWriter::indexForSearch(const PacketEntity &, qint64 key)
{
    sqlite3_stmt *stmt = m_searchInsert;
    sqlite3_bind_int64(stmt, 1, key);
    return ContextConnection::run(stmt);
}
