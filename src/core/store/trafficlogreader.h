#pragma once

#include "store/packetentity.h"
#include "store/sqlitesupport.h"
#include "store/storeerror.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

/// Reads the whole traffic log in its order on a read-only connection of its own, so it may
/// run on any thread: the walk that printing and exporting go through, and the position index
/// of the traffic model. Each read runs in one read transaction. The reader owns its
/// connection and closes it when it goes.
class TrafficLogReader
{
public:
    /// Nothing, with `*failure` set, when the file cannot be opened.
    static std::unique_ptr<TrafficLogReader> open(const QString &path, std::optional<StoreError> *failure);

    /// Hands every traffic record to `onRecord` in the traffic log's order (newest first,
    /// records without a time last); each record is free-standing and gone once `onRecord`
    /// returns, which returns false to stop the walk early. A file that cannot be read to the
    /// end gives its error.
    std::optional<StoreError> walk(const std::function<bool(const PacketEntity &)> &onRecord);
    /// The sort keys of the traffic records at every `spacing`-th position counted from the
    /// oldest (position 0, spacing, 2 * spacing ...): positions counted from the oldest stay
    /// put while new records arrive. Empty when some record has no time (such rows sort
    /// apart). A file that cannot be read to the end gives no keys and sets `*failure`.
    std::vector<PacketEntity::SortKey> positionIndex(qint64 spacing, std::optional<StoreError> *failure);

private:
    explicit TrafficLogReader(const QString &path)
        : m_path(path)
    {
    }
    StoreError readError() const;
    // positionIndex() inside its read transaction; the statements are gone when it returns.
    std::vector<PacketEntity::SortKey> readPositions(qint64 spacing, std::optional<StoreError> *failure);

    QString m_path;
    StoreSqlite::OwnedConnection m_connection;
};

/// TrafficLogReader::positionIndex() on a reader of its own. A file that cannot be opened or
/// read to the end gives no keys and sets `*failure`, for the main thread to handle as the
/// store's other failures.
std::vector<PacketEntity::SortKey> trafficPositionIndex(const QString &path, qint64 spacing,
                                                        std::optional<StoreError> *failure = nullptr);

/// TrafficLogReader::walk() on a reader of its own. A file that cannot be opened or read to
/// the end gives its error, for the caller to report.
std::optional<StoreError> walkTrafficLog(const QString &path, const std::function<bool(const PacketEntity &)> &onRecord);
