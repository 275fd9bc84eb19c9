#pragma once

#include "plan/testplan.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <memory>
#include <optional>

class PacketNetwork;
class Settings;
class StreamSession;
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
/// Sessions: a step without one runs on a connection of its own. A step with a `session`
/// sends through the open session of that name, which the first step naming it opens (to
/// its destination, trusted by its TLS options) and which stays open, without an idle
/// time-out, until the plan ends, when it is closed (a failure and stop() included). The
/// step's reply is the first block that arrives in the session answering its send, as the
/// session records it. A session that fails or that the peer closes fails the step under
/// way and every later step of that session, with the cause.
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
    void completePlan();
    QString runName() const;
    /// The session `name` of the plan, opened for `step` when it is not yet.
    StreamSession *sessionFor(const QString &name, const PlanStep &step);
    void onSessionFinished(const QString &name);

    /// A session the plan opened, by its name in the plan.
    struct PlanSession {
        QPointer<StreamSession> session;
        QString id;        ///< the session's id, which its records carry
        bool opened = false;
        bool ended = false;
        QString cause;     ///< once ended: "was closed by the peer", "did not open: …"
    };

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
    bool m_finishing = false; ///< the plan's sessions are closing; finished() follows
    QHash<QString, PlanSession> m_sessions;
    QString m_runSession;     ///< the session of the run under way, empty for none
    // The run under way.
    Packet m_sent;
    qint64 m_withinMs = 0;
    QUuid m_sentId;
    QUuid m_replyId;
    std::optional<double> m_rttMs;
    QElapsedTimer m_clock;
    QTimer m_deadline;
    QTimer m_pause;
    QTimer m_sessionEnded;   ///< after a session ended mid-run: the wait for its last records
    QTimer m_closeWait;      ///< the plan's end: the bound on its sessions' closing
    QMetaObject::Connection m_closedConnection;
    QMetaObject::Connection m_savedConnection;
};
