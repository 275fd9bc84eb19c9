#include "store/walcheckpointer.h"

#include <QFile>

#include <algorithm>

#include <sqlite3.h>

static bool opensLog(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK
        && sqlite3_step(stmt) == SQLITE_ROW)
        wal = qstricmp(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)), "wal") == 0;
    sqlite3_finalize(stmt);
    return wal;
}

// The connection that starts the log over cuts its file back to the limit.
static void limitJournal(sqlite3 *db)
{
    const QByteArray sql = "PRAGMA journal_size_limit = " + QByteArray::number(WalCheckpointer::kJournalLimitBytes);
    sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
}

WalCheckpointer::WalCheckpointer(sqlite3 *mainDb, const QString &path)
    : m_mainDb(mainDb)
{
    const QByteArray file = QFile::encodeName(path);
    if (sqlite3_open_v2(file.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        // Without a worker connection SQLite's own checkpointing stays in place.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return;
    }
    sqlite3_busy_timeout(m_db, 1000);
    // A connection checkpoints only once it has opened the log; until then it reports the
    // file as not in WAL mode and does nothing.
    if (!opensLog(m_db)) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return;
    }
    limitJournal(m_db);
    limitJournal(m_mainDb);
    sqlite3_wal_hook(m_mainDb, &WalCheckpointer::walHook, this);
    m_thread = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer()
{
    if (!m_db)
        return;
    // The main connection checkpoints by itself again, as when it closes last.
    sqlite3_wal_autocheckpoint(m_mainDb, kCheckpointPages);
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_checkpointDone.notify_all();
    m_thread.join();
    sqlite3_close_v2(m_db);
}

void WalCheckpointer::watch(sqlite3 *db)
{
    if (!m_db)
        return;
    limitJournal(db);
    sqlite3_wal_hook(db, &WalCheckpointer::walHook, this);
}

bool WalCheckpointer::waitWhileCheckpointing(std::chrono::milliseconds patience)
{
    if (!m_db)
        return true;
    std::unique_lock lock(m_mutex);
    return m_checkpointDone.wait_for(lock, patience, [this] { return m_stop || !m_holdingWriters; });
}

void WalCheckpointer::settle()
{
    if (!m_db)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_settle = true;
    }
    m_wake.notify_one();
}

void WalCheckpointer::requestCheckpoint()
{
    if (!m_db)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_pending = true;
    }
    m_wake.notify_one();
}

int WalCheckpointer::walHook(void *self, sqlite3 *db, const char *schema, int pages)
{
    auto *checkpointer = static_cast<WalCheckpointer *>(self);
    if (pages >= kHardLimitPages) {
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
        {
            std::lock_guard lock(checkpointer->m_mutex);
            checkpointer->m_pending = true;
            checkpointer->m_pendingPages = std::max(checkpointer->m_pendingPages, pages);
        }
        checkpointer->m_wake.notify_one();
    }
    return SQLITE_OK;
}

void WalCheckpointer::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_pending || m_settle || m_stop; });
        if (m_stop)
            return;
        const bool settling = m_settle;
        // A log of the usual size is copied in a few milliseconds: the writers that can wait
        // hold off from the start. One that a large transaction left takes much longer: its
        // bulk is copied while they go on, and they hold off for what follows.
        const bool holdFromStart = m_pendingPages < kHoldFromStartPages;
        m_pending = m_settle = false;
        m_pendingPages = 0;
        lock.unlock();
        // A checkpoint copies the frames that were in the log when it began; frames committed
        // meanwhile are left for the next one, and the log cannot start over until one has
        // reached its end. The first run copies the bulk while every writer goes on; when it
        // falls short, the writers that can wait hold off while the next runs copy the few
        // frames added meanwhile (the main thread's do not, so a run may fall short again).
        // For a log of the usual size they hold off from the first run.
        // A busy checkpoint (another one under way, or a reader on an old snapshot) is fine:
        // the next commit past the threshold wakes us again.
        bool reachedEnd = false;
        for (int attempt = 0; attempt < kAttempts && !reachedEnd; ++attempt) {
            if (attempt == (holdFromStart ? 0 : 1)) {
                const std::lock_guard hold(m_mutex);
                m_holdingWriters = true;
            }
            int logFrames = 0;
            int copiedFrames = 0;
            if (sqlite3_wal_checkpoint_v2(m_db, "main", SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copiedFrames)
                != SQLITE_OK)
                break;
            reachedEnd = copiedFrames >= logFrames;
        }
        if (settling && reachedEnd) {
            // Everything is in the database: empty the log's file. TRUNCATE takes the write
            // lock, so without waiting: a writer or a reader in the way means it is not idle
            // after all, and the log starts over at its next commit anyway.
            sqlite3_busy_timeout(m_db, 0);
            sqlite3_wal_checkpoint_v2(m_db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            sqlite3_busy_timeout(m_db, 1000);
        }
        lock.lock();
        m_holdingWriters = false;
        m_checkpointDone.notify_all();
    }
}
