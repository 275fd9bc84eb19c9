#include "store/trafficwriter.h"

#include "common/fatal.h"
#include "store/contextconnection.h"
#include "store/recordrow.h"
#include "store/storeschema.h"
#include "store/walcheckpointer.h"

#include <array>
#include <utility>

using namespace StoreSqlite;

TrafficWriter::TrafficWriter(sqlite3 *db, const QString &path, Adopt adopt, WalCheckpointer *checkpointer)
    : m_db(db)
    , m_path(path)
    , m_adopt(std::move(adopt))
    , m_checkpointer(checkpointer)
{
}

TrafficWriter::~TrafficWriter()
{
    finish();
    if (m_db) {
        for (Statement *statement : statements()) {
            sqlite3_finalize(statement->stmt);
            statement->stmt = nullptr;
        }
        sqlite3_close(m_db);
    }
}

bool TrafficWriter::prepare()
{
    const ContextConnection c(m_db, m_path);
    const bool ok = c.prepare(m_insert, RecordRow::kInsert)
        && c.prepare(m_insertMany, RecordRow::insertRows(kRowsPerInsert))
        && c.prepare(m_foldNewRows, StoreSchema::kFoldNewRows) && c.prepare(m_markCounted, StoreSchema::kMarkCounted)
        && c.prepare(m_begin, "BEGIN IMMEDIATE") && c.prepare(m_commit, "COMMIT")
        && c.prepare(m_rollback, "ROLLBACK");
    if (ok) {
        sqlite3_wal_hook(m_db, &TrafficWriter::walHook, this);
        m_thread = std::thread([this] { run(); });
    }
    return ok;
}

// After each commit, on the committing (main) thread: only notes the log's size and hands
// the checkpoint on, so a commit never waits for one.
int TrafficWriter::walHook(void *self, sqlite3 *, const char *, int pages)
{
    auto *writer = static_cast<TrafficWriter *>(self);
    writer->m_walPages.store(pages, std::memory_order_relaxed);
    if (pages >= WalCheckpointer::kCheckpointPages && writer->m_checkpointer)
        writer->m_checkpointer->requestCheckpoint();
    return SQLITE_OK;
}

void TrafficWriter::hand(QList<PacketEntityRef> records, Committed committed)
{
    if (records.isEmpty())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back({std::move(records), std::move(committed)});
    }
    m_changed.notify_all();
}

void TrafficWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] {
            return m_stop || (m_paused == 0 && m_state == State::Idle && !m_queue.empty());
        });
        if (m_stop && (m_queue.empty() || m_state != State::Idle))
            return;
        // Every group waiting, up to kMaxRecords (a group larger than that goes alone).
        std::vector<Group> groups;
        qsizetype count = 0;
        while (!m_queue.empty() && (groups.empty() || count + m_queue.front().records.size() <= kMaxRecords)) {
            count += m_queue.front().records.size();
            groups.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        m_state = State::Writing;
        lock.unlock();

        // Past the hard limit (or without a checkpointer, past the usual size) the log is
        // checkpointed here, off the main thread, before it grows further.
        const int pages = m_walPages.load(std::memory_order_relaxed);
        if (pages >= (m_checkpointer ? kHardLimitPages : WalCheckpointer::kCheckpointPages)) {
            sqlite3_wal_checkpoint_v2(m_db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            m_walPages.store(0, std::memory_order_relaxed);
        }

        std::vector<qint64> keys;
        keys.reserve(size_t(count));
        std::optional<StoreError> error;
        if (ContextConnection::runRetrying(m_begin) != SQLITE_OK)
            error = errorFrom(m_db, m_path, QStringLiteral("The store could not start a transaction"));
        else if (!insert(groups, keys))
            error = errorFrom(m_db, m_path, QStringLiteral("A record could not be written"));

        lock.lock();
        m_inHand = std::move(groups);
        m_keys = std::move(keys);
        m_error = std::move(error);
        m_state = State::Ready;
        m_changed.notify_all();
        // The commit is the main thread's: asked for on its next turn (flush() and pause()
        // take it at once).
        QMetaObject::invokeMethod(&m_mainThread, [this] { onReady(); }, Qt::QueuedConnection);
    }
}

std::vector<Statement *> TrafficWriter::statements()
{
    return {&m_insert, &m_insertMany, &m_foldNewRows, &m_markCounted, &m_begin, &m_commit, &m_rollback};
}

// The writer's thread, in the open transaction: the rows kRowsPerInsert at a time (a
// statement per row cost as much again as the row: each one also updates the table's entry
// in sqlite_sequence), then the counts of the whole lot in one statement.
bool TrafficWriter::insert(const std::vector<Group> &groups, std::vector<qint64> &keys)
{
    std::array<const PacketEntity *, kRowsPerInsert> batch{};
    std::array<RecordRow::HeldTexts, kRowsPerInsert> held;
    int batched = 0;
    auto flushBatch = [&]() {
        if (batched == kRowsPerInsert) {
            for (int i = 0; i < batched; ++i)
                RecordRow::bind(m_insertMany, i * RecordRow::kParameters, *batch[size_t(i)], held[size_t(i)]);
            if (ContextConnection::run(m_insertMany) != SQLITE_OK)
                return false;
            // One statement's rows take consecutive keys: each new key is one above the
            // highest ever given (AUTOINCREMENT), and the transaction holds the write lock.
            const qint64 last = sqlite3_last_insert_rowid(m_db);
            for (int i = 0; i < batched; ++i)
                keys.push_back(last - (batched - 1 - i));
        } else {
            for (int i = 0; i < batched; ++i) {
                RecordRow::bind(m_insert, *batch[size_t(i)], held[0]);
                if (ContextConnection::run(m_insert) != SQLITE_OK)
                    return false;
                keys.push_back(sqlite3_last_insert_rowid(m_db));
            }
        }
        batched = 0;
        return true;
    };
    for (const Group &group : groups) {
        for (const PacketEntityRef &record : group.records) {
            batch[size_t(batched++)] = record.get();
            if (batched == kRowsPerInsert && !flushBatch())
                return false;
        }
    }
    return flushBatch() && ContextConnection::run(m_foldNewRows) == SQLITE_OK
        && ContextConnection::run(m_markCounted) == SQLITE_OK;
}

void TrafficWriter::commitInHand()
{
    // The writer's thread waits for the state to change: the connection is the main
    // thread's until then.
    if (!m_error && ContextConnection::runRetrying(m_commit) != SQLITE_OK)
        m_error = errorFrom(m_db, m_path, QStringLiteral("The store could not commit"));
    if (m_error) {
        if (!sqlite3_get_autocommit(m_db))
            ContextConnection::run(m_rollback);
        // A failed save stops the program, as every failed save of the store does.
        fatalError(m_error->message());
    }
    m_committed.emplace_back(std::exchange(m_inHand, {}), std::exchange(m_keys, {}));
    m_state = State::Idle;
    m_changed.notify_all();
}

void TrafficWriter::adoptCommitted()
{
    if (m_adopting)
        return;
    m_adopting = true;
    while (!m_committed.empty()) {
        auto [groups, keys] = std::move(m_committed.front());
        m_committed.pop_front();
        QList<PacketEntityRef> records;
        records.reserve(qsizetype(keys.size()));
        for (const Group &group : groups)
            records.append(group.records);
        m_adopt(records, keys);
        for (const Group &group : groups) {
            if (group.committed)
                group.committed(group.records);
        }
    }
    m_adopting = false;
}

void TrafficWriter::onReady()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Ready)
            commitInHand();
    }
    adoptCommitted();
}

void TrafficWriter::flush()
{
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_state == State::Ready) {
                commitInHand();
                continue;
            }
            // Paused, the writer begins nothing: what is queued waits for resume().
            if (m_state == State::Idle && (m_queue.empty() || m_paused > 0 || !m_thread.joinable()))
                break;
            m_changed.wait(lock);
        }
    }
    adoptCommitted();
}

void TrafficWriter::pause()
{
    {
        std::unique_lock lock(m_mutex);
        ++m_paused;
        m_changed.wait(lock, [this] { return m_state != State::Writing; });
        if (m_state == State::Ready)
            commitInHand();
    }
    adoptCommitted();
}

void TrafficWriter::resume()
{
    {
        std::lock_guard lock(m_mutex);
        --m_paused;
    }
    m_changed.notify_all();
}

void TrafficWriter::finish()
{
    if (!m_thread.joinable())
        return;
    flush();
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
    // The statements before the connection: a connection with one still open is not closed.
    for (Statement *statement : statements()) {
        sqlite3_finalize(statement->stmt);
        statement->stmt = nullptr;
    }
    sqlite3_close(m_db);
    m_db = nullptr;
}
