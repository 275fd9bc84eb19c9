#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

/// Keeps the search index up with the traffic log. A thread of its own, on a connection of
/// its own, indexes the traffic records above TrafficSearchProgress.indexedTo in key order,
/// a few dozen per transaction, so a save never waits for the index and the main thread
/// never splits a payload into trigrams; a search tests the records not indexed yet one by
/// one. It works in the pauses of recording (kQuiet after this process's last save), so it
/// never takes the write lock or a processor from a flood of traffic being recorded. Every
/// writing process runs one; they share the progress through the file.
class TrafficIndexer
{
public:
    explicit TrafficIndexer(const QString &path);
    /// Finishes the transaction in hand and stops.
    ~TrafficIndexer();
    TrafficIndexer(const TrafficIndexer &) = delete;
    TrafficIndexer &operator=(const TrafficIndexer &) = delete;

    /// New records were saved: index them once recording pauses.
    void wake();

    /// Records per transaction: the write lock is held a few milliseconds at a time.
    static constexpr int kBatch = 64;
    /// How long after the last save the indexer starts, or goes on.
    static constexpr std::chrono::milliseconds kQuiet{150};

private:
    void run();

    QString m_path;
    std::mutex m_mutex;
    std::condition_variable m_wakeUp;
    bool m_stop = false;
    bool m_woken = true;
    std::chrono::steady_clock::time_point m_lastSave;
    std::thread m_thread;
};
