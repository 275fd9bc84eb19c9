#include "store/trafficsearchplanner.h"

#include "store/contextconnection.h"
#include "store/identitymap.h"
#include "store/packetquery.h"
#include "store/storeschema.h"

#include <QScopeGuard>

#include <limits>

using namespace StoreSqlite;

TrafficSearchPage TrafficSearchPlanner::search(const TrafficFilter &filter,
                                              const std::optional<PacketEntity::SortKey> &after, qint64 limit,
                                              bool intoContext, qint64 scanBudget) const
{
    using namespace TrafficSearchSql;
    constexpr qint64 kTop = std::numeric_limits<qint64>::max();

    TrafficSearchPage page;
    if (limit <= 0)
        return page;
    const QByteArray columns(StoreSchema::kColumns);
    const QByteArray predicateSql = predicate(filter);
    const bool byKind = filter.directions != 0 || filter.methods != 0;
    const QueryOrder &order = QueryOrder::of(PacketQuery::Traffic);
    qint64 rowsRead = 0;
    // One snapshot for every statement below: the index's terms for a short text and the
    // candidates they give must come from the same state of the index.
    sqlite3 *db = m_connection.db();
    const bool ownSnapshot = sqlite3_get_autocommit(db) != 0 && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    const auto endSnapshot = qScopeGuard([&] {
        if (ownSnapshot)
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    });
    std::optional<QByteArray> match;

    auto prepareRead = [this](Statement &stmt, const QByteArray &sql) { m_connection.prepareRead(stmt, sql); };
    // Reads the matches of `sql` into the page; parameters :ts, :pk, :limit, :window.
    auto read = [&](const QByteArray &sql, qint64 ts, qint64 pk, qint64 window) {
        Statement stmt;
        prepareRead(stmt, sql);
        TrafficSearchSql::bind(stmt, filter, match);
        bindInt(stmt, ":ts", ts);
        bindInt(stmt, ":pk", pk);
        bindInt(stmt, ":window", window);
        bindInt(stmt, ":limit", limit - rowsRead);
        m_connection.readRows(stmt, [&](sqlite3_stmt *row) {
            ++rowsRead;
            PacketEntityRef record = intoContext ? m_identityMap.materialize(m_context, row) : m_identityMap.readOnce(row);
            page.last = record->storedSortKey();
            if (!record->isDeleted())
                page.records.append(std::move(record));
        });
    };
    auto single = [&](const QByteArray &sql, qint64 ts, qint64 pk, qint64 skip, qint64 *second = nullptr) {
        Statement stmt;
        prepareRead(stmt, sql);
        bindInt(stmt, ":ts", ts);
        bindInt(stmt, ":pk", pk);
        bindInt(stmt, ":skip", skip);
        std::optional<qint64> value;
        m_connection.readRows(stmt, [&](sqlite3_stmt *row) {
            value = sqlite3_column_int64(row, 0);
            if (second)
                *second = sqlite3_column_int64(row, 1);
        });
        return value;
    };

    // The timed rows after (:ts, :pk), newest first, down the time index.
    const QByteArray newest = "SELECT * FROM PacketEntity WHERE " + order.rows() + " AND " + order.attribute()
        + " IS NOT NULL AND " + order.follows(":ts", ":pk") + " ORDER BY " + order.orderBy();
    const QByteArray window = "SELECT " + columns + " FROM (" + newest + " LIMIT :window) AS e WHERE "
        + predicateSql + " ORDER BY " + order.orderBy() + " LIMIT :limit";
    const QByteArray range = " AND " + order.attribute("e.") + " IS NOT NULL AND " + order.follows(":ts", ":pk", "e.")
        + " AND ";
    const QByteArray ordered = " ORDER BY " + order.orderBy("e.") + " LIMIT :limit";
    const QByteArray traffic = " WHERE " + order.rows("e.");
    // The key of the row `skip` rows below the anchor, when there is one.
    auto rowBelow = [&](qint64 ts, qint64 *pk, qint64 skip) {
        return single("SELECT timestamp, pk FROM (" + newest + " LIMIT 1 OFFSET :skip)", ts, *pk, skip, pk);
    };
    // How many rows a query of one count column gives, up to kCap.
    auto capped = [&](const QByteArray &rows) {
        Statement stmt;
        const QByteArray sql = "SELECT count(*) FROM (" + rows + " LIMIT " + QByteArray::number(kCap) + ")";
        prepareRead(stmt, sql);
        TrafficSearchSql::bind(stmt, filter, match);
        qint64 n = 0;
        m_connection.readRows(stmt, [&](sqlite3_stmt *row) { n = sqlite3_column_int64(row, 0); });
        return n;
    };
    if (!after || after->timestampMs) {
        qint64 ts = after ? *after->timestampMs : kTop;
        qint64 pk = after ? after->storeKey : kTop;
        read(window, ts, pk, kWindow);
        std::optional<qint64> windowEnd;
        if (rowsRead < limit)
            windowEnd = rowBelow(ts, &pk, kWindow - 1);
        if (windowEnd) {
            ts = *windowEnd;
            // The index that narrows most, unless both leave many rows.
            match = indexQuery(db, filter);
            const bool textIndex = match.has_value();
            const bool kindNarrow = byKind
                && capped("SELECT 1 FROM PacketEntity INDEXED BY PacketEntity_traffic_kind WHERE " + order.rows() + " AND "
                          + kindCondition(filter))
                    < kCap;
            // The candidates include the records the indexer has not reached yet: a long
            // tail of them (recording without pause) makes the index no narrower than a scan.
            const bool textNarrow = textIndex && capped(indexedCandidates()) < kCap;
            if (kindNarrow && (!textIndex || !textNarrow)) {
                read("SELECT " + columns + " FROM PacketEntity AS e INDEXED BY PacketEntity_traffic_kind" + traffic
                         + range + predicateSql + ordered,
                     ts, pk, 0);
            } else if (textNarrow || (textIndex && !byKind && scanBudget < 0)) {
                // (Unbudgeted, for the command line, the index beats a scan of every row
                // even with many candidates; on the main thread the budgeted scan below
                // bounds each turn instead.)
                read("SELECT " + columns + " FROM (" + indexedCandidates() + ") AS c CROSS JOIN PacketEntity AS e"
                                           " ON e.pk = c.k"
                         + traffic + range + predicateSql + ordered,
                     ts, pk, 0);
            } else {
                // No index narrows it (a short text of many records, or a text and a filter
                // that each keep many, mostly older than the newest rows):
                // row by row down the time index, `scanBudget` rows at a time.
                if (scanBudget < 0) {
                    read("SELECT " + columns + " FROM PacketEntity AS e" + traffic + range + predicateSql
                             + ordered,
                         ts, pk, 0);
                } else {
                    read(window, ts, pk, scanBudget);
                    if (rowsRead < limit) {
                        if (const std::optional<qint64> end = rowBelow(ts, &pk, scanBudget - 1)) {
                            // More rows to look at: the caller goes on from the last one looked at.
                            PacketEntity::SortKey key;
                            key.traffic = 1;
                            key.timestampMs = *end;
                            key.storeKey = pk;
                            page.last = key;
                            page.partial = true;
                            return page;
                        }
                    }
                }
            }
        }
    }
    if (rowsRead < limit) {
        // Records without a time come last, newest key first.
        const qint64 pk = after && !after->timestampMs ? after->storeKey : kTop;
        read("SELECT " + columns + " FROM PacketEntity AS e WHERE " + order.absentFollows(":pk", "e.") + " AND "
                 + predicateSql + " ORDER BY " + order.keyOrderBy("e.") + " LIMIT :limit",
             0, pk, 0);
    }
    page.atEnd = rowsRead < limit;
    return page;
}
