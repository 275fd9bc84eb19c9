#include "store/trafficindexer.h"

#include "store/sqlitesupport.h"
#include "store/storeschema.h"
#include "store/trafficsearchrules.h"
#include "store/walcheckpointer.h"

#include <QLoggingCategory>

#include <algorithm>
#include <functional>
#include <optional>

using namespace StoreSqlite;

Q_LOGGING_CATEGORY(lcSearchIndex, "wirelark.store.search")

namespace {

qint64 sinceEpochNs(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Lets the rows of one indexing statement through, in key order, until its time is up or
// this process's writer waits; from then on none. One statement, because FTS5 writes what
// it holds as a segment of its own at the start of each statement in a transaction: one
// per chunk would leave many small segments and much merging.
struct IndexGate {
    std::chrono::steady_clock::time_point deadline;
    std::function<bool()> writerWaits;
    bool closed = false;
    qint64 lastPassed = 0;
};

void indexGate(sqlite3_context *context, int, sqlite3_value **argv)
{
    auto *gate = static_cast<IndexGate *>(sqlite3_user_data(context));
    if (!gate->closed && (std::chrono::steady_clock::now() >= gate->deadline || gate->writerWaits()))
        gate->closed = true;
    if (!gate->closed)
        gate->lastPassed = sqlite3_value_int64(argv[0]);
    sqlite3_result_int(context, gate->closed ? 0 : 1);
}

} // namespace

TrafficIndexer::TrafficIndexer(const QString &path, WalCheckpointer *checkpointer)
    : m_path(path)
    , m_checkpointer(checkpointer)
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
        ++m_saves;
        m_lastSave = Clock::now();
        m_writerWaitingSince.store(0, std::memory_order_relaxed);
    }
    m_wakeUp.notify_one();
}

void TrafficIndexer::writerWaiting()
{
    if (m_writerWaitingSince.load(std::memory_order_relaxed) == 0)
        m_writerWaitingSince.store(std::max<qint64>(1, sinceEpochNs(Clock::now())), std::memory_order_relaxed);
}

bool TrafficIndexer::writerIsWaiting() const
{
    const qint64 since = m_writerWaitingSince.load(std::memory_order_relaxed);
    return since != 0
        && sinceEpochNs(Clock::now()) - since
        < std::chrono::duration_cast<std::chrono::nanoseconds>(kWriterPatience).count();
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
    // As the store's own connection: a commit syncs at checkpoints only, so the lock is never
    // held through a sync. A crash of the system can take back the last commits, each whole:
    // the rows of the index and its progress go together.
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    // The checkpoints its commits call for run on the checkpointer's thread, not between two
    // transactions of the index.
    if (m_checkpointer)
        m_checkpointer->watch(db);
    StoreSchema::registerFunctions(db);
    IndexGate gate;
    gate.writerWaits = [this] { return writerIsWaiting(); };
    sqlite3_create_function_v2(db, "wirelark_index_gate", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, &gate, indexGate,
                               nullptr, nullptr, nullptr);
    Statement begin, from, upTo, index, progress, merge;
    // The texts a search looks for, as the search's rules write them (indexedRow()). The
    // rows are read by key alone (NOT INDEXED), so they reach the gate in key order and the
    // ones let through are every record from the first up to the gate's last.
    const QByteArray indexSql = "INSERT OR REPLACE INTO TrafficSearch (rowid, ascii, bytes, address) SELECT "
        + TrafficSearchSql::indexedRow()
        + " FROM PacketEntity NOT INDEXED WHERE pk > ?1 AND pk <= ?2 AND wirelark_index_gate(pk) AND traffic > 0";
    const bool prepared =
        sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin.stmt, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT indexedTo FROM TrafficSearchProgress", -1, &from.stmt, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT max(pk) FROM (SELECT pk FROM PacketEntity WHERE pk > ?1 ORDER BY pk LIMIT ?2)",
                              -1, &upTo.stmt, nullptr)
            == SQLITE_OK
        && sqlite3_prepare_v2(db, indexSql.constData(), int(indexSql.size()), &index.stmt, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "UPDATE TrafficSearchProgress SET indexedTo = ?1", -1, &progress.stmt, nullptr)
            == SQLITE_OK
        // A bounded step of merging the index's segments; it merges only where a level has
        // piled up (FTS5's 'usermerge' segments) or a merge is under way.
        && sqlite3_prepare_v2(db, "INSERT INTO TrafficSearch (TrafficSearch, rank) VALUES ('merge', ?1)", -1,
                              &merge.stmt, nullptr)
            == SQLITE_OK;
    if (!prepared) {
        qCWarning(lcSearchIndex).noquote() << "The search index cannot be written:" << sqlite3_errmsg(db);
        return;
    }

    enum class Outcome {
        More,     // work remains (records above what the transaction reached, or merging)
        Done,     // every record is indexed, or nothing is left to merge
        Busy,     // the lock was not to be had
        Failed,   // the index could not be written
    };
    auto step = [](sqlite3_stmt *stmt) {
        const int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        return rc;
    };
    // A store that cannot be written is the main thread's to report; the indexer tries
    // again after the next save.
    auto fail = [&] {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return Outcome::Failed;
    };
    auto beginWrite = [&]() -> std::optional<Outcome> {
        const int began = step(begin);
        if (began == SQLITE_DONE)
            return std::nullopt;
        return isBusy(began) ? Outcome::Busy : fail();
    };
    auto commit = [&](Outcome outcome) {
        const int committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (committed == SQLITE_OK)
            return outcome;
        // A commit that waits for readers is no failure: the next transaction does it again.
        if (isBusy(committed)) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return Outcome::Busy;
        }
        return fail();
    };
    // Steps of merging until `until`, nothing is left to merge (Done) or this process's
    // writer waits; nullopt when a step failed.
    auto mergeUntil = [&](Clock::time_point until) -> std::optional<Outcome> {
        while (Clock::now() < until && !writerIsWaiting()) {
            const sqlite3_int64 before = sqlite3_total_changes64(db);
            sqlite3_bind_int(merge, 1, kMergePages);
            if (step(merge) != SQLITE_DONE)
                return std::nullopt;
            // FTS5 makes fewer than two changes when there was nothing to merge.
            if (sqlite3_total_changes64(db) - before < 2)
                return Outcome::Done;
        }
        return Outcome::More;
    };

    // Records the next transaction reads at most.
    int reach = kMinReach;
    // Whether the merging of the last transaction found nothing more to merge.
    bool mergedOut = false;
    // One write transaction of `work` at most: merging for `mergeFor` first, then records
    // until `work` is spent, the records run out or this process's writer waits. The
    // rows and the progress past them commit together, so a crash leaves either both or
    // neither.
    auto indexRecords = [&](Clock::duration mergeFor, Clock::duration work) -> Outcome {
        if (auto busy = beginWrite())
            return *busy;
        const auto start = Clock::now();
        if (mergeFor > Clock::duration::zero()) {
            const std::optional<Outcome> merged = mergeUntil(start + mergeFor);
            if (!merged)
                return fail();
            mergedOut = *merged == Outcome::Done;
        }
        if (sqlite3_step(from) != SQLITE_ROW) {
            sqlite3_reset(from);
            return fail();
        }
        const qint64 low = sqlite3_column_int64(from, 0);
        sqlite3_reset(from);
        // At most a little more than the last transaction indexed: the rows after the gate
        // has closed are still read, so their number stays small.
        sqlite3_bind_int64(upTo, 1, low);
        sqlite3_bind_int(upTo, 2, reach);
        const int rc = sqlite3_step(upTo);
        const bool none = rc == SQLITE_ROW && sqlite3_column_type(upTo, 0) == SQLITE_NULL;
        const qint64 end = rc == SQLITE_ROW ? sqlite3_column_int64(upTo, 0) : 0;
        sqlite3_reset(upTo);
        if (rc != SQLITE_ROW)
            return fail();
        if (none)
            return commit(Outcome::Done);
        gate.deadline = start + work;
        gate.closed = false;
        gate.lastPassed = low;
        sqlite3_bind_int64(index, 1, low);
        sqlite3_bind_int64(index, 2, end);
        if (step(index) != SQLITE_DONE)
            return fail();
        const qint64 high = gate.closed ? gate.lastPassed : end;
        reach = int(std::clamp<qint64>(2 * (high - low), kMinReach, kMaxReach));
        if (high > low) {
            sqlite3_bind_int64(progress, 1, high);
            if (step(progress) != SQLITE_DONE)
                return fail();
        }
        return commit(Outcome::More);
    };
    // One write transaction of merging alone, of at most kIndexHold of steps.
    auto mergeSegments = [&]() -> Outcome {
        if (auto busy = beginWrite())
            return *busy;
        const std::optional<Outcome> merged = mergeUntil(Clock::now() + kIndexHold);
        if (!merged)
            return fail();
        return commit(*merged);
    };

    std::unique_lock lock(m_mutex);
    auto stopping = [this] { return m_stop; };
    // One transaction with the mutex let go; the time it took is added to `held`.
    auto runOne = [&](auto &&transaction, Clock::duration *held) {
        m_woken = false;
        lock.unlock();
        // Not while a checkpoint runs: a commit meanwhile would keep it short of the log's
        // end, and the log could not start over.
        if (m_checkpointer)
            m_checkpointer->waitWhileCheckpointing(kCheckpointPatience);
        const auto started = Clock::now();
        const Outcome outcome = transaction();
        if (held)
            *held += Clock::now() - started;
        lock.lock();
        return outcome;
    };
    // Until the save that this process's writer waits for is done; false when stopping.
    auto leaveToWriter = [&] {
        while (!m_stop && writerIsWaiting()) {
            const quint64 saves = m_saves;
            m_wakeUp.wait_for(lock, kWriterPatience, [&] { return m_stop || m_saves != saves; });
        }
        return !m_stop;
    };
    // Until the next save, at most until recording counts as paused; false without a save.
    auto nextSave = [&] {
        const quint64 saves = m_saves;
        return m_wakeUp.wait_for(lock, kQuiet, [&] { return m_stop || m_saves != saves; }) && !m_stop;
    };
    auto recording = [&] { return Clock::now() < m_lastSave + kQuiet; };

    // The file may hold records not indexed yet, or segments to merge.
    bool more = true;
    bool untidy = true;
    bool mergeNext = false;
    int indexedSinceMerge = 0;
    // Whether the indexer wrote since the log was last emptied.
    bool wrote = false;
    Clock::time_point lastTurn;
    while (!m_stop) {
        if (!more && !untidy) {
            // Caught up in a pause: the log's file is emptied, so it holds nothing between
            // bursts and starts small at the next one.
            if (wrote && m_checkpointer && !recording()) {
                m_checkpointer->settle();
                wrote = false;
            }
            // Woken by a save here, or once a second for what other processes saved.
            m_wakeUp.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop || m_woken; });
            if (m_stop)
                break;
            more = true;
        }
        if (recording()) {
            // Recording goes on: a turn every kTurnEvery, of one transaction after each save,
            // so each begins when the next commit of the recording is furthest away. Each
            // merges for up to half of its time, so the index's segments stay few.
            const auto now = Clock::now();
            if (now < lastTurn + kTurnEvery) {
                m_wakeUp.wait_until(lock, lastTurn + kTurnEvery, stopping);
                continue;
            }
            if (now - m_lastSave > std::chrono::milliseconds(2) && !nextSave())
                continue; // paused meanwhile: the pace of a pause, below
            lastTurn = Clock::now();
            Clock::duration held{};
            more = true;
            while (held < kTurnHold && leaveToWriter()) {
                mergedOut = false;
                const Outcome outcome = runOne([&] { return indexRecords(kIndexHold / 2, kIndexHold); }, &held);
                wrote = wrote || outcome == Outcome::More || outcome == Outcome::Done;
                if (outcome == Outcome::Failed) {
                    more = untidy = false;
                    break;
                }
                if (outcome == Outcome::Done) {
                    more = false;
                    untidy = !mergedOut;
                    break;
                }
                if (held >= kTurnHold || !nextSave())
                    break;
            }
            continue;
        }
        // Recording paused: transaction after transaction, with a short gap for other
        // processes' writers, a transaction of merging after every kIndexPerMerge of indexing
        // (a merge ends at once when no level of the index has piled up), and merging alone
        // once every record is indexed.
        // Merging as it goes keeps each merge small: merging many segments at once costs far
        // more, in steps that hold the lock for tens of milliseconds.
        if (!leaveToWriter())
            break;
        if (more && !(mergeNext && untidy)) {
            const Outcome outcome = runOne([&] { return indexRecords(Clock::duration::zero(), kCatchUpHold); }, nullptr);
            wrote = wrote || outcome == Outcome::More;
            mergeNext = ++indexedSinceMerge >= kIndexPerMerge;
            if (outcome == Outcome::More)
                untidy = true;
            if (outcome == Outcome::Done || outcome == Outcome::Failed)
                more = false;
        } else {
            const Outcome outcome = runOne(mergeSegments, nullptr);
            wrote = wrote || outcome == Outcome::More || outcome == Outcome::Done;
            mergeNext = false;
            indexedSinceMerge = 0;
            if (outcome == Outcome::Done || outcome == Outcome::Failed)
                untidy = false;
        }
        if (more || untidy)
            m_wakeUp.wait_for(lock, kCatchUpGap, stopping);
    }
}
