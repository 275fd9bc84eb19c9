#pragma once

#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

struct sqlite3;

/// Moves the store's WAL checkpoints off the main thread. A checkpoint syncs the log and the
/// database file to disk, which stalls for milliseconds per run; SQLite's automatic checkpoint
/// would do that inside a save on the main thread. Instead, after each commit the main
/// connection's WAL hook wakes this worker, which checkpoints through a connection of its own
/// (PASSIVE: it never blocks a writer or a reader). Durability is unchanged: every commit is in
/// the log either way. If the log still grows past a hard limit (a worker that cannot keep up),
/// the committing thread checkpoints itself, as SQLite would.
class WalCheckpointer
{
public:
    /// Starts the worker on its own connection to `path` and takes over `mainDb`'s WAL hook.
    WalCheckpointer(sqlite3 *mainDb, const QString &path);
    /// Stops the worker and closes its connection; call before closing `mainDb`.
    ~WalCheckpointer();

    WalCheckpointer(const WalCheckpointer &) = delete;
    WalCheckpointer &operator=(const WalCheckpointer &) = delete;

    /// Hands the checkpoints that `db`'s commits call for to the worker too (another
    /// connection of this process that writes, such as the search indexer's); without a
    /// worker, `db` checkpoints by itself as before. Call before `db` commits, and close `db`
    /// before this goes.
    void watch(sqlite3 *db);

    /// Wakes the worker for a checkpoint, as a commit past kCheckpointPages does; for a
    /// connection that watches its log by itself. Safe from any thread.
    void requestCheckpoint();

    /// Log size in pages at which the worker checkpoints (SQLite's own default).
    static constexpr int kCheckpointPages = 1000;
    /// Log size at which the committing connection checkpoints itself.
    static constexpr int kHardLimitPages = 16000;

private:
    static int walHook(void *self, sqlite3 *db, const char *schema, int pages);
    void run();

    sqlite3 *m_mainDb = nullptr;
    sqlite3 *m_db = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_pending = false;
    bool m_stop = false;
    std::thread m_thread;
};
