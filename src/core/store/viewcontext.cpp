#include "store/viewcontext.h"

#include "common/fatal.h"
#include "store/sqlitesupport.h"
#include "store/storeschema.h"
#include "store/trafficsearch.h"
#include "store/trafficsearchsql.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

using namespace StoreSqlite;

namespace {

std::optional<QString> columnText(sqlite3_stmt *stmt, int column)
{
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(stmt, column));
}

std::optional<QUuid> columnUuid(sqlite3_stmt *stmt, int column)
{
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_BLOB:
        if (sqlite3_column_bytes(stmt, column) == 16) {
            const QByteArray bytes(static_cast<const char *>(sqlite3_column_blob(stmt, column)), 16);
            return QUuid::fromRfc4122(bytes);
        }
        return std::nullopt;
    case SQLITE_TEXT: {
        const QUuid uuid(*columnText(stmt, column));
        return uuid.isNull() ? std::nullopt : std::optional<QUuid>(uuid);
    }
    default:
        return std::nullopt;
    }
}

std::optional<double> columnReal(sqlite3_stmt *stmt, int column)
{
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(stmt, column);
}

void bindUuid(sqlite3_stmt *stmt, int index, const std::optional<QUuid> &value)
{
    if (!value) {
        sqlite3_bind_null(stmt, index);
        return;
    }
    const QByteArray bytes = value->toRfc4122();
    sqlite3_bind_blob(stmt, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
}

std::optional<QDateTime> columnTimestamp(sqlite3_stmt *stmt, int column)
{
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(sqlite3_column_int64(stmt, column));
}

void bindText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value)
{
    if (!value) {
        sqlite3_bind_null(stmt, index);
        return;
    }
    const QByteArray utf8 = value->toUtf8();
    sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

// UTF-8 byte order is the order of the file's BINARY collation.
int compareNames(const QString &a, const QString &b)
{
    const QByteArray ua = a.toUtf8();
    const QByteArray ub = b.toUtf8();
    return ua < ub ? -1 : (ub < ua ? 1 : 0);
}

} // namespace

struct ViewContext::Private {
    sqlite3 *db = nullptr;
    QString path;

    Statement insert, update, remove, selectByKey, begin, commit, rollback, dataVersion, lastKey;
    // The search index's row of a changed traffic record (TrafficIndexer writes those of new
    // records, a trigger removes those of deleted ones), and how far the indexer has come.
    Statement searchInsert, searchRemove, indexedTo;
    Statement page[2], count[2], afterKey[2], after[2], before_[2], trafficFrom, named, idRange;
    // [query]: the rows whose sort attribute is present, from the first; those where it is
    // absent, after a row key (in the query's order of row keys)
    Statement presentFirst[2], absentAfter[2];
    // [query][sort key has its attribute] : rows before a key
    Statement before[2][2];

    std::vector<PacketEntityRef> inserted;
    std::vector<PacketEntityRef> updated;
    QSet<PacketEntity *> updatedSet;
    std::vector<PacketEntityRef> deleted;
    QList<PacketQuery> clearing;

    // Identity map: the loaded object of each row, held weakly so records nobody uses go away.
    QHash<qint64, std::weak_ptr<PacketEntity>> loaded;
    qsizetype sweepAt = 1024;

    QTimer poll;
    qint64 dataVersion_ = -1;
    bool externalTouchedLoaded = false;
    bool unreportedToCaller = false;

    bool prepare(Statement &statement, const QByteArray &sql)
    {
        return sqlite3_prepare_v3(db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                  &statement.stmt, nullptr)
            == SQLITE_OK;
    }

    // The record of the row the statement is on: the loaded object when there is one,
    // otherwise a free-standing record, of no context and outside the identity map.
    PacketEntityRef readOnce(sqlite3_stmt *stmt) const
    {
        const qint64 key = sqlite3_column_int64(stmt, 0);
        auto it = loaded.constFind(key);
        if (it != loaded.cend()) {
            if (PacketEntityRef existing = it->lock())
                return existing;
        }
        auto record = std::make_shared<PacketEntity>();
        readInto(*record, stmt);
        record->m_storeKey = key;
        record->m_stored = record->currentSortKey();
        return record;
    }

    // As readOnce(), and a new record joins the context and its identity map.
    PacketEntityRef materialize(ViewContext *context, sqlite3_stmt *stmt)
    {
        PacketEntityRef record = readOnce(stmt);
        if (!record->m_context) {
            record->m_context = context;
            loaded.insert(record->m_storeKey, record);
        }
        return record;
    }

    static void readInto(PacketEntity &r, sqlite3_stmt *stmt)
    {
        r.m_id = columnUuid(stmt, 1);
        r.m_name = columnText(stmt, 2);
        r.m_asciistring = columnText(stmt, 3);
        r.m_errorstring = columnText(stmt, 4);
        r.m_fromip = columnText(stmt, 5);
        r.m_fromport = qint32(sqlite3_column_int64(stmt, 6));
        r.m_hexstring = columnText(stmt, 7);
        r.m_port = qint32(sqlite3_column_int64(stmt, 8));
        r.m_requestpath = columnText(stmt, 9);
        r.m_tcporudp = columnText(stmt, 10);
        r.m_timestamp = columnTimestamp(stmt, 11);
        r.m_toip = columnText(stmt, 12);
        r.m_traffic = qint16(sqlite3_column_int64(stmt, 13));
        r.m_replyTo = columnUuid(stmt, 14);
        r.m_rttMs = columnReal(stmt, 15);
    }

    static bool sameValues(const PacketEntity &a, const PacketEntity &b)
    {
        return a.m_id == b.m_id && a.m_name == b.m_name && a.m_asciistring == b.m_asciistring
            && a.m_errorstring == b.m_errorstring && a.m_fromip == b.m_fromip && a.m_fromport == b.m_fromport
            && a.m_hexstring == b.m_hexstring && a.m_port == b.m_port && a.m_requestpath == b.m_requestpath
            && a.m_tcporudp == b.m_tcporudp && a.m_timestamp == b.m_timestamp && a.m_toip == b.m_toip
            && a.m_traffic == b.m_traffic && a.m_replyTo == b.m_replyTo && a.m_rttMs == b.m_rttMs;
    }

    // The UTF-8 texts of one bound record, kept until the statement has run so that SQLite
    // can use them in place instead of copying each one.
    using BoundTexts = std::array<QByteArray, 8>;

    static void bindHeldText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value, QByteArray &held)
    {
        if (!value) {
            sqlite3_bind_null(stmt, index);
            return;
        }
        held = value->toUtf8();
        sqlite3_bind_text(stmt, index, held.constData(), int(held.size()), SQLITE_STATIC);
    }

    // Binds the fifteen written attributes in the column order of the insert and update;
    // `held` must outlive the statement's run.
    static void bindValues(sqlite3_stmt *stmt, const PacketEntity &r, BoundTexts &held)
    {
        bindUuid(stmt, 1, r.m_id);
        bindHeldText(stmt, 2, r.m_name, held[0]);
        bindHeldText(stmt, 3, r.m_asciistring, held[1]);
        bindHeldText(stmt, 4, r.m_errorstring, held[2]);
        bindHeldText(stmt, 5, r.m_fromip, held[3]);
        sqlite3_bind_int64(stmt, 6, r.m_fromport);
        bindHeldText(stmt, 7, r.m_hexstring, held[4]);
        sqlite3_bind_int64(stmt, 8, r.m_port);
        bindHeldText(stmt, 9, r.m_requestpath, held[5]);
        bindHeldText(stmt, 10, r.m_tcporudp, held[6]);
        if (r.m_timestamp && r.m_timestamp->isValid())
            sqlite3_bind_int64(stmt, 11, r.m_timestamp->toMSecsSinceEpoch());
        else
            sqlite3_bind_null(stmt, 11);
        bindHeldText(stmt, 12, r.m_toip, held[7]);
        sqlite3_bind_int64(stmt, 13, r.m_traffic);
        bindUuid(stmt, 14, r.m_replyTo);
        if (r.m_rttMs)
            sqlite3_bind_double(stmt, 15, *r.m_rttMs);
        else
            sqlite3_bind_null(stmt, 15);
    }

    // Steps a statement that returns no rows.
    int run(sqlite3_stmt *stmt)
    {
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    int runRetrying(sqlite3_stmt *stmt)
    {
        QDeadlineTimer deadline(kBusyGiveUpMs);
        for (;;) {
            const int rc = run(stmt);
            if (!isBusy(rc) || deadline.hasExpired())
                return rc;
            QThread::msleep(2);
        }
    }

    // A read that stops before its last row (a damaged page, an I/O error) is a failure of the
    // store, never a shorter answer: the program stops as it does for a failed save.
    [[noreturn]] void readFailed() const
    {
        fatalError(errorFrom(db, path, QStringLiteral("The store could not be read")).message());
    }

    // Steps a read to its end, handing each row to `onRow`. Another connection's lock is
    // waited out as long as no row has been handed on.
    template <typename OnRow>
    void readRows(sqlite3_stmt *stmt, OnRow &&onRow) const
    {
        QDeadlineTimer deadline(kBusyGiveUpMs);
        bool anyRow = false;
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                anyRow = true;
                onRow(stmt);
            } else if (rc == SQLITE_DONE) {
                return;
            } else if (!anyRow && isBusy(rc) && !deadline.hasExpired()) {
                sqlite3_reset(stmt);
                QThread::msleep(2);
            } else {
                readFailed();
            }
        }
    }

    // The one value of a query that always returns one row.
    qint64 single(sqlite3_stmt *stmt) const
    {
        ResetOnExit reset{stmt};
        std::optional<qint64> value;
        readRows(stmt, [&](sqlite3_stmt *row) { value = sqlite3_column_int64(row, 0); });
        if (!value)
            readFailed();
        return *value;
    }

    // The saved records a read returns, in its order; those deleted but not yet saved are left out.
    QList<PacketEntityRef> readRecords(ViewContext *context, sqlite3_stmt *stmt, qint64 expected = 0)
    {
        QList<PacketEntityRef> records;
        if (expected > 0)
            records.reserve(expected);
        readRows(stmt, [&](sqlite3_stmt *row) {
            PacketEntityRef record = materialize(context, row);
            if (!record->m_deleted)
                records.append(std::move(record));
        });
        return records;
    }

    QList<PacketEntityRef> fetchByAnchor(ViewContext *context, sqlite3_stmt *stmt, PacketQuery query,
                                         const PacketEntity::SortKey &anchor, qint64 limit)
    {
        QList<PacketEntityRef> records;
        if (query == PacketQuery::StoredPackets ? !anchor.name : !anchor.timestampMs)
            return records;
        ResetOnExit reset{stmt};
        if (query == PacketQuery::StoredPackets)
            bindText(stmt, 1, anchor.name);
        else
            sqlite3_bind_int64(stmt, 1, *anchor.timestampMs);
        sqlite3_bind_int64(stmt, 2, anchor.storeKey);
        sqlite3_bind_int64(stmt, 3, limit);
        return readRecords(context, stmt);
    }

    // Empties `query` in the open transaction. With few rows to keep (the stored packets when
    // the log goes), they are set aside, the table is truncated, which frees its pages without
    // visiting each row, and they come back with their keys; the per-row delete trigger would
    // stop the truncation, so it steps aside meanwhile and the counts are rebuilt. Otherwise
    // one DELETE does it.
    int clearAll(PacketQuery query, qint64 *removed)
    {
        const int index = query == PacketQuery::StoredPackets ? 0 : 1;
        const QByteArray predicate = index == 0 ? "traffic = 0" : "traffic > 0";
        *removed = single(count[index]);
        const qint64 kept = single(count[0]) + single(count[1]) - *removed;
        if (*removed == 0)
            return SQLITE_OK;
        if (kept >= *removed)
            return sqlite3_exec(db, "DELETE FROM main.PacketEntity WHERE " + predicate, nullptr, nullptr, nullptr);

        // Every per-row delete trigger: the count's and the search index's.
        QList<QByteArray> triggerNames, triggers;
        {
            Statement read;
            if (!prepare(read, "SELECT name, sql FROM main.sqlite_master WHERE type = 'trigger'"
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
        if (index == 1) {
            script += "DROP TABLE main.TrafficSearch;" WIRELARK_TRAFFIC_SEARCH_TABLE ";"
                      "UPDATE main.TrafficSearchProgress SET indexedTo ="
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
        if (prepare(secureDelete, "PRAGMA main.secure_delete") && sqlite3_step(secureDelete) == SQLITE_ROW)
            previous = sqlite3_column_int(secureDelete, 0);
        sqlite3_exec(db, "PRAGMA main.secure_delete = FAST", nullptr, nullptr, nullptr);
        const int rc = sqlite3_exec(db, script.constData(), nullptr, nullptr, nullptr);
        const QByteArray restore = "PRAGMA main.secure_delete = " + QByteArray::number(previous);
        sqlite3_exec(db, restore.constData(), nullptr, nullptr, nullptr);
        return rc;
    }

    // Writes the search index's row of a traffic record.
    int indexForSearch(const PacketEntity &r, qint64 key)
    {
        sqlite3_stmt *stmt = searchInsert;
        sqlite3_bind_int64(stmt, 1, key);
        QByteArray held[3];
        bindHeldText(stmt, 2, r.m_asciistring, held[0]);
        bindHeldText(stmt, 3, indexedHex(r.m_hexstring), held[1]);
        bindHeldText(stmt, 4, indexedAddress(r), held[2]);
        return run(stmt);
    }

    void sweep()
    {
        if (loaded.size() < sweepAt)
            return;
        for (auto it = loaded.begin(); it != loaded.end();) {
            if (it->expired())
                it = loaded.erase(it);
            else
                ++it;
        }
        sweepAt = std::max<qsizetype>(1024, loaded.size() * 2);
    }
};

static int queryIndex(PacketQuery query)
{
    return query == PacketQuery::StoredPackets ? 0 : 1;
}

ViewContext::ViewContext(sqlite3 *db, const QString &path, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
    , m_db(db)
{
    d->db = db;
    d->path = path;
    // Other processes' saves show within a second wherever an event loop runs, whoever else
    // also calls checkForExternalChanges().
    d->poll.setInterval(1000);
    connect(&d->poll, &QTimer::timeout, this, [this] {
        // The caller that polls for itself must still hear of what this tick found.
        if (detectExternalChanges())
            d->unreportedToCaller = true;
    });
    if (QCoreApplication::instance())
        d->poll.start();
}

ViewContext::~ViewContext()
{
    // Records outliving the context must not call back into it.
    for (auto &weak : d->loaded) {
        if (auto record = weak.lock())
            record->m_context = nullptr;
    }
    for (auto &record : d->inserted)
        record->m_context = nullptr;
}

bool ViewContext::prepareStatements()
{
    Private &p = *d;
    const QByteArray columns(StoreSchema::kColumns);
    const QByteArray values = "(id, name, asciistring, errorstring, fromip, fromport, hexstring, port, "
                              "requestpath, tcporudp, timestamp, toip, traffic, replyTo, rttMs)";
    bool ok = p.prepare(p.insert, "INSERT INTO PacketEntity " + values
                                      + " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)")
        && p.prepare(p.update,
                     "UPDATE PacketEntity SET id = ?1, name = ?2, asciistring = ?3, errorstring = ?4, "
                     "fromip = ?5, fromport = ?6, hexstring = ?7, port = ?8, requestpath = ?9, "
                     "tcporudp = ?10, timestamp = ?11, toip = ?12, traffic = ?13, replyTo = ?14, "
                     "rttMs = ?15 WHERE pk = ?16")
        && p.prepare(p.remove, "DELETE FROM PacketEntity WHERE pk = ?1")
        && p.prepare(p.searchInsert, "INSERT INTO TrafficSearch (rowid, ascii, hex, address) VALUES (?1, ?2, ?3, ?4)")
        && p.prepare(p.searchRemove, "DELETE FROM TrafficSearch WHERE rowid = ?1")
        && p.prepare(p.indexedTo, "SELECT indexedTo FROM TrafficSearchProgress")
        && p.prepare(p.selectByKey, "SELECT " + columns + " FROM PacketEntity WHERE pk = ?1")
        && p.prepare(p.begin, "BEGIN IMMEDIATE") && p.prepare(p.commit, "COMMIT")
        && p.prepare(p.rollback, "ROLLBACK") && p.prepare(p.dataVersion, "PRAGMA data_version")
        && p.prepare(p.lastKey, "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'PacketEntity'), 0)")
        && p.prepare(p.page[0], "SELECT " + columns
                                    + " FROM PacketEntity WHERE traffic = 0 ORDER BY name, pk LIMIT ?1 OFFSET ?2")
        && p.prepare(p.page[1], "SELECT " + columns
                                    + " FROM PacketEntity WHERE traffic > 0 ORDER BY timestamp DESC, pk DESC"
                                      " LIMIT ?1 OFFSET ?2")
        && p.prepare(p.after[0], "SELECT " + columns
                                     + " FROM PacketEntity WHERE traffic = 0 AND (name, pk) > (?1, ?2)"
                                       " ORDER BY name, pk LIMIT ?3")
        && p.prepare(p.before_[0], "SELECT " + columns
                                       + " FROM PacketEntity WHERE traffic = 0 AND (name, pk) < (?1, ?2)"
                                         " ORDER BY name DESC, pk DESC LIMIT ?3")
        && p.prepare(p.after[1], "SELECT " + columns
                                     + " FROM PacketEntity WHERE traffic > 0 AND (timestamp, pk) < (?1, ?2)"
                                       " ORDER BY timestamp DESC, pk DESC LIMIT ?3")
        && p.prepare(p.before_[1], "SELECT " + columns
                                       + " FROM PacketEntity WHERE traffic > 0 AND (timestamp, pk) > (?1, ?2)"
                                         " ORDER BY timestamp, pk LIMIT ?3")
        && p.prepare(p.trafficFrom, "SELECT " + columns
                                        + " FROM PacketEntity WHERE traffic > 0 AND (timestamp, pk) >= (?1, ?2)"
                                          " ORDER BY timestamp, pk LIMIT ?3 OFFSET ?4")
        && p.prepare(p.presentFirst[0], "SELECT " + columns
                                            + " FROM PacketEntity WHERE traffic = 0 AND name IS NOT NULL"
                                              " ORDER BY name, pk LIMIT ?3")
        && p.prepare(p.presentFirst[1], "SELECT " + columns
                                            + " FROM PacketEntity WHERE traffic > 0 AND timestamp IS NOT NULL"
                                              " ORDER BY timestamp DESC, pk DESC LIMIT ?3")
        && p.prepare(p.absentAfter[0], "SELECT " + columns
                                           + " FROM PacketEntity WHERE traffic = 0 AND name IS NULL AND pk > ?2"
                                             " ORDER BY pk LIMIT ?3")
        && p.prepare(p.absentAfter[1], "SELECT " + columns
                                           + " FROM PacketEntity WHERE traffic > 0 AND timestamp IS NULL AND pk < ?2"
                                             " ORDER BY pk DESC LIMIT ?3")
        && p.prepare(p.named, "SELECT " + columns + " FROM PacketEntity WHERE traffic = 0 AND name = ?1 ORDER BY pk")
        // Blobs compare byte by byte: the ids that begin with a prefix lie between the prefix
        // filled up with zero bits and the prefix filled up with one bits.
        && p.prepare(p.idRange, "SELECT " + columns + " FROM PacketEntity WHERE id BETWEEN ?1 AND ?2 ORDER BY pk LIMIT ?3")
        && p.prepare(p.count[0], "SELECT coalesce(sum(n), 0) FROM PacketCount WHERE traffic = 0")
        && p.prepare(p.count[1], "SELECT coalesce(sum(n), 0) FROM PacketCount WHERE traffic > 0")
        && p.prepare(p.afterKey[0], "SELECT count(*) FROM PacketEntity WHERE pk > ?1 AND traffic = 0")
        && p.prepare(p.afterKey[1], "SELECT count(*) FROM PacketEntity WHERE pk > ?1 AND traffic > 0")
        // Absent names sort first; name = ?1 ties are broken by the row key ascending.
        && p.prepare(p.before[0][0], "SELECT count(*) FROM PacketEntity WHERE traffic = 0 AND name IS NULL"
                                     " AND pk < ?2")
        && p.prepare(p.before[0][1],
                     "SELECT (SELECT count(*) FROM PacketEntity WHERE traffic = 0 AND name IS NULL)"
                     " + (SELECT count(*) FROM PacketEntity WHERE traffic = 0 AND name < ?1)"
                     " + (SELECT count(*) FROM PacketEntity WHERE traffic = 0 AND name = ?1 AND pk < ?2)")
        // Absent timestamps sort last; equal times are broken by the row key descending.
        && p.prepare(p.before[1][0],
                     "SELECT (SELECT count(*) FROM PacketEntity WHERE traffic > 0 AND timestamp IS NOT NULL)"
                     " + (SELECT count(*) FROM PacketEntity WHERE traffic > 0 AND timestamp IS NULL AND pk > ?2)")
        && p.prepare(p.before[1][1],
                     "SELECT (SELECT count(*) FROM PacketEntity WHERE traffic > 0 AND timestamp > ?1)"
                     " + (SELECT count(*) FROM PacketEntity WHERE traffic > 0 AND timestamp = ?1 AND pk > ?2)");
    if (ok)
        p.dataVersion_ = p.single(p.dataVersion);
    return ok;
}

PacketEntityRef ViewContext::createEntity()
{
    auto record = std::make_shared<PacketEntity>();
    record->m_context = this;
    d->inserted.push_back(record);
    return record;
}

void ViewContext::deleteEntity(const PacketEntityRef &record)
{
    if (!record || record->m_context != this || record->m_deleted)
        return;
    record->m_deleted = true;
    if (record->m_storeKey == 0) {
        std::erase(d->inserted, record);
        return;
    }
    if (d->updatedSet.remove(record.get()))
        std::erase(d->updated, record);
    d->deleted.push_back(record);
}

void ViewContext::deleteAll(PacketQuery query)
{
    if (!d->clearing.contains(query))
        d->clearing.append(query);
    // Saved records of the query that were to be changed or deleted one by one go with the
    // rest; their rows are gone before those statements would run.
    auto covered = [query](const PacketEntityRef &record) {
        return record->m_storeKey != 0 && matches(query, record->m_stored);
    };
    for (const auto &record : d->updated) {
        if (covered(record))
            d->updatedSet.remove(record.get());
    }
    std::erase_if(d->updated, covered);
    std::erase_if(d->deleted, covered);
}

bool ViewContext::hasChanges() const
{
    return !d->inserted.empty() || !d->updated.empty() || !d->deleted.empty() || !d->clearing.isEmpty();
}

void ViewContext::entityChanged(PacketEntity *record)
{
    if (d->updatedSet.contains(record))
        return;
    const auto it = d->loaded.constFind(record->m_storeKey);
    if (it == d->loaded.cend())
        return;
    PacketEntityRef strong = it->lock();
    if (strong.get() != record)
        return;
    d->updatedSet.insert(record);
    d->updated.push_back(std::move(strong));
}

void ViewContext::save()
{
    if (auto error = trySave())
        fatalError(error->message());
}

std::optional<StoreError> ViewContext::trySave()
{
    if (!hasChanges())
        return std::nullopt;

    auto fail = [this](const QString &what) {
        StoreError error = errorFrom(d->db, d->path, what);
        if (!sqlite3_get_autocommit(d->db))
            d->run(d->rollback);
        return error;
    };

    if (d->runRetrying(d->begin) != SQLITE_OK)
        return fail(QStringLiteral("The store could not start a transaction"));

    qint64 clearedRows = 0;
    for (PacketQuery query : std::as_const(d->clearing)) {
        qint64 removed = 0;
        if (d->clearAll(query, &removed) != SQLITE_OK)
            return fail(QStringLiteral("The records could not be deleted"));
        clearedRows += removed;
    }
    for (const auto &record : d->deleted) {
        sqlite3_bind_int64(d->remove, 1, record->m_storeKey);
        if (d->run(d->remove) != SQLITE_OK)
            return fail(QStringLiteral("A record could not be deleted"));
    }
    for (const auto &record : d->updated) {
        Private::BoundTexts held;
        Private::bindValues(d->update, *record, held);
        sqlite3_bind_int64(d->update, 16, record->m_storeKey);
        if (d->run(d->update) != SQLITE_OK)
            return fail(QStringLiteral("A record could not be written"));
        if (record->m_stored.traffic > 0) {
            sqlite3_bind_int64(d->searchRemove, 1, record->m_storeKey);
            if (d->run(d->searchRemove) != SQLITE_OK)
                return fail(QStringLiteral("A record could not be written"));
        }
        // Records the indexer has reached are indexed again here; it reaches the others.
        if (record->m_traffic > 0 && record->m_storeKey <= d->single(d->indexedTo)
            && d->indexForSearch(*record, record->m_storeKey) != SQLITE_OK)
            return fail(QStringLiteral("A record could not be written"));
    }
    std::vector<qint64> newKeys;
    newKeys.reserve(d->inserted.size());
    for (const auto &record : d->inserted) {
        Private::BoundTexts held;
        Private::bindValues(d->insert, *record, held);
        if (d->run(d->insert) != SQLITE_OK)
            return fail(QStringLiteral("A record could not be written"));
        newKeys.push_back(sqlite3_last_insert_rowid(d->db));
    }
    if (d->runRetrying(d->commit) != SQLITE_OK)
        return fail(QStringLiteral("The store could not commit"));

    // Written: only now do the records take their keys and leave the pending lists.
    SaveChanges changes;
    changes.cleared = std::exchange(d->clearing, {});
    changes.clearedRows = clearedRows;
    for (auto it = d->loaded.begin(); !changes.cleared.isEmpty() && it != d->loaded.end();) {
        const PacketEntityRef record = it->lock();
        const bool gone = record
            && std::any_of(changes.cleared.cbegin(), changes.cleared.cend(),
                           [&](PacketQuery query) { return matches(query, record->m_stored); });
        if (gone)
            record->m_deleted = true;
        if (!record || gone)
            it = d->loaded.erase(it);
        else
            ++it;
    }
    changes.deleted.reserve(qsizetype(d->deleted.size()));
    for (auto &record : d->deleted) {
        changes.deletedBefore.append(record->m_stored);
        d->loaded.remove(record->m_storeKey);
        changes.deleted.append(std::move(record));
    }
    for (auto &record : d->updated) {
        changes.updatedBefore.append(record->m_stored);
        record->m_stored = record->currentSortKey();
        changes.updated.append(std::move(record));
    }
    for (size_t i = 0; i < d->inserted.size(); ++i) {
        auto &record = d->inserted[i];
        record->m_storeKey = newKeys[i];
        record->m_stored = record->currentSortKey();
        d->loaded.insert(newKeys[i], record);
        changes.inserted.append(std::move(record));
    }
    d->deleted.clear();
    d->updated.clear();
    d->updatedSet.clear();
    d->inserted.clear();
    d->sweep();
    Q_EMIT saved(changes);
    return std::nullopt;
}

QList<PacketEntityRef> ViewContext::fetch(PacketQuery query, qint64 limit, qint64 offset) const
{
    sqlite3_stmt *stmt = d->page[queryIndex(query)];
    ResetOnExit reset{stmt};
    sqlite3_bind_int64(stmt, 1, limit);
    sqlite3_bind_int64(stmt, 2, std::max<qint64>(0, offset));
    return d->readRecords(const_cast<ViewContext *>(this), stmt, limit);
}

QList<PacketEntityRef> ViewContext::fetchAfter(PacketQuery query, const PacketEntity::SortKey &anchor,
                                               qint64 limit) const
{
    return d->fetchByAnchor(const_cast<ViewContext *>(this), d->after[queryIndex(query)], query, anchor, limit);
}

QList<PacketEntityRef> ViewContext::fetchBefore(PacketQuery query, const PacketEntity::SortKey &anchor,
                                                qint64 limit) const
{
    QList<PacketEntityRef> records =
        d->fetchByAnchor(const_cast<ViewContext *>(this), d->before_[queryIndex(query)], query, anchor, limit);
    std::reverse(records.begin(), records.end());
    return records;
}

QList<PacketEntityRef> ViewContext::fetchTrafficFrom(const PacketEntity::SortKey &anchor, qint64 skip,
                                                    qint64 limit) const
{
    if (!anchor.timestampMs)
        return {};
    sqlite3_stmt *stmt = d->trafficFrom;
    ResetOnExit reset{stmt};
    sqlite3_bind_int64(stmt, 1, *anchor.timestampMs);
    sqlite3_bind_int64(stmt, 2, anchor.storeKey);
    sqlite3_bind_int64(stmt, 3, limit);
    sqlite3_bind_int64(stmt, 4, std::max<qint64>(0, skip));
    QList<PacketEntityRef> records = d->readRecords(const_cast<ViewContext *>(this), stmt, limit);
    std::reverse(records.begin(), records.end());
    return records;
}

QList<PacketEntityRef> ViewContext::readPage(PacketQuery query, const std::optional<PacketEntity::SortKey> &after,
                                             qint64 limit) const
{
    // Each query is two runs of rows: those with the sort attribute and those without it
    // (stored packets: nameless ones first; traffic: untimed ones last). A run is read from
    // its start or from after a row of it, until the page is full or the run ends.
    const int q = queryIndex(query);
    const bool absentFirst = query == PacketQuery::StoredPackets;
    auto hasAttribute = [q](const PacketEntity::SortKey &key) {
        return q == 0 ? key.name.has_value() : key.timestampMs.has_value();
    };
    std::optional<PacketEntity::SortKey> anchor = after;
    bool inAbsentRun = anchor ? !hasAttribute(*anchor) : absentFirst;
    QList<PacketEntityRef> records;
    while (records.size() < limit) {
        sqlite3_stmt *stmt = nullptr;
        if (inAbsentRun) {
            stmt = d->absentAfter[q];
            const qint64 before = q == 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
            sqlite3_bind_int64(stmt, 2, anchor ? anchor->storeKey : before);
        } else if (anchor) {
            stmt = d->after[q];
            if (q == 0)
                bindText(stmt, 1, anchor->name);
            else
                sqlite3_bind_int64(stmt, 1, *anchor->timestampMs);
            sqlite3_bind_int64(stmt, 2, anchor->storeKey);
        } else {
            stmt = d->presentFirst[q];
        }
        ResetOnExit reset{stmt};
        const qint64 wanted = limit - records.size();
        sqlite3_bind_int64(stmt, 3, wanted);
        qint64 rows = 0;
        d->readRows(stmt, [&](sqlite3_stmt *row) {
            ++rows;
            PacketEntityRef record = d->readOnce(row);
            // The next run, or the next round of this one, starts after the last row read,
            // also when that row is left out as deleted.
            anchor = record->m_stored;
            if (!record->m_deleted)
                records.append(std::move(record));
        });
        if (rows == wanted)
            continue;
        if (inAbsentRun != absentFirst)
            break; // the second run has ended: so has the query
        inAbsentRun = !inAbsentRun;
        anchor.reset();
    }
    return records;
}

TrafficSearchPage ViewContext::searchTraffic(const TrafficFilter &filter,
                                            const std::optional<PacketEntity::SortKey> &after, qint64 limit,
                                            bool intoContext, qint64 scanBudget) const
{
    using namespace TrafficSearchSql;
    // Newest rows tested one by one before an index is asked: enough to fill a page at once
    // for any text or filter that matches one record in forty, cheap (a few milliseconds)
    // when it does not.
    constexpr qint64 kWindow = 4096;
    // Up to this many candidates, an index finds the newest matches faster than the rows of
    // the log are tested one by one.
    constexpr qint64 kCap = 20000;
    constexpr qint64 kTop = std::numeric_limits<qint64>::max();

    TrafficSearchPage page;
    if (limit <= 0)
        return page;
    const QByteArray columns(StoreSchema::kColumns);
    const QByteArray predicateSql = predicate(filter);
    const bool byKind = filter.directions != 0 || filter.methods != 0;
    ViewContext *self = const_cast<ViewContext *>(this);
    qint64 rowsRead = 0;

    auto prepareRead = [this](Statement &stmt, const QByteArray &sql) {
        if (sqlite3_prepare_v2(d->db, sql.constData(), int(sql.size()), &stmt.stmt, nullptr) != SQLITE_OK)
            d->readFailed();
    };
    // Reads the matches of `sql` into the page; parameters :ts, :pk, :limit, :window.
    auto read = [&](const QByteArray &sql, qint64 ts, qint64 pk, qint64 window) {
        Statement stmt;
        prepareRead(stmt, sql);
        bind(stmt, filter);
        bindInt(stmt, ":ts", ts);
        bindInt(stmt, ":pk", pk);
        bindInt(stmt, ":window", window);
        bindInt(stmt, ":limit", limit - rowsRead);
        d->readRows(stmt, [&](sqlite3_stmt *row) {
            ++rowsRead;
            PacketEntityRef record = intoContext ? d->materialize(self, row) : d->readOnce(row);
            page.last = record->m_stored;
            if (!record->m_deleted)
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
        d->readRows(stmt, [&](sqlite3_stmt *row) {
            value = sqlite3_column_int64(row, 0);
            if (second)
                *second = sqlite3_column_int64(row, 1);
        });
        return value;
    };

    const QByteArray newest = "SELECT * FROM PacketEntity WHERE traffic > 0 AND timestamp IS NOT NULL"
                              " AND (timestamp, pk) < (:ts, :pk) ORDER BY timestamp DESC, pk DESC";
    const QByteArray window = "SELECT " + columns + " FROM (" + newest + " LIMIT :window) AS e WHERE "
        + predicateSql + " ORDER BY timestamp DESC, pk DESC LIMIT :limit";
    const QByteArray range = " AND e.timestamp IS NOT NULL AND (e.timestamp, e.pk) < (:ts, :pk) AND ";
    const QByteArray order = " ORDER BY e.timestamp DESC, e.pk DESC LIMIT :limit";
    // The key of the row `skip` rows below the anchor, when there is one.
    auto rowBelow = [&](qint64 ts, qint64 *pk, qint64 skip) {
        return single("SELECT timestamp, pk FROM (" + newest + " LIMIT 1 OFFSET :skip)", ts, *pk, skip, pk);
    };
    // How many rows a query of one count column gives, up to kCap.
    auto capped = [&](const QByteArray &rows) {
        Statement stmt;
        const QByteArray sql = "SELECT count(*) FROM (" + rows + " LIMIT " + QByteArray::number(kCap) + ")";
        prepareRead(stmt, sql);
        bind(stmt, filter);
        qint64 n = 0;
        d->readRows(stmt, [&](sqlite3_stmt *row) { n = sqlite3_column_int64(row, 0); });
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
            const std::optional<QByteArray> textIndex = indexQuery(filter);
            const bool kindNarrow = byKind
                && capped("SELECT 1 FROM PacketEntity INDEXED BY PacketEntity_traffic_kind WHERE traffic > 0 AND "
                          + kindCondition(filter))
                    < kCap;
            // The candidates include the records the indexer has not reached yet: a long
            // tail of them (recording without pause) makes the index no narrower than a scan.
            const bool textNarrow = textIndex && capped(indexedCandidates()) < kCap;
            if (kindNarrow && (!textIndex || !textNarrow)) {
                read("SELECT " + columns + " FROM PacketEntity AS e INDEXED BY PacketEntity_traffic_kind"
                                           " WHERE e.traffic > 0"
                         + range + predicateSql + order,
                     ts, pk, 0);
            } else if (textNarrow || (textIndex && !byKind && scanBudget < 0)) {
                // (Unbudgeted, for the command line, the index beats a scan of every row
                // even with many candidates; on the main thread the budgeted scan below
                // bounds each turn instead.)
                read("SELECT " + columns + " FROM (" + indexedCandidates() + ") AS c CROSS JOIN PacketEntity AS e"
                                           " ON e.pk = c.k WHERE e.traffic > 0"
                         + range + predicateSql + order,
                     ts, pk, 0);
            } else {
                // No index narrows it (a short text, or a rare mix of common text and filter):
                // row by row down the time index, `scanBudget` rows at a time.
                if (scanBudget < 0) {
                    read("SELECT " + columns + " FROM PacketEntity AS e WHERE e.traffic > 0" + range
                             + predicateSql + order,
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
        read("SELECT " + columns + " FROM PacketEntity AS e WHERE e.timestamp IS NULL AND e.pk < :pk AND "
                 + predicateSql
                 + " ORDER BY e.pk DESC LIMIT :limit",
             0, pk, 0);
    }
    page.atEnd = rowsRead < limit;
    return page;
}

QList<PacketEntityRef> ViewContext::fetchStoredPacketsNamed(const QString &name) const
{
    sqlite3_stmt *stmt = d->named;
    ResetOnExit reset{stmt};
    bindText(stmt, 1, name);
    QList<PacketEntityRef> records = d->readRecords(const_cast<ViewContext *>(this), stmt);
    // A loaded record answers by its current name, wherever its saved name puts it in the file.
    records.removeIf([&](const PacketEntityRef &record) { return record->m_name != name; });
    bool renamed = false;
    for (const PacketEntityRef &record : d->updated) {
        if (matches(PacketQuery::StoredPackets, record->m_stored) && record->m_stored.name != name
            && record->m_name == name) {
            records.append(record);
            renamed = true;
        }
    }
    if (renamed) {
        std::sort(records.begin(), records.end(), [](const PacketEntityRef &a, const PacketEntityRef &b) {
            return sortsBefore(PacketQuery::StoredPackets, a->m_stored, b->m_stored);
        });
    }
    return records;
}

QList<PacketEntityRef> ViewContext::fetchByIdPrefix(QStringView hexDigits, qint64 limit) const
{
    QList<PacketEntityRef> records;
    static constexpr qsizetype idDigits = 32;
    if (hexDigits.isEmpty() || hexDigits.size() > idDigits || limit <= 0)
        return records;
    const bool allHex = std::all_of(hexDigits.begin(), hexDigits.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
    if (!allHex)
        return records;
    const QString digits = hexDigits.toString();
    const QByteArray low = QByteArray::fromHex(digits.leftJustified(idDigits, u'0').toLatin1());
    const QByteArray high = QByteArray::fromHex(digits.leftJustified(idDigits, u'f').toLatin1());
    sqlite3_stmt *stmt = d->idRange;
    ResetOnExit reset{stmt};
    sqlite3_bind_blob(stmt, 1, low.constData(), int(low.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, high.constData(), int(high.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, limit);
    d->readRows(stmt, [&](sqlite3_stmt *row) {
        PacketEntityRef record = d->readOnce(row);
        if (!record->m_deleted)
            records.append(std::move(record));
    });
    return records;
}

QString ViewContext::filePath() const
{
    return d->path;
}

std::vector<PacketEntity::SortKey> trafficPositionIndex(const QString &path, qint64 spacing,
                                                        std::optional<StoreError> *failure)
{
    std::vector<PacketEntity::SortKey> keys;
    if (spacing <= 0)
        return keys;
    sqlite3 *db = nullptr;
    Statement untimed, walk;
    auto failed = [&] {
        keys.clear();
        if (failure)
            *failure = errorFrom(db, path, QStringLiteral("The store could not be read"));
        return keys;
    };
    const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    // The connection closes after the statements are finalized, whichever way this returns.
    const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> connection(db, sqlite3_close);
    if (opened != SQLITE_OK)
        return failed();
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // One read transaction, so the count and the walk see the same records.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK
        || sqlite3_prepare_v2(db, "SELECT count(*) FROM PacketEntity WHERE traffic > 0 AND timestamp IS NULL", -1,
                              &untimed.stmt, nullptr) != SQLITE_OK
        || sqlite3_step(untimed) != SQLITE_ROW)
        return failed();
    if (sqlite3_column_int64(untimed, 0) != 0)
        return keys;
    if (sqlite3_prepare_v2(db, "SELECT timestamp, pk FROM PacketEntity WHERE traffic > 0 ORDER BY timestamp, pk",
                           -1, &walk.stmt, nullptr) != SQLITE_OK)
        return failed();
    int rc = SQLITE_DONE;
    for (qint64 position = 0; (rc = sqlite3_step(walk)) == SQLITE_ROW; ++position) {
        if (position % spacing != 0)
            continue;
        PacketEntity::SortKey key;
        key.traffic = 1;
        key.timestampMs = sqlite3_column_int64(walk, 0);
        key.storeKey = sqlite3_column_int64(walk, 1);
        keys.push_back(key);
    }
    if (rc != SQLITE_DONE)
        return failed();
    return keys;
}

std::optional<StoreError> walkTrafficLog(const QString &path, const std::function<bool(const PacketEntity &)> &onRecord)
{
    sqlite3 *db = nullptr;
    Statement walk;
    const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    // The connection closes after the statement is finalized, whichever way this returns.
    const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> connection(db, sqlite3_close);
    auto failed = [&] { return errorFrom(db, path, QStringLiteral("The store could not be read")); };
    if (opened != SQLITE_OK)
        return failed();
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The partial time index walked backwards: newest first, and the untimed rows (NULL sorts
    // first in the index) at the end, by row key descending, as the traffic query orders them.
    const QByteArray sql = QByteArrayLiteral("SELECT ") + StoreSchema::kColumns
        + " FROM PacketEntity WHERE traffic > 0 ORDER BY timestamp DESC, pk DESC";
    if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &walk.stmt, nullptr) != SQLITE_OK)
        return failed();
    int rc = SQLITE_DONE;
    while ((rc = sqlite3_step(walk)) == SQLITE_ROW) {
        PacketEntity record;
        ViewContext::Private::readInto(record, walk);
        if (!onRecord(record))
            return std::nullopt;
    }
    if (rc != SQLITE_DONE)
        return failed();
    return std::nullopt;
}

qint64 ViewContext::count(PacketQuery query) const
{
    return d->single(d->count[queryIndex(query)]);
}

bool ViewContext::matches(PacketQuery query, const PacketEntity::SortKey &key)
{
    return query == PacketQuery::StoredPackets ? key.traffic == 0 : key.traffic > 0;
}

bool ViewContext::sortsBefore(PacketQuery query, const PacketEntity::SortKey &a, const PacketEntity::SortKey &b)
{
    if (query == PacketQuery::StoredPackets) {
        if (a.name.has_value() != b.name.has_value())
            return !a.name.has_value();
        if (a.name) {
            const int c = compareNames(*a.name, *b.name);
            if (c != 0)
                return c < 0;
        }
        return a.storeKey < b.storeKey;
    }
    if (a.timestampMs.has_value() != b.timestampMs.has_value())
        return a.timestampMs.has_value();
    if (a.timestampMs && *a.timestampMs != *b.timestampMs)
        return *a.timestampMs > *b.timestampMs;
    return a.storeKey > b.storeKey;
}

qint64 ViewContext::countBefore(PacketQuery query, const PacketEntity::SortKey &key) const
{
    const int q = queryIndex(query);
    const bool has = q == 0 ? key.name.has_value() : key.timestampMs.has_value();
    sqlite3_stmt *stmt = d->before[q][has ? 1 : 0];
    if (has) {
        if (q == 0)
            bindText(stmt, 1, key.name);
        else
            sqlite3_bind_int64(stmt, 1, *key.timestampMs);
    }
    sqlite3_bind_int64(stmt, 2, key.storeKey);
    return d->single(stmt);
}

qint64 ViewContext::lastStoreKey() const
{
    return d->single(d->lastKey);
}

qint64 ViewContext::countAfterKey(PacketQuery query, qint64 storeKey) const
{
    sqlite3_stmt *stmt = d->afterKey[queryIndex(query)];
    sqlite3_bind_int64(stmt, 1, storeKey);
    return d->single(stmt);
}

bool ViewContext::externalChangesTouchedLoadedRecords() const
{
    return d->externalTouchedLoaded;
}

bool ViewContext::checkForExternalChanges()
{
    const bool found = detectExternalChanges();
    const bool foundByPoll = std::exchange(d->unreportedToCaller, false);
    return found || foundByPoll;
}

bool ViewContext::detectExternalChanges()
{
    const qint64 version = d->single(d->dataVersion);
    if (version == d->dataVersion_)
        return false;
    d->dataVersion_ = version;

    // Loaded records without unsaved changes take the file's values; rows that are gone
    // leave the identity map, marked deleted.
    d->externalTouchedLoaded = false;
    for (auto it = d->loaded.begin(); it != d->loaded.end();) {
        PacketEntityRef record = it->lock();
        if (!record) {
            it = d->loaded.erase(it);
            continue;
        }
        if (d->updatedSet.contains(record.get()) || record->m_deleted) {
            ++it;
            continue;
        }
        sqlite3_stmt *stmt = d->selectByKey;
        ResetOnExit reset{stmt};
        sqlite3_bind_int64(stmt, 1, record->m_storeKey);
        bool stillThere = false;
        d->readRows(stmt, [&](sqlite3_stmt *row) {
            stillThere = true;
            PacketEntity fresh;
            Private::readInto(fresh, row);
            if (!Private::sameValues(fresh, *record)) {
                Private::readInto(*record, row);
                record->m_stored = record->currentSortKey();
                d->externalTouchedLoaded = true;
            }
        });
        if (stillThere) {
            ++it;
        } else {
            record->m_deleted = true;
            d->externalTouchedLoaded = true;
            it = d->loaded.erase(it);
        }
    }
    Q_EMIT externalChangesDetected();
    return true;
}

// The meta-object code lives in this object, so linking the store does not pull in the
// meta-objects of every other header.
#include "moc_viewcontext.cpp"
