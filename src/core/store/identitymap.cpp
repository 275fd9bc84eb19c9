/*
 * Shares one object per row key for as long as somebody holds it. Lookups go through find(), which
 * locks a weak pointer, so an expired entry reads as not loaded until forEach() or sweep() erases
 * it.
 */
#include "store/identitymap.h"

#include "store/recordrow.h"

#include <algorithm>

PacketEntityRef IdentityMap::readOnce(sqlite3_stmt *stmt) const
{
    const qint64 key = RecordRow::key(stmt);
    // The row's values are not read into a loaded object, which would overwrite its unsaved
    // changes.
    if (PacketEntityRef existing = find(key))
        return existing;
    auto record = std::make_shared<PacketEntity>();
    RecordRow::read(*record, stmt);
    record->m_storeKey = key;
    record->m_stored = record->currentSortKey();
    return record;
}

PacketEntityRef IdentityMap::materialize(ViewContext *context, sqlite3_stmt *stmt)
{
    PacketEntityRef record = readOnce(stmt);
    // A record without a context is treated as new and registered; one that has a context is
    // returned as it is.
    if (!record->m_context) {
        record->m_context = context;
        m_loaded.insert(record->m_storeKey, record);
    }
    return record;
}

PacketEntityRef IdentityMap::find(qint64 storeKey) const
{
    const auto it = m_loaded.constFind(storeKey);
    return it == m_loaded.cend() ? nullptr : it->lock();
}

void IdentityMap::insert(qint64 storeKey, const PacketEntityRef &record)
{
    m_loaded.insert(storeKey, record);
}

void IdentityMap::remove(qint64 storeKey)
{
    m_loaded.remove(storeKey);
}

void IdentityMap::forEach(const std::function<bool(const PacketEntityRef &)> &visit)
{
    for (auto it = m_loaded.begin(); it != m_loaded.end();) {
        // This strong reference keeps the record alive through the visit and the marking below.
        const PacketEntityRef record = it->lock();
        if (!record) {
            it = m_loaded.erase(it);
        } else if (!visit(record)) {
            record->m_deleted = true;
            it = m_loaded.erase(it);
        } else {
            ++it;
        }
    }
}

bool IdentityMap::refresh(PacketEntity &record, sqlite3_stmt *stmt)
{
    PacketEntity fresh;
    RecordRow::read(fresh, stmt);
    if (RecordRow::sameValues(fresh, record))
        return false;
    // Overwrites every value read from the row, so callers must first leave out records with
    // unsaved changes, as ExternalChangeWatch does.
    RecordRow::read(record, stmt);
    record.m_stored = record.currentSortKey();
    return true;
}

void IdentityMap::detachAll()
{
    // Records outliving the context must not call back into it.
    for (auto &weak : m_loaded) {
        if (auto record = weak.lock())
            record->m_context = nullptr;
    }
}

void IdentityMap::sweep()
{
    if (m_loaded.size() < m_sweepAt)
        return;
    for (auto it = m_loaded.begin(); it != m_loaded.end();) {
        if (it->expired())
            it = m_loaded.erase(it);
        else
            ++it;
    }
    // Doubling keeps full passes rare as the map grows: 3000 entries left put the next sweep at
    // 6000, 100 left at 1024.
    m_sweepAt = std::max<qsizetype>(1024, m_loaded.size() * 2);
}
