#pragma once

#include "store/packetentity.h"
#include "store/packetquery.h"
#include "store/sqlitesupport.h"

#include <QList>

#include <optional>

class ContextConnection;
class IdentityMap;
class ViewContext;

/// The reads of the two queries on the context's connection: pages by offset, by anchor and
/// by walking, counts and positions, and the stored packets of a name. Every statement is
/// built from the query's QueryOrder and prepared once. The records come through the
/// identity map; the meaning of each read is documented on ViewContext, which forwards to it.
class PacketQueries
{
public:
    PacketQueries(const ContextConnection &connection, IdentityMap &identityMap, ViewContext *context);
    PacketQueries(const PacketQueries &) = delete;
    PacketQueries &operator=(const PacketQueries &) = delete;

    bool prepareStatements();

    QList<PacketEntityRef> fetch(PacketQuery query, qint64 limit, qint64 offset) const;
    qint64 count(PacketQuery query) const;
    QList<PacketEntityRef> fetchAfter(PacketQuery query, const PacketEntity::SortKey &anchor, qint64 limit) const;
    QList<PacketEntityRef> fetchBefore(PacketQuery query, const PacketEntity::SortKey &anchor, qint64 limit) const;
    QList<PacketEntityRef> fetchTrafficFrom(const PacketEntity::SortKey &anchor, qint64 skip, qint64 limit) const;
    QList<PacketEntityRef> readPage(PacketQuery query, const std::optional<PacketEntity::SortKey> &after,
                                    qint64 limit) const;
    /// The saved stored packets whose saved name is `name`, by row key, into the context.
    QList<PacketEntityRef> fetchStoredPacketsNamed(const QString &name) const;
    qint64 countBefore(PacketQuery query, const PacketEntity::SortKey &key) const;
    qint64 lastStoreKey() const;
    qint64 countAfterKey(PacketQuery query, qint64 storeKey) const;

private:
    // The saved records a read returns, in its order, into the context; those deleted but
    // not yet saved are left out.
    QList<PacketEntityRef> readRecords(sqlite3_stmt *stmt, qint64 expected = 0) const;
    QList<PacketEntityRef> fetchByAnchor(sqlite3_stmt *stmt, PacketQuery query, const PacketEntity::SortKey &anchor,
                                         qint64 limit) const;
    // Binds a key's attribute as parameter 1 and its row key as parameter 2.
    static void bindKey(sqlite3_stmt *stmt, PacketQuery query, const PacketEntity::SortKey &key);

    const ContextConnection &m_connection;
    IdentityMap &m_identityMap;
    ViewContext *m_context;

    StoreSqlite::Statement m_lastKey, m_named;
    // [query]
    StoreSqlite::Statement m_page[2], m_count[2], m_afterKey[2], m_after[2], m_before[2];
    StoreSqlite::Statement m_trafficFrom;
    // [query]: the rows whose sort attribute is present, from the first; those where it is
    // absent, after a row key (in the query's order of row keys)
    StoreSqlite::Statement m_presentFirst[2], m_absentAfter[2];
    // [query][sort key has its attribute]: how many rows come before a key
    StoreSqlite::Statement m_countBefore[2][2];
};
