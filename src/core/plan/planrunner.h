#pragma once

#include "plan/testplan.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QUuid>

#include <memory>
#include <optional>

class PacketNetwork;
class Settings;
class ViewContext;
struct SaveChanges;

/// The stored packets the plan's steps name ("packet"), put into the steps; a located error
/// for a name no stored packet has, or that several have (a step sends one packet).
std::optional<PlanError> resolvePlanPackets(ViewContext &context, TestPlan &plan);

/// The outcome of one run of a step (a step that repeats has one per run).
struct PlanStepResult {
    int step = 0;        ///< PlanStep::number
    int run = 1;         ///< 1-based, of `runs`
    int runs = 1;
    QString name;        ///< the step's name, with "#run" for a step that repeats
    bool passed = false;
    QString reason;      ///< why it failed; what it saw when it passed
    std::optional<double> rttMs; ///< the reply's round trip, when one came
    qint64 durationMs = 0;
    QUuid sentId;        ///< the sent or failed record of the run, null when none was made
    QUuid replyId;       ///< the reply's record, null when none came
};

/// Runs a plan's steps in order on an engine of its own (a UDP socket on a free port, no
/// servers), so its replies come back to it while a window or a serve holds the server
/// ports. Every send and reply is recorded in `context` as any send is, the reply with its
/// replyTo link. A step passes when its expectation holds for the first reply to its send
/// within the step's time (connect and reply together); a failed send fails it at once.
/// Stored packets must be resolved into the steps before start().
///
/// Sessions: a step runs on a connection of its own; once sessions can be opened, a step's
/// `session` is where the runner hands the send to that session instead of to the engine.
class PlanRunner : public QObject
{
    Q_OBJECT
public:
    PlanRunner(Settings &settings, ViewContext &context, QObject *parent = nullptr);
    ~PlanRunner() override;

    /// The time a step that gives no "within" has (default 2 s).
    void setDefaultWithin(qint64 ms) { m_defaultWithinMs = ms; }
    void start(const TestPlan &plan);
    /// Ends the run after the step under way; finished() follows.
    void stop();
    bool isRunning() const { return m_running; }
    const QList<PlanStepResult> &results() const { return m_results; }
    bool allPassed() const;

Q_SIGNALS:
    void stepStarted(int step, int run, const QString &name);
    void stepFinished(const PlanStepResult &result);
    void finished();

private:
    void next();
    void startSend(const PlanStep &step);
    void onSaved(const SaveChanges &changes);
    void finishRun(bool passed, const QString &reason);
    void finishPlan();
    QString runName() const;

    Settings &m_settings;
    ViewContext &m_context;
    std::unique_ptr<PacketNetwork> m_network;
    TestPlan m_plan;
    QList<PlanStepResult> m_results;
    qint64 m_defaultWithinMs = 2000;
    int m_stepIndex = 0;
    int m_run = 0;
    bool m_running = false;
    bool m_stopping = false;
    bool m_inRun = false;
    // The run under way.
    Packet m_sent;
    qint64 m_withinMs = 0;
    QUuid m_sentId;
    QUuid m_replyId;
    std::optional<double> m_rttMs;
    QElapsedTimer m_clock;
    QTimer m_deadline;
    QTimer m_pause;
    QMetaObject::Connection m_savedConnection;
};
