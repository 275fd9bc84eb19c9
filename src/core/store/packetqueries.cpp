/*
 * Runs the prepared reads behind the two record lists, stored packets and traffic.
 * prepareStatements() builds one set of statements per list from its QueryOrder, and the fetch
 * methods pick one by queryIndex(), bind a position and a limit, and turn the rows into records.
 * Paging works either by offset or from an anchor, the sort key of a known row. Most fetches load
 * records into the context through readRecords(), while readPage() reads them with readOnce().
 * Records marked deleted are left out after the SQL has run, whereas the counts come straight from
 * the table.
 */
#include "store/packetqueries.h"

#include "store/contextconnection.h"
#include "store/identitymap.h"
#include "store/recordrow.h"
#include "store/storeschema.h"

#include <algorithm>
#include <limits>

using namespace StoreSqlite;

namespace {

// Slot of the query in every per-query statement array; preparing and running have to use the same
// mapping.
int queryIndex(PacketQuery query)
{
    return query == PacketQuery::StoredPackets ? 0 : 1;
}

} // namespace

PacketQueries::PacketQueries(const ContextConnection &connection, IdentityMap &identityMap, ViewContext *context)
    : m_connection(connection)
    , m_identityMap(identityMap)
    , m_context(context)
{
}

// The anchored statements share their parameter numbers: ?1 is the sort attribute, ?2 the row key
// and ?3 the limit. bindKey() and the callers that bind the limit depend on that. After the first
// failure the remaining statements are not prepared and the result is false.
bool PacketQueries::prepareStatements()
{
    const ContextConnection &c = m_connection;
    const QByteArray select = "SELECT " + QByteArray(StoreSchema::kColumns) + " FROM PacketEntity WHERE ";
    // SQLite keeps the highest AUTOINCREMENT key in sqlite_sequence and has no row there before
    // the first insert; coalesce turns that into 0.
    bool ok = c.prepare(m_lastKey, "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'PacketEntity'), 0)");
    for (PacketQuery query : {PacketQuery::StoredPackets, PacketQuery::Traffic}) {
        const QueryOrder &order = QueryOrder::of(query);
        const int q = queryIndex(query);
        const QByteArray rows = order.rows();
        ok = ok && c.prepare(m_page[q], select + rows + " ORDER BY " + order.orderBy() + " LIMIT ?1 OFFSET ?2")
            && c.prepare(m_after[q], select + rows + " AND " + order.follows("?1", "?2") + " ORDER BY "
                                         + order.orderBy() + " LIMIT ?3")
            && c.prepare(m_before[q], select + rows + " AND " + order.follows("?1", "?2", "", true) + " ORDER BY "
                                          + order.orderBy("", true) + " LIMIT ?3")
            && c.prepare(m_presentFirst[q], select + rows + " AND " + order.attribute() + " IS NOT NULL ORDER BY "
                                                + order.orderBy() + " LIMIT ?3")
            && c.prepare(m_absentAfter[q], select + rows + " AND " + order.absentFollows("?2") + " ORDER BY "
                                               + order.keyOrderBy() + " LIMIT ?3")
            && c.prepare(m_count[q], StoreSchema::countSql(rows))
            && c.prepare(m_afterKey[q], "SELECT count(*) FROM PacketEntity WHERE pk > ?1 AND " + rows)
            && c.prepare(m_countBefore[q][0], order.countBefore(nullptr, "?2"))
            && c.prepare(m_countBefore[q][1], order.countBefore("?1", "?2"));
    }
    const QueryOrder &traffic = QueryOrder::of(PacketQuery::Traffic);
    const QueryOrder &stored = QueryOrder::of(PacketQuery::StoredPackets);
    return ok
        && c.prepare(m_trafficFrom, select + traffic.rows() + " AND " + traffic.follows("?1", "?2", "", true, true)
                                        + " ORDER BY " + traffic.orderBy("", true) + " LIMIT ?3 OFFSET ?4")
        && c.prepare(m_named, select + stored.rows() + " AND name = ?1 ORDER BY " + stored.keyOrderBy());
}

// Without a time nothing is bound to ?1 for traffic, so callers make sure that the key has its
// sort attribute before they come here.
void PacketQueries::bindKey(sqlite3_stmt *stmt, PacketQuery query, const PacketEntity::SortKey &key)
{
    if (query == PacketQuery::StoredPackets)
        RecordRow::bindText(stmt, 1, key.name);
    else if (key.timestampMs)
        sqlite3_bind_int64(stmt, 1, *key.timestampMs);
    sqlite3_bind_int64(stmt, 2, key.storeKey);
}

QList<PacketEntityRef> PacketQueries::readRecords(sqlite3_stmt *stmt, qint64 expected) const
{
    QList<PacketEntityRef> records;
    // `expected` only sizes the list; the statement's own LIMIT decides how many rows come. A
    // negative limit, which SQLite takes as no limit, must not reach reserve().
    if (expected > 0)
        records.reserve(expected);
    m_connection.readRows(stmt, [&](sqlite3_stmt *row) {
        PacketEntityRef record = m_identityMap.materialize(m_context, row);
        if (!record->isDeleted())
            records.append(std::move(record));
    });
    return records;
}

// Both limit and offset count table rows, including those whose records are then left out as
// deleted, so a page can be shorter than `limit` before the end of the list.
QList<PacketEntityRef> PacketQueries::fetch(PacketQuery query, qint64 limit, qint64 offset) const
{
    sqlite3_stmt *stmt = m_page[queryIndex(query)];
    ResetOnExit reset{stmt};
    sqlite3_bind_int64(stmt, 1, limit);
    sqlite3_bind_int64(stmt, 2, std::max<qint64>(0, offset));
    return readRecords(stmt, limit);
}

qint64 PacketQueries::count(PacketQuery query) const
{
    return m_connection.single(m_count[queryIndex(query)]);
}

QList<PacketEntityRef> PacketQueries::fetchByAnchor(sqlite3_stmt *stmt, PacketQuery query,
                                                    const PacketEntity::SortKey &anchor, qint64 limit) const
{
    // An anchor without the sort attribute gives an empty list here; readPage() is the one that
    // can continue from such a row.
    if (!QueryOrder::of(query).hasAttribute(anchor))
        return {};
    ResetOnExit reset{stmt};
    bindKey(stmt, query, anchor);
    sqlite3_bind_int64(stmt, 3, limit);
    return readRecords(stmt);
}

QList<PacketEntityRef> PacketQueries::fetchAfter(PacketQuery query, const PacketEntity::SortKey &anchor,
                                                 qint64 limit) const
{
    return fetchByAnchor(m_after[queryIndex(query)], query, anchor, limit);
}

QList<PacketEntityRef> PacketQueries::fetchBefore(PacketQuery query, const PacketEntity::SortKey &anchor,
                                                  qint64 limit) const
{
    QList<PacketEntityRef> records = fetchByAnchor(m_before[queryIndex(query)], query, anchor, limit);
    // The statement runs backwards so that LIMIT keeps the rows nearest the anchor. With rows 1 to
    // 9, anchor 7 and limit 3 it reads 6, 5, 4, and reversing restores list order as 4, 5, 6.
    std::reverse(records.begin(), records.end());
    return records;
}

QList<PacketEntityRef> PacketQueries::fetchTrafficFrom(const PacketEntity::SortKey &anchor, qint64 skip,
                                                       qint64 limit) const
{
    if (!anchor.timestampMs)
        return {};
    sqlite3_stmt *stmt = m_trafficFrom;
    ResetOnExit reset{stmt};
    bindKey(stmt, PacketQuery::Traffic, anchor);
    sqlite3_bind_int64(stmt, 3, limit);
    // The statement reads in reversed order, so `skip` passes over the rows met first on the way
    // back from the anchor, before the result is turned round.
    sqlite3_bind_int64(stmt, 4, std::max<qint64>(0, skip));
    QList<PacketEntityRef> records = readRecords(stmt, limit);
    std::reverse(records.begin(), records.end());
    return records;
}

QList<PacketEntityRef> PacketQueries::readPage(PacketQuery query, const std::optional<PacketEntity::SortKey> &after,
                                               qint64 limit) const
{
    // Each query is two runs of rows: those with the sort attribute and those without it
    // (stored packets: nameless ones first; traffic: untimed ones last). A run is read from
    // its start or from after a row of it, until the page is full or the run ends.
    const QueryOrder &order = QueryOrder::of(query);
    const int q = queryIndex(query);
    const bool absentFirst = order.absentFirst();
    std::optional<PacketEntity::SortKey> anchor = after;
    bool inAbsentRun = anchor ? !order.hasAttribute(*anchor) : absentFirst;
    QList<PacketEntityRef> records;
    // With 2 nameless and 10 named stored packets and a limit of 5, the first round asks for 5
    // rows and gets 2, so the run has ended; the second round asks the named run for 3 and fills
    // the page.
    while (records.size() < limit) {
        sqlite3_stmt *stmt = nullptr;
        if (inAbsentRun) {
            stmt = m_absentAfter[q];
            // Before the run's first row key.
            const qint64 start = absentFirst ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
            sqlite3_bind_int64(stmt, 2, anchor ? anchor->storeKey : start);
        } else if (anchor) {
            stmt = m_after[q];
            bindKey(stmt, query, *anchor);
        } else {
            stmt = m_presentFirst[q];
        }
        // Ends with each round, because SQLite refuses new bindings on a statement that was
        // stepped and not reset, and the next round may use the same one.
        ResetOnExit reset{stmt};
        const qint64 wanted = limit - records.size();
        sqlite3_bind_int64(stmt, 3, wanted);
        // Counts rows read, not records kept. Counting only kept records would make a run with
        // deleted ones look finished too early.
        qint64 rows = 0;
        m_connection.readRows(stmt, [&](sqlite3_stmt *row) {
            ++rows;
            PacketEntityRef record = m_identityMap.readOnce(row);
            // The next run, or the next round of this one, starts after the last row read,
            // also when that row is left out as deleted.
            anchor = record->storedSortKey();
            if (!record->isDeleted())
                records.append(std::move(record));
        });
        // A full batch means the run may have more rows. The loop condition then decides whether
        // records left out as deleted still have to be made up for.
        if (rows == wanted)
            continue;
        if (inAbsentRun != absentFirst)
            break; // the second run has ended: so has the query
        inAbsentRun = !inAbsentRun;
        // The anchor belongs to the run that just ended; the other run starts from its beginning.
        anchor.reset();
    }
    return records;
}

QList<PacketEntityRef> PacketQueries::fetchStoredPacketsNamed(const QString &name) const
{
    sqlite3_stmt *stmt = m_named;
    ResetOnExit reset{stmt};
    RecordRow::bindText(stmt, 1, name);
    return readRecords(stmt);
}

qint64 PacketQueries::countBefore(PacketQuery query, const PacketEntity::SortKey &key) const
{
    const int q = queryIndex(query);
    const bool has = QueryOrder::of(query).hasAttribute(key);
    // Slot 1 compares attribute and row key, slot 0 serves keys without the attribute and takes
    // only the row key as ?2.
    sqlite3_stmt *stmt = m_countBefore[q][has ? 1 : 0];
    if (has)
        bindKey(stmt, query, key);
    else
        sqlite3_bind_int64(stmt, 2, key.storeKey);
    return m_connection.single(stmt);
}

qint64 PacketQueries::lastStoreKey() const
{
    return m_connection.single(m_lastKey);
}

// Given an earlier lastStoreKey(), this tells how many rows of the query have been added since and
// are still there.
qint64 PacketQueries::countAfterKey(PacketQuery query, qint64 storeKey) const
{
    sqlite3_stmt *stmt = m_afterKey[queryIndex(query)];
    sqlite3_bind_int64(stmt, 1, storeKey);
    return m_connection.single(stmt);
}
