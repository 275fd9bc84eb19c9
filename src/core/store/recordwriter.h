#pragma once

#include "store/packetentity.h"
#include "store/packetquery.h"
#include "store/sqlitesupport.h"
#include "store/storeerror.h"

#include <QList>
#include <QMetaType>
#include <QSet>

#include <optional>
#include <vector>

class ContextConnection;
class IdentityMap;
class PacketQueries;
class ViewContext;

/// What one save wrote, for live models to apply as exact row changes.
struct SaveChanges {
    QList<PacketEntityRef> inserted;
    QList<PacketEntityRef> updated;
    QList<PacketEntityRef> deleted; ///< their storeKey() still names the removed row
    /// Parallel to `updated` and `deleted`: where each row sorted before this save.
    QList<PacketEntity::SortKey> updatedBefore;
    QList<PacketEntity::SortKey> deletedBefore;
    /// Queries emptied as a whole (ViewContext::deleteAll) before the changes above were
    /// written, and how many rows that removed in all.
    QList<PacketQuery> cleared;
    qint64 clearedRows = 0;
    bool isEmpty() const
    {
        return inserted.isEmpty() && updated.isEmpty() && deleted.isEmpty() && cleared.isEmpty();
    }
};
Q_DECLARE_METATYPE(SaveChanges)

/// The saving part of the context: collects created, changed and deleted records and writes
/// them in one transaction, with their rows of the search index, on the context's
/// connection. Written records join the identity map with their new keys.
class RecordWriter
{
public:
    RecordWriter(const ContextConnection &connection, IdentityMap &identityMap, const PacketQueries &queries);
    ~RecordWriter();
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    bool prepareStatements();

    PacketEntityRef createEntity(ViewContext *context);
    void deleteEntity(ViewContext *context, const PacketEntityRef &record);
    void deleteAll(PacketQuery query);
    /// A saved record of the identity map changed: it is written at the next save.
    void entityChanged(PacketEntity *record);
    bool hasChanges() const;
    /// The saved records with unsaved changes.
    const std::vector<PacketEntityRef> &updated() const { return m_updated; }
    bool hasPendingChange(PacketEntity *record) const { return m_updatedSet.contains(record); }

    /// Writes everything pending in one transaction and fills `changes`; on failure the
    /// changes stay pending and the error comes back.
    std::optional<StoreError> save(SaveChanges *changes);

private:
    int clearAll(PacketQuery query, qint64 *removed);
    int indexForSearch(const PacketEntity &record, qint64 key);

    const ContextConnection &m_connection;
    IdentityMap &m_identityMap;
    const PacketQueries &m_queries;

    StoreSqlite::Statement m_insert, m_update, m_remove, m_begin, m_commit, m_rollback;
    // StoreSchema::kFoldNewRows and kMarkCounted, run after new rows.
    StoreSqlite::Statement m_foldNewRows, m_markCounted;
    // The search index's row of a changed traffic record (TrafficIndexer writes those of new
    // records, a trigger removes those of deleted ones), and how far the indexer has come.
    StoreSqlite::Statement m_searchInsert, m_searchRemove, m_indexedTo;

    std::vector<PacketEntityRef> m_inserted;
    std::vector<PacketEntityRef> m_updated;
    QSet<PacketEntity *> m_updatedSet;
    std::vector<PacketEntityRef> m_deleted;
    QList<PacketQuery> m_clearing;
};
