/*
 * Passes the context's reads, saves and change checks on to parts that share one connection and
 * one identity map, and gives the engine's records a separate way into the file. Those go from
 * createTrafficRecord() through writeTrafficRecords() to the writer's thread, and adoptTraffic()
 * brings them into the identity map after their commit. Other changes collect in the record writer
 * until trySave(), which holds the traffic writer back while its own transaction runs. Both ways
 * end in saved(), so listeners need not tell them apart.
 */
#include "store/viewcontext.h"

#include "common/fatal.h"
#include "store/contextconnection.h"
#include "store/externalchangewatch.h"
#include "store/identitymap.h"
#include "store/idprefixscan.h"
#include "store/packetqueries.h"
#include "store/trafficwriter.h"

#include <algorithm>

// The parts, in the order they are built; each one's statements are finalized when the
// context goes, before the container closes the connection they share.
struct ViewContext::Parts {
    // Runs while the context itself is still being constructed: its `d` and `m_db` are not set
    // yet, so a part may keep the pointer here but must not call back through it.
    Parts(ViewContext *context, sqlite3 *db, const QString &path)
        : connection(db, path)
        , queries(connection, identityMap, context)
        , writer(connection, identityMap, queries)
        , search(connection, identityMap, context)
        , idPrefix(connection, identityMap)
        , watch(connection, identityMap, writer, [context] { Q_EMIT context->externalChangesDetected(); })
    {
    }

    // Members are built in this order whatever the initializer list says, and destroyed in
    // reverse, so the connection and the identity map exist before, and outlast, the parts that
    // are handed them.
    ContextConnection connection;
    IdentityMap identityMap;
    PacketQueries queries;
    RecordWriter writer;
    TrafficSearchPlanner search;
    IdPrefixScan idPrefix;
    ExternalChangeWatch watch;
    // Null until startTrafficWriter() succeeds. After stopTrafficWriter() the object stays, no
    // longer running, which is why callers that hand over records test both the pointer and
    // isRunning().
    std::unique_ptr<TrafficWriter> trafficWriter;
};

ViewContext::ViewContext(sqlite3 *db, const QString &path, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Parts>(this, db, path))
    , m_db(db)
{
}

ViewContext::~ViewContext()
{
    // Comes first: finishing commits what is still queued, and each such commit calls
    // adoptTraffic(), which adds records to the identity map and emits saved(). Detaching before
    // that would miss those records.
    stopTrafficWriter();
    d->identityMap.detachAll();
}

std::optional<StoreError> ViewContext::startTrafficWriter(sqlite3 *writerDb, WalCheckpointer *checkpointer)
{
    d->trafficWriter = std::make_unique<TrafficWriter>(
        writerDb, d->connection.path(),
        [this](const QList<PacketEntityRef> &records, const std::vector<qint64> &keys) { adoptTraffic(records, keys); },
        checkpointer);
    if (d->trafficWriter->prepare())
        return std::nullopt;
    // The error is read before the reset, because destroying the writer closes `writerDb`, which
    // it took over.
    StoreError error = StoreSqlite::errorFrom(writerDb, d->connection.path(), QStringLiteral("The store's schema does not match"));
    d->trafficWriter.reset();
    return error;
}

void ViewContext::stopTrafficWriter()
{
    if (d->trafficWriter)
        d->trafficWriter->finish();
}

PacketEntityRef ViewContext::createTrafficRecord()
{
    if (!d->trafficWriter || !d->trafficWriter->isRunning())
        return createEntity();
    // The record writer is not told of this record, so neither hasChanges() nor save() sees it; it
    // reaches the file only by being handed to the traffic writer.
    auto record = std::make_shared<PacketEntity>();
    record->m_context = this;
    return record;
}

void ViewContext::writeTrafficRecords(QList<PacketEntityRef> records,
                                      std::function<void(const QList<PacketEntityRef> &)> committed)
{
    if (d->trafficWriter && d->trafficWriter->isRunning()) {
        d->trafficWriter->hand(std::move(records), std::move(committed));
        return;
    }
    // Made by createEntity(): written by this save with anything else pending.
    save();
    // On this path `committed` runs before the call returns; with a running writer it runs after a
    // later commit. It is reached only after a successful save, since save() stops the program on
    // failure.
    if (committed)
        committed(records);
}

void ViewContext::flushTrafficRecords()
{
    if (d->trafficWriter)
        d->trafficWriter->flush();
}

// The writer's commit, on the main thread: the records take their keys and join the
// identity map as a save's new records do, and the models hear of them the same way.
void ViewContext::adoptTraffic(const QList<PacketEntityRef> &records, const std::vector<qint64> &keys)
{
    SaveChanges changes;
    changes.inserted.reserve(records.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        const PacketEntityRef &record = records[i];
        // `keys` runs parallel to `records`. The key is set before the sort key is taken, since
        // the queries' orders break ties on storeKey.
        record->m_storeKey = keys[size_t(i)];
        record->m_stored = record->currentSortKey();
        d->identityMap.insert(record->m_storeKey, record);
        changes.inserted.append(record);
    }
    d->identityMap.sweep();
    // Emitted after the whole group has joined, so a slot finds every record of it in the identity
    // map.
    Q_EMIT saved(changes);
}

bool ViewContext::prepareStatements()
{
    return d->queries.prepareStatements() && d->writer.prepareStatements() && d->idPrefix.prepareStatements()
        && d->watch.prepareStatements();
}

PacketEntityRef ViewContext::createEntity()
{
    return d->writer.createEntity(this);
}

void ViewContext::deleteEntity(const PacketEntityRef &record)
{
    d->writer.deleteEntity(this, record);
}

void ViewContext::deleteAll(PacketQuery query)
{
    d->writer.deleteAll(query);
}

bool ViewContext::hasChanges() const
{
    // Covers the record writer only: records waiting in the traffic writer do not count, so a
    // save() with nothing else pending returns without committing them. flushTrafficRecords() does
    // that.
    return d->writer.hasChanges();
}

void ViewContext::entityChanged(PacketEntity *record)
{
    d->writer.entityChanged(record);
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
    SaveChanges changes;
    // One write transaction at a time in this process: the traffic writer's goes first.
    if (d->trafficWriter)
        d->trafficWriter->pause();
    std::optional<StoreError> error = d->writer.save(&changes);
    // Comes before the error return and before saved(): pauses are matched by resumes, so leaving
    // early would keep the writer from ever beginning again, and a slot that flushes could wait on
    // a writer still held back.
    if (d->trafficWriter)
        d->trafficWriter->resume();
    if (error)
        return error;
    Q_EMIT saved(changes);
    return std::nullopt;
}

QList<PacketEntityRef> ViewContext::fetch(PacketQuery query, qint64 limit, qint64 offset) const
{
    return d->queries.fetch(query, limit, offset);
}

qint64 ViewContext::count(PacketQuery query) const
{
    return d->queries.count(query);
}

QList<PacketEntityRef> ViewContext::fetchAfter(PacketQuery query, const PacketEntity::SortKey &anchor,
                                               qint64 limit) const
{
    return d->queries.fetchAfter(query, anchor, limit);
}

QList<PacketEntityRef> ViewContext::fetchBefore(PacketQuery query, const PacketEntity::SortKey &anchor,
                                                qint64 limit) const
{
    return d->queries.fetchBefore(query, anchor, limit);
}

QList<PacketEntityRef> ViewContext::fetchTrafficFrom(const PacketEntity::SortKey &anchor, qint64 skip,
                                                    qint64 limit) const
{
    return d->queries.fetchTrafficFrom(anchor, skip, limit);
}

QList<PacketEntityRef> ViewContext::readPage(PacketQuery query, const std::optional<PacketEntity::SortKey> &after,
                                             qint64 limit) const
{
    return d->queries.readPage(query, after, limit);
}

TrafficSearchPage ViewContext::searchTraffic(const TrafficFilter &filter,
                                            const std::optional<PacketEntity::SortKey> &after, qint64 limit,
                                            bool intoContext, qint64 scanBudget) const
{
    return d->search.search(filter, after, limit, intoContext, scanBudget);
}

QList<PacketEntityRef> ViewContext::fetchStoredPacketsNamed(const QString &name) const
{
    // The index knows saved names only. With a record saved as "a" and renamed to "b" but not
    // saved, a search for "a" finds it here and drops it below, while a search for "b" misses it
    // here and picks it up from the pending updates.
    QList<PacketEntityRef> records = d->queries.fetchStoredPacketsNamed(name);
    // A loaded record answers by its current name, wherever its saved name puts it in the file.
    records.removeIf([&](const PacketEntityRef &record) { return record->name() != name; });
    bool renamed = false;
    for (const PacketEntityRef &record : d->writer.updated()) {
        const PacketEntity::SortKey stored = record->storedSortKey();
        // A record whose saved name already equals `name` came from the index, so leaving it out
        // here avoids listing it twice.
        if (matches(PacketQuery::StoredPackets, stored) && stored.name != name && record->name() == name) {
            records.append(record);
            renamed = true;
        }
    }
    if (renamed) {
        // Sorted by saved keys, as fetch() orders the list: the record saved as "a" and renamed to
        // "b" comes before those saved as "b".
        std::sort(records.begin(), records.end(), [](const PacketEntityRef &a, const PacketEntityRef &b) {
            return sortsBefore(PacketQuery::StoredPackets, a->storedSortKey(), b->storedSortKey());
        });
    }
    return records;
}

QList<PacketEntityRef> ViewContext::fetchByIdPrefix(QStringView hexDigits, qint64 limit) const
{
    return d->idPrefix.fetch(hexDigits, limit);
}

QString ViewContext::filePath() const
{
    return d->connection.path();
}

qint64 ViewContext::countBefore(PacketQuery query, const PacketEntity::SortKey &key) const
{
    return d->queries.countBefore(query, key);
}

qint64 ViewContext::lastStoreKey() const
{
    return d->queries.lastStoreKey();
}

qint64 ViewContext::countAfterKey(PacketQuery query, qint64 storeKey) const
{
    return d->queries.countAfterKey(query, storeKey);
}

bool ViewContext::externalChangesTouchedLoadedRecords() const
{
    return d->watch.touchedLoadedRecords();
}

bool ViewContext::checkForExternalChanges()
{
    // externalChangesDetected() is emitted by the callback that Parts gave the watch, not here.
    return d->watch.check();
}

// The meta-object code lives in this object, so linking the store does not pull in the
// meta-objects of every other header.
#include "moc_viewcontext.cpp"
