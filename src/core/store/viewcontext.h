#pragma once

#include "store/packetentity.h"
#include "store/packetquery.h"
#include "store/recordwriter.h"
#include "store/storeerror.h"
#include "store/trafficlogreader.h"
#include "store/trafficsearchplanner.h"
#include "store/trafficsearchrules.h"
#include "store/trafficsink.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

struct sqlite3;
class WalCheckpointer;

/// The one context of the store: collects created, changed and deleted records and writes
/// them in one transaction on save(). Used on the main thread only.
///
/// The façade that screens and commands use over the store's parts, which share the
/// container's connection: RecordWriter (saving) with the IdentityMap, PacketQueries (pages,
/// counts, positions), TrafficSearchPlanner (search), IdPrefixScan and ExternalChangeWatch.
/// Reads on connections of their own are TrafficLogReader and TrafficSnapshot. The engine
/// records through it as its TrafficSink.
class ViewContext : public QObject, public TrafficSink
{
    Q_OBJECT
public:
    ~ViewContext() override;

    /// A new record, part of the context at once, written at the next save().
    PacketEntityRef createEntity();
    void deleteEntity(const PacketEntityRef &record);
    /// Deletes every saved record of `query` at the next save(), in one statement rather than
    /// record by record (a million-record log goes in about a second, nothing loaded), ahead
    /// of the other pending changes. Records created but not yet saved are not touched.
    void deleteAll(PacketQuery query);
    bool hasChanges() const;

    /// Writes everything pending in one transaction; a failure stops the program with
    /// StoreError::message() (the store's failures are unrecoverable).
    void save();
    /// As save(), but hands the failure back; pending changes stay pending.
    std::optional<StoreError> trySave();

    /// The engine's records: made here, written by the store's traffic writer off the main
    /// thread (TrafficWriter), and part of the context from their commit on, reported by
    /// saved() as every save is. Without a writer (a read-only store) they are saved here.
    PacketEntityRef createTrafficRecord() override;
    void writeTrafficRecords(QList<PacketEntityRef> records,
                             std::function<void(const QList<PacketEntityRef> &)> committed) override;
    void flushTrafficRecords() override;
    QObject *trafficSinkObject() override { return this; }

    /// Every read below either answers in full or stops the program with StoreError::message(),
    /// as a failed save() does: a file that cannot be read to the end (a damaged page, an I/O
    /// error) never gives a shorter answer.
    ///
    /// Saved records of a query in its order; `limit` < 0 means all, `offset` skips rows.
    /// Records already loaded come back as the same objects (with any unsaved changes);
    /// records deleted but not yet saved are left out, records created but not yet saved
    /// are not in the file yet and so not listed.
    QList<PacketEntityRef> fetch(PacketQuery query, qint64 limit = -1, qint64 offset = 0) const;
    qint64 count(PacketQuery query) const;
    /// Up to `limit` saved records that follow `anchor` (or precede it), in the query's order,
    /// found through the index rather than by skipping rows. Records with an absent sort
    /// attribute are not reached this way: a short answer means "ask by offset instead".
    QList<PacketEntityRef> fetchAfter(PacketQuery query, const PacketEntity::SortKey &anchor, qint64 limit) const;
    QList<PacketEntityRef> fetchBefore(PacketQuery query, const PacketEntity::SortKey &anchor, qint64 limit) const;
    /// Traffic only: up to `limit` saved records from `anchor` (included) toward the newest,
    /// after skipping `skip` of them, returned in the query's order (newest first). With the
    /// keys of trafficPositionIndex() this reaches any row without counting from the top.
    QList<PacketEntityRef> fetchTrafficFrom(const PacketEntity::SortKey &anchor, qint64 skip, qint64 limit) const;
    /// Up to `limit` saved records of `query` that follow `after` in the query's order (the
    /// first ones when `after` is absent), found through the index, records with an absent
    /// sort attribute included; fewer than `limit` only at the end. Pass the last record's
    /// storedSortKey() as the next `after` to walk the whole query. Meant for reading a query
    /// once, however long (printing, export): a record not loaded already comes back on its
    /// own, outside the identity map and without a context, so nothing of it stays behind
    /// once the caller lets go; changes to such a record are not saved.
    QList<PacketEntityRef> readPage(PacketQuery query, const std::optional<PacketEntity::SortKey> &after,
                                    qint64 limit) const;
    /// Up to `limit` saved traffic records that match `filter` (matchesTraffic()), newest first,
    /// after `after` (from the newest when absent). The newest rows are read first through
    /// the time index and tested one by one, which answers at once when matches are common;
    /// rarer matches are found through the search index (a text, with the filter, of any
    /// length) or the direction and method index, so an answer never reads the whole log for
    /// a text or a filter the index can serve. What no index narrows (a text of one or two
    /// characters that many records hold, a text and a filter that each keep many records,
    /// none of them among the newest) is tested row by row, at most
    /// `scanBudget` rows per call when it is not negative (a partial page then says where to
    /// go on). `intoContext` as fetch() does (a record joins the identity map), otherwise as
    /// readPage() does.
    TrafficSearchPage searchTraffic(const TrafficFilter &filter, const std::optional<PacketEntity::SortKey> &after,
                                    qint64 limit, bool intoContext = true, qint64 scanBudget = -1) const;
    /// The stored packets named exactly `name`, in the list's order: what fetch(StoredPackets)
    /// filtered by name gives (loaded records with unsaved changes count by their current
    /// name), found through the name index instead of reading every stored packet.
    QList<PacketEntityRef> fetchStoredPacketsNamed(const QString &name) const;
    /// Up to `limit` saved records, stored packets and traffic alike, whose id begins with
    /// `hexDigits` (1 to 32 of them, either case; the id's bytes in RFC 4122 order, as its text
    /// shows them without dashes), by row key. The ids have no index (a random id would put
    /// every new record on a random index page), so this reads the table through once; the
    /// records come back as readPage() gives them, so nothing of the log stays in memory.
    /// Nothing for a text that is not such digits.
    QList<PacketEntityRef> fetchByIdPrefix(QStringView hexDigits, qint64 limit) const;
    /// The store file this context writes.
    QString filePath() const;

    /// Whether a row with this key belongs to the query (QueryOrder::holds).
    static bool matches(PacketQuery query, const PacketEntity::SortKey &key)
    {
        return QueryOrder::of(query).holds(key);
    }
    /// The query's order (QueryOrder): true when `a` comes before `b`. Stored packets: name
    /// ascending, absent names first, byte order of UTF-8 (code points, case-sensitive), then
    /// storeKey. Traffic: timestamp descending, absent timestamps last, then storeKey descending.
    static bool sortsBefore(PacketQuery query, const PacketEntity::SortKey &a, const PacketEntity::SortKey &b)
    {
        return QueryOrder::of(query).sortsBefore(a, b);
    }
    /// How many saved rows of the query sort before `key`, i.e. its row in the file's order.
    qint64 countBefore(PacketQuery query, const PacketEntity::SortKey &key) const;
    /// The largest row key ever handed out (row keys are never reused).
    qint64 lastStoreKey() const;
    /// Saved rows of the query whose row key is greater than `storeKey`.
    qint64 countAfterKey(PacketQuery query, qint64 storeKey) const;
    /// True when the last checkForExternalChanges() changed a loaded record in place.
    bool externalChangesTouchedLoadedRecords() const;

    /// Polls the file for saves made by other processes (or other connections); when there
    /// were any, emits externalChangesDetected(). Cheap enough for a one-second timer. The
    /// context also looks by itself once a second while an event loop runs; what such a look
    /// found (and signalled) makes the next call here return true as well, without a second
    /// signal, so a caller that acts on the return value misses nothing.
    bool checkForExternalChanges();

    sqlite3 *database() const { return m_db; }

Q_SIGNALS:
    /// Emitted after every successful save that wrote something.
    void saved(const SaveChanges &changes);
    /// Another process changed the file; live models re-read what they show.
    void externalChangesDetected();

private:
    friend class PersistentContainer;
    friend class PersistenceController;
    friend class PacketEntity;
    ViewContext(sqlite3 *db, const QString &path, QObject *parent = nullptr);
    bool prepareStatements();
    /// Hands the engine's records to a writer on `writerDb`, a connection of its own to the
    /// same file (taken over); the error when its statements do not fit.
    std::optional<StoreError> startTrafficWriter(sqlite3 *writerDb, WalCheckpointer *checkpointer);
    /// Commits what the writer holds and stops it.
    void stopTrafficWriter();
    void adoptTraffic(const QList<PacketEntityRef> &records, const std::vector<qint64> &keys);
    void entityChanged(PacketEntity *record);

    struct Parts;
    std::unique_ptr<Parts> d;
    sqlite3 *m_db = nullptr;
};
