#pragma once

#include "store/packetentity.h"

#include <QHash>

#include <functional>
#include <memory>

class ViewContext;
struct sqlite3_stmt;

/// The loaded object of each saved row, so that a row read twice is the same object (with
/// any unsaved changes). Held weakly: records nobody uses go away. Main thread only.
class IdentityMap
{
public:
    /// The record of the row the statement is on: the loaded object when there is one,
    /// otherwise a free-standing record, of no context and outside the map.
    PacketEntityRef readOnce(sqlite3_stmt *stmt) const;
    /// As readOnce(), and a new record joins `context` and the map.
    PacketEntityRef materialize(ViewContext *context, sqlite3_stmt *stmt);

    /// The loaded object of a row key, if it is still in use.
    PacketEntityRef find(qint64 storeKey) const;
    /// A record just written under `storeKey` joins the map.
    void insert(qint64 storeKey, const PacketEntityRef &record);
    void remove(qint64 storeKey);
    /// Visits every loaded record still in use; `visit` returns false to drop it from the
    /// map (it is marked deleted). Records nobody uses leave the map on the way.
    void forEach(const std::function<bool(const PacketEntityRef &)> &visit);
    /// Takes the row's values into a loaded record (another connection changed it); true
    /// when they differed.
    static bool refresh(PacketEntity &record, sqlite3_stmt *stmt);
    /// Detaches every loaded record from its context (the context is going away).
    void detachAll();
    /// Drops the entries of records nobody uses any more, once the map has grown.
    void sweep();

private:
    QHash<qint64, std::weak_ptr<PacketEntity>> m_loaded;
    qsizetype m_sweepAt = 1024;
};
