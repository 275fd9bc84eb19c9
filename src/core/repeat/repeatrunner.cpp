/*
 * Issues the sends of a run on schedule and pairs the records saved in the store with them.
 * start() calls onTick(), which sends what is due and arms a single-shot timer for the next send.
 * onSaved() then appends one outcome per record of its own, so a position in m_outcomes is the
 * send's number and m_issued minus its size is the number of sends with no record yet. Answers,
 * failures and the timeouts found by sweep() go through settle() into the statistics, and
 * finishIfDone() ends the run once nothing is open.
 */
#include "repeat/repeatrunner.h"

#include "engine/packetnetwork.h"
#include "store/recordwriter.h"
#include "store/viewcontext.h"

#include <algorithm>

using namespace std::chrono;

namespace {
// A reply read just before its send's deadline is committed a few milliseconds later; the
// deadline waits that long before it calls the send lost.
constexpr qint64 kCommitSlackNs = 100'000'000;
} // namespace

// The interval is kept in nanoseconds so that fractions of a millisecond survive: 0.5 ms becomes
// 500,000 ns.
RepeatPlan RepeatPlan::byCount(qint64 count, double intervalMs)
{
    RepeatPlan plan;
    plan.count = count;
    plan.interval = nanoseconds(qint64(std::llround(intervalMs * 1e6)));
    return plan;
}

// 50 a second for 2.5 seconds gives 125 sends, 20,000,000 ns apart. A rate or duration of 0 or
// less gives a count of 0, which problem() turns down.
RepeatPlan RepeatPlan::byRate(double perSecond, double seconds)
{
    RepeatPlan plan;
    plan.count = perSecond > 0 && seconds > 0 ? qint64(std::llround(perSecond * seconds)) : 0;
    plan.interval = nanoseconds(perSecond > 0 ? qint64(std::llround(1e9 / perSecond)) : 0);
    return plan;
}

std::optional<QString> RepeatPlan::problem() const
{
    if (count < 1)
        return QStringLiteral("A repeat makes at least one send.");
    if (count > kMaxCount)
        return QStringLiteral("A repeat makes %L1 sends at the most.").arg(kMaxCount);
    // The shortest interval is 1e9 / 100,000 = 10,000 ns. A single send has no gap to keep, so its
    // interval is not checked.
    if (count > 1 && interval < nanoseconds(qint64(1e9 / kMaxRate)))
        return QStringLiteral("Sends go %L1 a second at the most.").arg(qint64(kMaxRate));
    if (wait <= milliseconds(0))
        return QStringLiteral("The wait for a reply must be longer than 0.");
    return std::nullopt;
}

RepeatRunner::RepeatRunner(PacketNetwork &network, ViewContext &context, const Packet &packet,
                           const RepeatPlan &plan, QObject *parent)
    : QObject(parent)
    , m_network(network)
    , m_context(context)
    , m_packet(packet)
    , m_plan(plan)
{
    // Single shot, because onTick() works out a fresh delay from the clock after each round
    // instead of relying on a fixed period.
    m_tick.setSingleShot(true);
    m_tick.setTimerType(Qt::PreciseTimer);
    connect(&m_tick, &QTimer::timeout, this, &RepeatRunner::onTick);
    m_sweep.setInterval(25);
    connect(&m_sweep, &QTimer::timeout, this, &RepeatRunner::sweep);
    connect(&m_context, &ViewContext::saved, this, &RepeatRunner::onSaved);
}

RepeatRunner::~RepeatRunner() = default;

// The runner counts one record as one send, so a packet that goes out by several methods at once
// would upset the numbering of the outcomes.
std::optional<QString> RepeatRunner::refusal(const Packet &packet)
{
    if (methodWords(packet.tcporudp).sendCount() != 1)
        return QStringLiteral("A repeat sends by one method: TCP, UDP or SSL.");
    if (!packet.hasSendablePort())
        return QStringLiteral("The port is out of range.");
    if (packet.toip.trimmed().isEmpty())
        return QStringLiteral("The packet has no address to send to.");
    return std::nullopt;
}

// A runner runs once: the clock stays valid after the end, so a second start() does nothing. The
// first send goes out inside this call, which needs m_running and the clock set beforehand.
void RepeatRunner::start()
{
    if (m_running || m_clock.isValid())
        return;
    m_running = true;
    m_clock.start();
    m_sweep.start();
    onTick();
}

void RepeatRunner::stop()
{
    if (!m_running)
        return;
    m_stopped = true;
    m_tick.stop();
    // Sends whose records are still on the way are given up with the rest.
    for (qint64 i = 0; i < qint64(m_outcomes.size()); ++i) {
        if (m_outcomes[size_t(i)].state == Outcome::State::Waiting)
            settle(i, Outcome::State::Lost);
    }
    // With 10 sends issued and 7 outcomes seen, 3 are added here. They are created as Lost and
    // counted directly, since settle() ignores an outcome that is no longer Waiting.
    const qint64 unseen = m_issued - qint64(m_outcomes.size());
    for (qint64 i = 0; i < unseen; ++i) {
        m_outcomes.push_back(Outcome{Outcome::State::Lost});
        m_statistics.addLost();
    }
    m_waiting.clear();
    m_waitOrder.clear();
    finish();
}

void RepeatRunner::onTick()
{
    if (!m_running)
        return;
    const qint64 intervalNs = m_plan.interval.count();
    // Every send that is due goes now: a tick that came late catches up at once.
    qint64 now = m_clock.nsecsElapsed();
    // At an interval of 10 ms, a tick at 35 ms with 2 sends made issues those due at 20 and 30 ms
    // and leaves the one due at 40 ms. m_running is tested on each turn, so a stop() during a send
    // ends the loop.
    while (m_running && m_issued < m_plan.count && m_issued * intervalNs <= now) {
        // Counted before the send, because onSaved() takes a record only while there are fewer
        // outcomes than issued sends; a record saved during sendPacket() would otherwise be passed
        // over.
        ++m_issued;
        m_lastIssueNs = now;
        sendPacket(m_network, m_context, m_packet);
        now = m_clock.nsecsElapsed();
    }
    if (!m_running)
        return;
    if (m_issued < m_plan.count) {
        // The due time comes from the send's number, not from the previous tick, so delays do not
        // add up. With 2.7 ms left the timer is set to 2 ms, with 0.4 ms left to 0.
        const qint64 dueNs = m_issued * intervalNs;
        // Whole milliseconds, rounded down: a tick a little early sends nothing and waits again.
        m_tick.start(int(std::max<qint64>(0, (dueNs - now) / 1'000'000)));
    }
    noteProgress();
    finishIfDone();
}

// A record is recognised by its content, as the runner holds no record id for a send in advance.
// Fields without a value compare as empty strings.
bool RepeatRunner::ownsRecord(const PacketEntity &record) const
{
    return record.fromip().value_or(QString()) == QStringLiteral("You")
        && record.toip().value_or(QString()) == m_packet.toip && record.port() == m_packet.port
        && record.tcporudp().value_or(QString()) == m_packet.tcporudp
        && record.hexstring().value_or(QString()) == m_packet.hexstring;
}

void RepeatRunner::onSaved(const SaveChanges &changes)
{
    if (!m_running)
        return;
    for (const PacketEntityRef &record : changes.inserted) {
        if (record->traffic() <= 0)
            continue;
        // Replies are dealt with first and never reach the test for sent records. One whose send
        // is not waiting is ignored, so a second reply to the same send changes nothing.
        if (const std::optional<QUuid> answers = record->replyTo()) {
            const auto it = m_waiting.find(*answers);
            if (it == m_waiting.end())
                continue;
            const double rtt = record->rttMs().value_or(0.0);
            // The index is copied out because erasing the entry invalidates the iterator.
            const qint64 index = it->index;
            m_waiting.erase(it);
            // The engine links a late reply too; past the wait it no longer counts.
            if (rtt <= double(m_plan.wait.count()))
                settle(index, Outcome::State::Answered, rtt);
            else
                settle(index, Outcome::State::Lost);
            continue;
        }
        if (qint64(m_outcomes.size()) >= m_issued || !ownsRecord(*record))
            continue;
        const qint64 index = qint64(m_outcomes.size());
        m_outcomes.push_back(Outcome{});
        // A failed send gets its place in the order too, but never enters m_waiting, so no
        // deadline runs for it.
        if (!record->errorstring().value_or(QString()).isEmpty()) {
            settle(index, Outcome::State::Failed);
            continue;
        }
        const QUuid id = record->id().value_or(QUuid());
        // The deadline runs from the moment the record is seen here, while an answer is judged by
        // the round trip in its own record.
        const qint64 deadline = m_clock.nsecsElapsed() + duration_cast<nanoseconds>(m_plan.wait).count();
        m_waiting.insert(id, Pending{index, deadline});
        m_waitOrder.push_back(id);
    }
    finishIfDone();
}

void RepeatRunner::sweep()
{
    // Each TCP or SSL send is an exchange of its own; the settled ones go now rather than
    // piling up (a socket each) for the engine's seventh tick.
    if (methodWords(m_packet.tcporudp).sendsStream())
        m_network.retireSettledConnections();
    const qint64 now = m_clock.nsecsElapsed();
    // The same wait is added to a clock that only moves forward, so the deadlines ascend and the
    // loop can stop at the first one still open. Answered sends remain in m_waitOrder until they
    // reach the front and are dropped here. With a wait of 1000 ms, a send seen at 200 ms is lost
    // from 1300 ms on.
    while (!m_waitOrder.empty()) {
        const auto it = m_waiting.constFind(m_waitOrder.front());
        if (it != m_waiting.cend()) {
            if (now < it->deadlineNs + kCommitSlackNs)
                break;
            const qint64 index = it->index;
            m_waiting.erase(it);
            settle(index, Outcome::State::Lost);
        }
        m_waitOrder.pop_front();
    }
    // Sends whose records never came: past the grace they did not go out.
    if (m_issued == m_plan.count && qint64(m_outcomes.size()) < m_issued
        && now - m_lastIssueNs > duration_cast<nanoseconds>(m_plan.wait + kRecordGrace).count()) {
        // With a wait of 1000 ms this happens more than 13 seconds after the last send. Without
        // it, a record that never arrives would keep the run from finishing.
        while (qint64(m_outcomes.size()) < m_issued) {
            m_outcomes.push_back(Outcome{});
            settle(qint64(m_outcomes.size()) - 1, Outcome::State::Failed);
        }
    }
    finishIfDone();
}

// The first result stands: an outcome that has left Waiting is not changed again, so a send enters
// the statistics once.
void RepeatRunner::settle(qint64 index, Outcome::State state, double rttMs)
{
    Outcome &outcome = m_outcomes[size_t(index)];
    if (outcome.state != Outcome::State::Waiting)
        return;
    outcome.state = state;
    switch (state) {
    case Outcome::State::Answered:
        outcome.rttMs = rttMs;
        m_statistics.addAnswered(rttMs);
        break;
    case Outcome::State::Lost:
        m_statistics.addLost();
        break;
    case Outcome::State::Failed:
        m_statistics.addFailed();
        break;
    case Outcome::State::Waiting:
        break;
    }
    noteProgress();
}

void RepeatRunner::finishIfDone()
{
    if (m_running && m_issued == m_plan.count && qint64(m_outcomes.size()) == m_issued && m_waiting.isEmpty())
        finish();
}

// m_running is cleared before the signals, so slots see a run that is over. progressed() is
// emitted directly to put the final figures out ahead of finished(); one queued earlier may still
// follow.
void RepeatRunner::finish()
{
    m_running = false;
    m_tick.stop();
    m_sweep.stop();
    Q_EMIT progressed();
    Q_EMIT finished();
}

void RepeatRunner::noteProgress()
{
    if (m_progressQueued)
        return;
    m_progressQueued = true;
    // The flag is reset before the emission, so a change made by a connected slot queues another
    // one. With this as the context object, the call is dropped if the runner is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_progressQueued = false;
            Q_EMIT progressed();
        },
        Qt::QueuedConnection);
}
