#pragma once

#include "store/packetentity.h"
#include "store/sqlitesupport.h"
#include "store/storeerror.h"

#include <QByteArrayView>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct sqlite3_stmt;

/// One row of the traffic log read in place, as the file holds it: texts are the stored UTF-8
/// bytes, nothing is copied or decoded until asked for, and the numbers read as PacketEntity
/// reads them (RecordRow::read). Valid only while the walk's callback runs.
class TrafficRow
{
public:
    explicit TrafficRow(sqlite3_stmt *stmt)
        : m_stmt(stmt)
    {
    }

    qint64 storeKey() const;
    std::optional<QUuid> id() const;
    std::optional<QByteArrayView> name() const { return text(2); }
    std::optional<QByteArrayView> asciistring() const { return text(3); }
    std::optional<QByteArrayView> errorstring() const { return text(4); }
    std::optional<QByteArrayView> fromip() const { return text(5); }
    qint32 fromport() const;
    std::optional<QByteArrayView> hexstring() const { return text(7); }
    qint32 port() const;
    std::optional<QByteArrayView> requestpath() const { return text(9); }
    std::optional<QByteArrayView> tcporudp() const { return text(10); }
    /// Milliseconds since the epoch, UTC.
    std::optional<qint64> timestampMs() const;
    std::optional<QByteArrayView> toip() const { return text(12); }
    qint16 traffic() const;
    std::optional<QUuid> replyTo() const;
    std::optional<double> rttMs() const;
    std::optional<QByteArrayView> tls() const { return text(16); }
    std::optional<QByteArrayView> tlsDetails() const { return text(17); }
    std::optional<QByteArrayView> delivery() const { return text(18); }
    std::optional<QByteArrayView> session() const { return text(19); }

    /// A text column as PacketEntity holds it (decoded from UTF-8).
    static std::optional<QString> decoded(const std::optional<QByteArrayView> &text);
    /// The whole record, as walk() hands it, read into `record`.
    void read(PacketEntity &record) const;

private:
    std::optional<QByteArrayView> text(int column) const;
    sqlite3_stmt *m_stmt;
};

/// Reads the whole traffic log in its order on a read-only connection of its own, so it may
/// run on any thread: the walk that printing and exporting go through, and the position index
/// of the traffic model. Each read runs in one read transaction. The reader owns its
/// connection and closes it when it goes; one thread at a time may use it.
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
    /// walk() without making a record of each row: `onRow` reads the row in place, which
    /// spares decoding and copying the columns it does not need.
    std::optional<StoreError> walkRows(const std::function<bool(const TrafficRow &)> &onRow);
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
/// TrafficLogReader::walkRows() on a reader of its own, failing as walkTrafficLog() does.
std::optional<StoreError> walkTrafficRows(const QString &path, const std::function<bool(const TrafficRow &)> &onRow);
