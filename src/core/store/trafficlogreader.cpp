/*
 * Reads the traffic records of a store file through a read-only connection owned by a
 * TrafficLogReader. A walk steps one statement and hands the row it stands on to a callback,
 * newest first, until the callback returns false; a position index runs the same order backwards
 * and keeps the sort key of every spacing-th row. TrafficRow reads columns only when asked,
 * straight from the statement, so nothing is copied until a caller wants it. The free functions at
 * the end open a reader for a single call.
 */
#include "store/trafficlogreader.h"

#include "store/packetquery.h"
#include "store/recordrow.h"
#include "store/storeschema.h"

using namespace StoreSqlite;

qint64 TrafficRow::storeKey() const
{
    return RecordRow::key(m_stmt);
}

std::optional<QUuid> TrafficRow::id() const
{
    return RecordRow::uuid(m_stmt, 1);
}

qint32 TrafficRow::fromport() const
{
    // Column numbers in these getters are positions in StoreSchema::kColumns, which walkRows()
    // selects: a change to that list's order must be made here too.
    return qint32(sqlite3_column_int64(m_stmt, 6));
}

qint32 TrafficRow::port() const
{
    return qint32(sqlite3_column_int64(m_stmt, 8));
}

std::optional<qint64> TrafficRow::timestampMs() const
{
    // Asked first because SQLite reads NULL as 0, which would pass for a real time at the epoch.
    if (sqlite3_column_type(m_stmt, 11) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(m_stmt, 11);
}

qint16 TrafficRow::traffic() const
{
    return qint16(sqlite3_column_int64(m_stmt, 13));
}

std::optional<QUuid> TrafficRow::replyTo() const
{
    return RecordRow::uuid(m_stmt, 14);
}

std::optional<double> TrafficRow::rttMs() const
{
    if (sqlite3_column_type(m_stmt, 15) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(m_stmt, 15);
}

// The view points into SQLite's own memory and holds only until the statement steps on or is
// finalized. NULL gives nullopt, an empty text an empty view.
std::optional<QByteArrayView> TrafficRow::text(int column) const
{
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL)
        return std::nullopt;
    // The text first, then its length: the order in which SQLite keeps the pointer valid.
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    return QByteArrayView(bytes, sqlite3_column_bytes(m_stmt, column));
}

// Makes a copy in UTF-16, so unlike the view it may outlive the row.
std::optional<QString> TrafficRow::decoded(const std::optional<QByteArrayView> &text)
{
    if (!text)
        return std::nullopt;
    return QString::fromUtf8(*text);
}

void TrafficRow::read(PacketEntity &record) const
{
    RecordRow::read(record, m_stmt);
}

std::unique_ptr<TrafficLogReader> TrafficLogReader::open(const QString &path, std::optional<StoreError> *failure)
{
    std::unique_ptr<TrafficLogReader> reader(new TrafficLogReader(path));
    // One thread at a time uses a reader, so SQLite's own lock around every call (the
    // column reads of a walk among them) is spared.
    if (reader->m_connection.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX) != SQLITE_OK) {
        // Taken while the reader still exists, since the error is read from its connection.
        if (failure)
            *failure = reader->readError();
        return nullptr;
    }
    return reader;
}

StoreError TrafficLogReader::readError() const
{
    return errorFrom(m_connection, m_path, QStringLiteral("The store could not be read"));
}

std::optional<StoreError> TrafficLogReader::walk(const std::function<bool(const PacketEntity &)> &onRecord)
{
    return walkRows([&](const TrafficRow &row) {
        // A fresh record for each row, so no value of the row before can linger.
        PacketEntity record;
        row.read(record);
        return onRecord(record);
    });
}

std::optional<StoreError> TrafficLogReader::walkRows(const std::function<bool(const TrafficRow &)> &onRow)
{
    // The partial time index walked backwards: newest first, and the untimed rows (NULL sorts
    // first in the index) at the end, by row key descending, as the traffic query orders them.
    const QueryOrder &order = QueryOrder::of(PacketQuery::Traffic);
    const QByteArray sql = QByteArrayLiteral("SELECT ") + StoreSchema::kColumns + " FROM PacketEntity WHERE "
        + order.rows() + " ORDER BY " + order.orderBy();
    Statement walk;
    if (sqlite3_prepare_v2(m_connection, sql.constData(), int(sql.size()), &walk.stmt, nullptr) != SQLITE_OK)
        return readError();
    int rc = SQLITE_DONE;
    // One object serves the whole walk: it shows whichever row the statement stands on, so a
    // callback must not keep it.
    const TrafficRow row(walk);
    while ((rc = sqlite3_step(walk)) == SQLITE_ROW) {
        // A walk ended by the callback returns nullopt just like a complete one; a caller that
        // must tell them apart has to note it itself.
        if (!onRow(row))
            return std::nullopt;
    }
    // The loop also ends on an error, by which time onRow may already have had some of the rows.
    if (rc != SQLITE_DONE)
        return readError();
    return std::nullopt;
}

std::vector<PacketEntity::SortKey> TrafficLogReader::positionIndex(qint64 spacing, std::optional<StoreError> *failure)
{
    std::vector<PacketEntity::SortKey> keys;
    // Also keeps the remainder in readPositions() from dividing by zero.
    if (spacing <= 0)
        return keys;
    // One read transaction, so the count and the walk see the same records.
    if (sqlite3_exec(m_connection, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (failure)
            *failure = readError();
        return keys;
    }
    keys = readPositions(spacing, failure);
    // Nothing was written, so this only ends the read transaction. It comes after readPositions()
    // has filled in the failure, because a further call replaces the connection's error.
    sqlite3_exec(m_connection, "ROLLBACK", nullptr, nullptr, nullptr);
    return keys;
}

std::vector<PacketEntity::SortKey> TrafficLogReader::readPositions(qint64 spacing, std::optional<StoreError> *failure)
{
    std::vector<PacketEntity::SortKey> keys;
    const QueryOrder &order = QueryOrder::of(PacketQuery::Traffic);
    Statement untimed, walk;
    auto failed = [&] {
        // Drops the keys gathered so far, so a failure never yields a partial index.
        keys.clear();
        if (failure)
            *failure = readError();
        return keys;
    };
    const QByteArray count = "SELECT count(*) FROM PacketEntity WHERE " + order.rows() + " AND " + order.attribute()
        + " IS NULL";
    if (sqlite3_prepare_v2(m_connection, count.constData(), int(count.size()), &untimed.stmt, nullptr) != SQLITE_OK
        || sqlite3_step(untimed) != SQLITE_ROW)
        return failed();
    // A single untimed record means an empty result with no failure set: the walk below would read
    // its NULL time as 0.
    if (sqlite3_column_int64(untimed, 0) != 0)
        return keys;
    // Oldest first: against the log's order.
    const QByteArray sql = "SELECT " + order.attribute() + ", pk FROM PacketEntity WHERE " + order.rows()
        + " ORDER BY " + order.orderBy("", true);
    if (sqlite3_prepare_v2(m_connection, sql.constData(), int(sql.size()), &walk.stmt, nullptr) != SQLITE_OK)
        return failed();
    int rc = SQLITE_DONE;
    // Position 0 is the oldest record, so keys[i] belongs to row i * spacing: 250 rows with a
    // spacing of 100 give the keys of rows 0, 100 and 200. Every row is still stepped over.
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

std::vector<PacketEntity::SortKey> trafficPositionIndex(const QString &path, qint64 spacing,
                                                        std::optional<StoreError> *failure)
{
    if (spacing <= 0)
        return {};
    const std::unique_ptr<TrafficLogReader> reader = TrafficLogReader::open(path, failure);
    return reader ? reader->positionIndex(spacing, failure) : std::vector<PacketEntity::SortKey>();
}

std::optional<StoreError> walkTrafficLog(const QString &path, const std::function<bool(const PacketEntity &)> &onRecord)
{
    std::optional<StoreError> failure;
    const std::unique_ptr<TrafficLogReader> reader = TrafficLogReader::open(path, &failure);
    // A null reader comes with the failure that open() filled in.
    return reader ? reader->walk(onRecord) : failure;
}

std::optional<StoreError> walkTrafficRows(const QString &path, const std::function<bool(const TrafficRow &)> &onRow)
{
    std::optional<StoreError> failure;
    const std::unique_ptr<TrafficLogReader> reader = TrafficLogReader::open(path, &failure);
    return reader ? reader->walkRows(onRow) : failure;
}
