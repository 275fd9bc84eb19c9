#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class WalCheckpointer;

/// Keeps the search index up with the traffic log. A thread of its own, on a connection of
/// its own, indexes the traffic records above TrafficSearchProgress.indexedTo in key order,
/// so a save never waits for the index and the main thread never splits a payload into
/// trigrams; a search tests the records not indexed yet one by one. Every writing process
/// runs one; they share the progress through the file.
///
/// Recording comes first. Each write transaction of the indexer spends at most kIndexHold
/// (kCatchUpHold while recording pauses), measured on a steady clock, on merging and
/// indexing, and ends at once when this process's own connection waits for the lock
/// (writerWaiting()); the indexer then leaves the lock to it until the save is done. While
/// recording goes on (a save within kQuiet), the indexer takes a turn every kTurnEvery,
/// right after a save, of at most kTurnHold of transactions, one per save: a steady device
/// is indexed within a fraction of a second, and a flood keeps nearly all of the lock. Once
/// recording pauses, the rest is caught up transaction after transaction, with a short gap
/// between for other processes' writers. The index's segments are merged as they pile up,
/// a few at a time, in bounded steps.
class TrafficIndexer
{
public:
    /// With `checkpointer`, which must outlive the indexer, the checkpoints that the
    /// indexer's commits call for run on the checkpointer's thread.
    explicit TrafficIndexer(const QString &path, WalCheckpointer *checkpointer = nullptr);
    /// Finishes the transaction in hand and stops.
    ~TrafficIndexer();
    TrafficIndexer(const TrafficIndexer &) = delete;
    TrafficIndexer &operator=(const TrafficIndexer &) = delete;

    /// New records were saved (called after the save committed).
    void wake();
    /// This process's store connection waits for the write lock: the indexer commits the
    /// transaction in hand and begins none until the next save (or kWriterPatience). Cheap,
    /// and safe to call from any thread, as often as a busy handler calls.
    void writerWaiting();

    /// The time a write transaction spends on merging and indexing; its commit, which writes
    /// the new segment of the index, comes after (about a millisecond more).
    static constexpr std::chrono::microseconds kIndexHold{3000};
    /// The same while recording pauses: longer, for fewer and larger segments and fewer
    /// commits (this process's writer still closes the gate at once).
    static constexpr std::chrono::microseconds kCatchUpHold{32000};
    /// While catching up: a transaction of merging after this many of indexing.
    static constexpr int kIndexPerMerge = 3;
    /// Records a transaction reads at most: twice what the last one indexed, within these.
    static constexpr int kMinReach = 64;
    static constexpr int kMaxReach = 8192;
    /// Pages per step of merging the index's segments.
    static constexpr int kMergePages = 8;
    /// How long after the last save recording counts as paused.
    static constexpr std::chrono::milliseconds kQuiet{150};
    /// While recording goes on: a turn this often, of at most kTurnHold of transactions.
    static constexpr std::chrono::milliseconds kTurnEvery{100};
    static constexpr std::chrono::milliseconds kTurnHold{16};
    /// Between two transactions of catching up: time for another process's writer.
    static constexpr std::chrono::microseconds kCatchUpGap{300};
    /// How long a waiting writer keeps the indexer off when no save follows.
    static constexpr std::chrono::milliseconds kWriterPatience{50};

    /// How long a transaction waits at most for a checkpoint under way to end.
    static constexpr std::chrono::milliseconds kCheckpointPatience{250};

private:
    void run();
    // True while this process's writer waits (a busy handler said so within kWriterPatience).
    bool writerIsWaiting() const;

    using Clock = std::chrono::steady_clock;

    QString m_path;
    WalCheckpointer *m_checkpointer = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wakeUp;
    bool m_stop = false;
    bool m_woken = true;
    // Counts the saves, so a wait can tell that one happened.
    quint64 m_saves = 0;
    Clock::time_point m_lastSave;
    // When this process's writer last said it waits for the lock (nanoseconds of Clock),
    // 0 once the save is done.
    std::atomic<qint64> m_writerWaitingSince{0};
    std::thread m_thread;
};
