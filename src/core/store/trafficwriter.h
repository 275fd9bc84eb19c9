#pragma once

#include "store/packetentity.h"
#include "store/sqlitesupport.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class WalCheckpointer;

/// Writes the engine's traffic records off the main thread, on a connection of its own, so
/// that a flood's inserts never hold the event loop. Internal to the store.
///
/// The main thread hands groups of records over; the writer's thread takes every group
/// waiting, up to kMaxRecords, inserts them in one write transaction and leaves it open.
/// The commit itself runs on the main thread, at its next turn of the event loop (or at once
/// in flush()), together with the records taking their keys and joining the context: no read
/// of the context ever sees a row of the file that its identity map does not know yet, and a
/// record is reported committed only once it is in the file. Groups are committed and
/// reported in the order they were handed over. A kill loses at most the transaction in hand:
/// the file keeps every earlier commit, and so a prefix of the records.
///
/// The commits run on the main thread, but no checkpoint does: the log's checkpoints go to
/// the checkpointer's thread, and when that falls behind, the writer's own thread
/// checkpoints between two transactions.
///
/// One write transaction at a time in this process: the context's own save() calls pause()
/// first, which commits the transaction in hand and lets the writer begin none until
/// resume(); the writer's connection waits out other connections' locks as the context's
/// does.
class TrafficWriter
{
public:
    /// Called on the main thread after each commit with the records written, in order, and
    /// the row keys they were given.
    using Adopt = std::function<void(const QList<PacketEntityRef> &, const std::vector<qint64> &)>;
    /// Called on the main thread once the records of one handed-over group are committed.
    using Committed = std::function<void(const QList<PacketEntityRef> &)>;

    /// Takes over `db`, an open connection to the store at `path`, and closes it when done.
    /// False from prepare() when its statements do not fit the file. With `checkpointer`
    /// (which must outlive the writer), the log's checkpoints go to its thread as the main
    /// connection's do.
    TrafficWriter(sqlite3 *db, const QString &path, Adopt adopt, WalCheckpointer *checkpointer = nullptr);
    /// finish().
    ~TrafficWriter();
    TrafficWriter(const TrafficWriter &) = delete;
    TrafficWriter &operator=(const TrafficWriter &) = delete;

    bool prepare();

    /// Queues `records` (nobody else changes them until they are committed) and returns at
    /// once; `committed` runs after their commit.
    void hand(QList<PacketEntityRef> records, Committed committed);
    /// Returns once everything handed over is committed and reported.
    void flush();
    /// Commits the transaction in hand, if any, and begins none until resume().
    void pause();
    void resume();
    /// Flushes, then stops the thread and closes the connection; nothing may be handed over
    /// after it.
    void finish();
    /// Between prepare() and finish().
    bool isRunning() const { return m_thread.joinable(); }

    /// Largest number of records in one transaction: a transaction's records wait for the
    /// whole of it, and those handed over meanwhile for it too.
    static constexpr int kMaxRecords = 2048;
    /// Rows one insert statement writes.
    static constexpr int kRowsPerInsert = 16;
    /// Log size in pages past which the writer's thread checkpoints by itself before its next
    /// transaction, when the checkpointer's thread falls behind.
    static constexpr int kHardLimitPages = 16000;

private:
    struct Group {
        QList<PacketEntityRef> records;
        Committed committed;
    };
    enum class State { Idle, Writing, Ready };

    void run();
    bool insert(const std::vector<Group> &groups, std::vector<qint64> &keys);
    std::vector<StoreSqlite::Statement *> statements();
    static int walHook(void *self, sqlite3 *db, const char *schema, int pages);
    // Main thread, with the lock held and the state Ready: commits and moves the groups in
    // hand to the adoption queue.
    void commitInHand();
    // Main thread, without the lock: adopts and reports what commitInHand() committed.
    void adoptCommitted();
    void onReady();

    sqlite3 *m_db = nullptr;
    QString m_path;
    Adopt m_adopt;
    StoreSqlite::Statement m_insert, m_insertMany, m_foldNewRows, m_markCounted, m_begin, m_commit, m_rollback;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Group> m_queue;
    std::vector<Group> m_inHand;
    std::vector<qint64> m_keys;
    std::optional<StoreError> m_error;
    State m_state = State::Idle;
    int m_paused = 0;
    bool m_stop = false;

    // Main thread only: committed, not yet adopted, in order; and whether an adoption runs
    // (a slot of the context's saved() may save again).
    std::deque<std::pair<std::vector<Group>, std::vector<qint64>>> m_committed;
    bool m_adopting = false;

    // Lives on the main thread: the writer's thread asks it for the commit.
    QObject m_mainThread;
    WalCheckpointer *m_checkpointer = nullptr;
    // The log's size after the last commit, as the commit's hook reported it.
    std::atomic<int> m_walPages{0};
    std::thread m_thread;
};
