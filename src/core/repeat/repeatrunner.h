#pragma once

#include "packet/packet.h"
#include "repeat/rttstatistics.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <cmath>
#include <deque>
#include <optional>

class PacketEntity;
class PacketNetwork;
class ViewContext;
struct SaveChanges;

/// How a packet is repeated: `count` sends, one every `interval`, each waiting `wait` for its
/// reply. Given as a count and an interval, or as a rate and a duration.
struct RepeatPlan {
    qint64 count = 1;
    std::chrono::nanoseconds interval{std::chrono::seconds(1)};
    std::chrono::milliseconds wait{1000};

    static RepeatPlan byCount(qint64 count, double intervalMs);
    /// round(rate * seconds) sends, 1/rate apart.
    static RepeatPlan byRate(double perSecond, double seconds);

    /// The most sends a run takes, and the fastest rate (a send per microsecond would leave no
    /// time to read the replies).
    static constexpr qint64 kMaxCount = 10'000'000;
    static constexpr double kMaxRate = 100'000.0;
    /// Why the plan cannot run, or nothing.
    std::optional<QString> problem() const;
};

/// Sends one packet again and again on a steady schedule and keeps the statistics of its
/// replies. Send k is due at start + k * interval on a monotonic clock: a late timer tick
/// sends every send that has come due, so the schedule never drifts and the rate over the run
/// is the one asked, whatever the timer's slack.
///
/// The runner finds its records among the store's saves (ViewContext::saved): a sent record
/// of its packet (same destination, port, method and payload) made while it runs is its next
/// send, and a received record whose replyTo names one of those sends is that send's answer
/// (the engine's matching: a TCP or SSL send's own connection, a datagram by order from the
/// destination). A send is lost when no answer came within the wait; a send whose record
/// says it failed counts as failed, not sent. A TCP or SSL repeat retires the engine's settled
/// exchanges as it goes (PacketNetwork::retireSettledConnections), so its connections do not
/// pile up.
class RepeatRunner : public QObject
{
    Q_OBJECT
public:
    /// One send of the run, in order: its round trip once answered, lost once its wait is
    /// over, failed when it did not go out.
    struct Outcome {
        enum class State { Waiting, Answered, Lost, Failed };
        State state = State::Waiting;
        double rttMs = std::nan("");
    };

    RepeatRunner(PacketNetwork &network, ViewContext &context, const Packet &packet, const RepeatPlan &plan,
                 QObject *parent = nullptr);
    ~RepeatRunner() override;

    /// A packet that sends exactly one record per send (one of TCP, UDP, SSL) and has a port
    /// to send to; otherwise why not.
    static std::optional<QString> refusal(const Packet &packet);

    void start();
    /// No more sends; every send still waiting counts as lost, and finished() follows.
    void stop();

    bool isRunning() const { return m_running; }
    bool wasStopped() const { return m_stopped; }
    const Packet &packet() const { return m_packet; }
    const RepeatPlan &plan() const { return m_plan; }
    /// Sends made so far (their records may still be on the way).
    qint64 issued() const { return m_issued; }
    /// When the latest send went, in nanoseconds since start() (the first goes at 0).
    qint64 lastSendAtNs() const { return m_lastIssueNs; }
    /// Time since start(), in milliseconds.
    qint64 elapsedMs() const { return m_clock.isValid() ? m_clock.elapsed() : 0; }
    /// The outcome of each send whose record has been seen, in the order of the sends.
    const std::deque<Outcome> &outcomes() const { return m_outcomes; }
    RttSummary summary() const { return m_statistics.summary(); }
    const RttStatistics &statistics() const { return m_statistics; }

    /// How long after the last send a run still waits for records of sends that take long to
    /// go out (a TCP connection that hangs), on top of the wait; such a send counts as failed.
    static constexpr std::chrono::milliseconds kRecordGrace{12000};

Q_SIGNALS:
    /// Sends went out or outcomes changed (a burst of changes gives one emission per turn of
    /// the event loop at most).
    void progressed();
    /// The run is over: every send is answered, lost or failed.
    void finished();

private:
    void onTick();
    void onSaved(const SaveChanges &changes);
    void sweep();
    void settle(qint64 index, Outcome::State state, double rttMs = std::nan(""));
    void finishIfDone();
    void finish();
    void noteProgress();
    bool ownsRecord(const PacketEntity &record) const;

    struct Pending {
        qint64 index = 0;
        qint64 deadlineNs = 0;
    };

    PacketNetwork &m_network;
    ViewContext &m_context;
    Packet m_packet;
    RepeatPlan m_plan;
    QElapsedTimer m_clock;
    QTimer m_tick;
    QTimer m_sweep;
    bool m_running = false;
    bool m_stopped = false;
    bool m_progressQueued = false;
    qint64 m_issued = 0;
    qint64 m_lastIssueNs = 0;
    std::deque<Outcome> m_outcomes;
    QHash<QUuid, Pending> m_waiting; ///< sends that wait for their answer, by record id
    std::deque<QUuid> m_waitOrder;   ///< the same, in the order of their deadlines
    RttStatistics m_statistics;
};
