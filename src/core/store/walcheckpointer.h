#pragma once

#include <QString>

#include <atomic>
#include <chrono>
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
///
/// The log starts over from its beginning only when a checkpoint has copied every frame of it
/// and then a writer begins. A background writer that commits while checkpoints run (the
/// search indexer) would keep every checkpoint a little short of the end, and the log would
/// grow for as long as it writes; when a checkpoint falls short of the end, such a writer
/// waits (waitWhileCheckpointing()) while the next one copies what was added meanwhile. The log's file is cut back to
/// kJournalLimitBytes whenever it starts over, and emptied (settle()) once the writers pause.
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
    /// For a writer that may wait: returns once no checkpoint is finishing what the one before
    /// it left (at once when none is), or after `patience`. False when it gave up waiting.
    bool waitWhileCheckpointing(std::chrono::milliseconds patience);
    /// The writers have paused: copies what is left of the log into the database and empties
    /// the log's file, on the worker's thread, if no writer or reader is in the way.
    void settle();

    /// Log size in pages at which the worker checkpoints (SQLite's own default).
    static constexpr int kCheckpointPages = 1000;
    /// Log size at which the committing connection checkpoints itself.
    static constexpr int kHardLimitPages = 16000;
    /// Checkpoints run back to back while each falls short of the log's end (a writer
    /// committed meanwhile) before the worker waits for the next commit again.
    static constexpr int kAttempts = 4;
    /// Below this log size the first run holds the waiting writers off too.
    static constexpr int kHoldFromStartPages = 4 * kCheckpointPages;
    /// What the log's file is cut back to when it starts over (a little more than
    /// kCheckpointPages of 4 KiB pages, so the usual log is never cut).
    static constexpr int kJournalLimitBytes = 6 * 1024 * 1024;

private:
    static int walHook(void *self, sqlite3 *db, const char *schema, int pages);
    void run();

    sqlite3 *m_mainDb = nullptr;
    sqlite3 *m_db = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Wakes the writers that wait for a checkpoint to end.
    std::condition_variable m_checkpointDone;
    bool m_pending = false;
    // The largest log size a hook saw since the worker last began.
    int m_pendingPages = 0;
    bool m_settle = false;
    // A checkpoint finishes what the one before it left: writers that can wait hold off.
    bool m_holdingWriters = false;
    bool m_stop = false;
    std::thread m_thread;
};
