#include "store/trafficindexer.h"

#include "store/sqlitesupport.h"
#include "store/storeschema.h"
#include "store/trafficsearchrules.h"

#include <QLoggingCategory>

#include <chrono>

using namespace StoreSqlite;

Q_LOGGING_CATEGORY(lcSearchIndex, "wirelark.store.search")

TrafficIndexer::TrafficIndexer(const QString &path)
    : m_path(path)
{
    m_thread = std::thread([this] { run(); });
}

TrafficIndexer::~TrafficIndexer()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wakeUp.notify_one();
    m_thread.join();
}

void TrafficIndexer::wake()
{
    {
        const std::lock_guard lock(m_mutex);
        m_woken = true;
        m_lastSave = std::chrono::steady_clock::now();
    }
    m_wakeUp.notify_one();
}

void TrafficIndexer::run()
{
    // Closed after the statements below are finalized.
    OwnedConnection db;
    if (db.open(m_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) != SQLITE_OK) {
        qCWarning(lcSearchIndex).noquote() << "The search index cannot open the store:" << sqlite3_errmsg(db);
        return;
    }
    // A short wait for the lock: the main thread's commits come first, the index catches up.
    sqlite3_busy_timeout(db, 20);
    StoreSchema::registerFunctions(db);
    Statement begin, from, upTo, index, progress, merge;
    // The texts a search looks for, as the search's rules read them (indexedAddress()).
    const QByteArray indexSql = "INSERT OR REPLACE INTO TrafficSearch (rowid, ascii, hex, address)"
                                " SELECT pk, asciistring, wirelark_indexed_hex(hexstring), "
        + TrafficSearchSql::address() + " FROM PacketEntity WHERE pk > ?1 AND pk <= ?2 AND traffic > 0";
    const bool prepared =
        sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin.stmt, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT indexedTo FROM TrafficSearchProgress", -1, &from.stmt, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT max(pk) FROM (SELECT pk FROM PacketEntity WHERE pk > ?1 ORDER BY pk LIMIT ?2)",
                              -1, &upTo.stmt, nullptr)
            == SQLITE_OK
        && sqlite3_prepare_v2(db, indexSql.constData(), int(indexSql.size()), &index.stmt, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "UPDATE TrafficSearchProgress SET indexedTo = ?1", -1, &progress.stmt, nullptr)
            == SQLITE_OK
        // A bounded step of merging the index's segments, so the lock is never held long.
        && sqlite3_prepare_v2(db, "INSERT INTO TrafficSearch (TrafficSearch, rank) VALUES ('merge', 64)", -1,
                              &merge.stmt, nullptr)
            == SQLITE_OK;
    if (!prepared)
        qCWarning(lcSearchIndex).noquote() << "The search index cannot be written:" << sqlite3_errmsg(db);

    // One transaction: false when there was nothing to index or it could not be written.
    auto indexBatch = [&]() -> bool {
        auto step = [](sqlite3_stmt *stmt) {
            const int rc = sqlite3_step(stmt);
            sqlite3_reset(stmt);
            return rc;
        };
        if (step(begin) != SQLITE_DONE)
            return false;
        bool indexed = false;
        if (sqlite3_step(from) == SQLITE_ROW) {
            const qint64 low = sqlite3_column_int64(from, 0);
            sqlite3_reset(from);
            sqlite3_bind_int64(upTo, 1, low);
            sqlite3_bind_int(upTo, 2, kBatch);
            if (sqlite3_step(upTo) == SQLITE_ROW && sqlite3_column_type(upTo, 0) != SQLITE_NULL) {
                const qint64 high = sqlite3_column_int64(upTo, 0);
                sqlite3_reset(upTo);
                sqlite3_bind_int64(index, 1, low);
                sqlite3_bind_int64(index, 2, high);
                sqlite3_bind_int64(progress, 1, high);
                indexed = step(index) == SQLITE_DONE && step(progress) == SQLITE_DONE;
            }
            sqlite3_reset(upTo);
        }
        sqlite3_reset(from);
        if (indexed && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
            if (step(begin) == SQLITE_DONE) {
                if (step(merge) == SQLITE_DONE && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
                    return true;
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
            return true;
        }
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };

    std::unique_lock lock(m_mutex);
    // Until recording has paused for kQuiet; false when stopping.
    auto waitForQuiet = [&] {
        for (;;) {
            if (m_stop)
                return false;
            const auto quietAt = m_lastSave + kQuiet;
            if (std::chrono::steady_clock::now() >= quietAt)
                return true;
            m_wakeUp.wait_until(lock, quietAt);
        }
    };
    while (!m_stop) {
        // Woken by a save here, or once a second for what other processes saved.
        m_wakeUp.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop || m_woken; });
        m_woken = false;
        while (prepared && waitForQuiet()) {
            lock.unlock();
            const bool more = indexBatch();
            lock.lock();
            if (!more)
                break;
        }
    }
}
