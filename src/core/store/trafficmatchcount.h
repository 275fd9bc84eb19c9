#pragma once

#include "store/sqlitesupport.h"
#include "store/storeerror.h"
#include "store/trafficsearchrules.h"

#include <QString>

#include <memory>
#include <optional>

/// The count of a search: a read transaction on a connection of its own, begun on the
/// calling thread so that it sees exactly the saves made before; countMatches() may then run
/// on any thread. The snapshot owns its connection and closes it when it goes.
class TrafficSnapshot
{
public:
    /// Nothing, with `*failure` set, when the file cannot be opened or read.
    static std::unique_ptr<TrafficSnapshot> open(const QString &path, std::optional<StoreError> *failure);
    /// How many traffic records of the snapshot match `filter`; nothing, with `*failure` set,
    /// when the file cannot be read to the end.
    std::optional<qint64> countMatches(const TrafficFilter &filter, std::optional<StoreError> *failure);

private:
    explicit TrafficSnapshot(const QString &path)
        : m_path(path)
    {
    }
    QString m_path;
    StoreSqlite::OwnedConnection m_connection;
};
