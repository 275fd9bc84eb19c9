#include "plan/planrunner.h"

#include "engine/packetnetwork.h"
#include "engine/streamsession.h"
#include "packet/payload.h"
#include "packet/sessionmark.h"
#include "packet/trafficlines.h"
#include "store/packetactions.h"
#include "store/viewcontext.h"

#include <chrono>

namespace {

/// Past a step's time, how long the runner still waits for the record that says why nothing
/// came (a connect that timed out at that moment records its failure then).
constexpr qint64 kRecordGraceMs = 300;

/// At the plan's end, how long its sessions may take to close (what was sent goes out first)
/// before the engine drops what is left.
constexpr int kSessionCloseMs = 2000;

QString secondsText(qint64 ms)
{
    return QString::number(double(ms) / 1000.0);
}

int runsOf(const PlanStep &step)
{
    return step.kind == PlanStep::Kind::Wait ? 1 : step.repeat;
}

} // namespace

std::optional<PlanError> resolvePlanPackets(ViewContext &context, TestPlan &plan)
{
    for (PlanStep &step : plan.steps) {
        if (step.kind != PlanStep::Kind::Send || step.storedName.isEmpty())
            continue;
        const QList<PacketEntityRef> named = storedPacketsNamed(context, step.storedName);
        if (named.isEmpty())
            return PlanError{plan.filePath, step.number, QStringLiteral("packet"),
                             QStringLiteral("no stored packet is named \"%1\"").arg(step.storedName)};
        if (named.size() > 1)
            return PlanError{plan.filePath, step.number, QStringLiteral("packet"),
                             QStringLiteral("%1 stored packets are named \"%2\"; a step sends one, so give it a name of "
                                            "its own")
                                 .arg(named.size())
                                 .arg(step.storedName)};
        step.packet = fromEntity(*named.first());
    }
    return checkPlanSessions(plan, true);
}

PlanRunner::PlanRunner(Settings &settings, ViewContext &context, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_context(context)
{
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (!m_inRun)
            return;
        if (m_sentId.isNull()) {
            finishRun(false, QStringLiteral("nothing was sent within %1 s").arg(secondsText(m_withinMs)));
            return;
        }
        const PlanStep &step = m_plan.steps.at(m_stepIndex);
        const std::optional<QString> failure = step.expect.failure(std::nullopt);
        finishRun(!failure, failure ? QStringLiteral("no reply within %1 s").arg(secondsText(m_withinMs))
                                    : QStringLiteral("no reply within %1 s, as expected").arg(secondsText(m_withinMs)));
    });
    m_pause.setSingleShot(true);
    connect(&m_pause, &QTimer::timeout, this, [this] {
        // A wait step ends; otherwise the pause between repeats is over.
        if (m_inRun)
            finishRun(true, QStringLiteral("waited %1 s").arg(secondsText(m_plan.steps.at(m_stepIndex).waitMs)));
        else
            next();
    });
    m_sessionEnded.setSingleShot(true);
    connect(&m_sessionEnded, &QTimer::timeout, this, [this] {
        // The session of the run ended and no reply of its send has come since.
        if (m_inRun && !m_runSession.isEmpty())
            finishRun(false, QStringLiteral("the session \"%1\" %2").arg(m_runSession, m_sessions.value(m_runSession).cause));
    });
    m_closeWait.setSingleShot(true);
    connect(&m_closeWait, &QTimer::timeout, this, &PlanRunner::completePlan);
    m_savedConnection = connect(&m_context, &ViewContext::saved, this, &PlanRunner::onSaved);
}

PlanRunner::~PlanRunner()
{
    disconnect(m_savedConnection);
    disconnect(m_closedConnection);
    // The engine closes what is still open as it goes; nothing of that comes back here.
    for (const PlanSession &held : std::as_const(m_sessions)) {
        if (held.session)
            held.session->disconnect(this);
    }
    m_network.reset();
}

bool PlanRunner::allPassed() const
{
    for (const PlanStepResult &result : m_results) {
        if (!result.passed)
            return false;
    }
    return !m_results.isEmpty();
}

void PlanRunner::start(const TestPlan &plan)
{
    if (m_running)
        return;
    m_plan = plan;
    m_results.clear();
    m_stepIndex = 0;
    m_run = 0;
    m_running = true;
    m_stopping = false;
    m_finishing = false;
    m_sessions.clear();
    m_runSession.clear();
    // An engine of the run alone: its UDP socket takes a free port, and it joins no group.
    ListenerOverrides overrides;
    overrides.udpPort = QStringLiteral("0");
    overrides.udpOn = true;
    overrides.tcpOn = false;
    overrides.udpGroups = QList<MulticastJoin>();
    m_network = std::make_unique<PacketNetwork>(m_settings, overrides);
    m_network->setTrafficSink(&m_context);
    // A plan's session stays open between its steps, however long a wait step pauses.
    m_network->setSessionIdleTimeout(std::chrono::milliseconds(0));
    // A settled exchange is retired at once, so a refused connect is recorded (and ends its
    // step) now rather than at the watch's seventh tick.
    connect(m_network.get(), &PacketNetwork::exchangesSettled, this, [this] { m_network->retireSettledConnections(); });
    QTimer::singleShot(0, this, &PlanRunner::next);
}

void PlanRunner::stop()
{
    if (!m_running)
        return;
    m_stopping = true;
    if (!m_inRun) {
        m_pause.stop();
        QTimer::singleShot(0, this, &PlanRunner::next);
    }
}

QString PlanRunner::runName() const
{
    const PlanStep &step = m_plan.steps.at(m_stepIndex);
    return runsOf(step) > 1 ? QStringLiteral("%1 #%2").arg(step.name).arg(m_run) : step.name;
}

void PlanRunner::next()
{
    if (!m_running || m_inRun || m_finishing)
        return;
    while (!m_stopping && m_stepIndex < m_plan.steps.size() && m_run >= runsOf(m_plan.steps.at(m_stepIndex))) {
        ++m_stepIndex;
        m_run = 0;
    }
    if (m_stopping || m_stepIndex >= m_plan.steps.size()) {
        finishPlan();
        return;
    }
    const PlanStep &step = m_plan.steps.at(m_stepIndex);
    ++m_run;
    m_inRun = true;
    m_sentId = QUuid();
    m_replyId = QUuid();
    m_rttMs.reset();
    m_runSession.clear();
    m_clock.start();
    Q_EMIT stepStarted(step.number, m_run, runName());
    if (step.kind == PlanStep::Kind::Wait) {
        m_pause.start(int(step.waitMs));
        return;
    }
    startSend(step);
}

void PlanRunner::startSend(const PlanStep &step)
{
    m_withinMs = step.withinMs >= 0 ? step.withinMs : m_defaultWithinMs;
    const std::chrono::milliseconds within(m_withinMs);
    // The step's time bounds the connect (and a TLS handshake), the reply and a datagram's answer.
    m_network->setUdpReplyWait(within);
    m_network->setReadTimeouts(std::chrono::milliseconds(10000), within, within);
    m_network->setConnectTimeout(within);
    m_sent = step.packet;
    if (!step.session) {
        m_deadline.start(int(m_withinMs + kRecordGraceMs));
        sendPacket(*m_network, m_context, m_sent);
        return;
    }
    m_runSession = *step.session;
    if (m_sessions.value(m_runSession).ended) {
        finishRun(false, QStringLiteral("the session \"%1\" %2").arg(m_runSession, m_sessions.value(m_runSession).cause));
        return;
    }
    m_deadline.start(int(m_withinMs + kRecordGraceMs));
    StreamSession *session = sessionFor(m_runSession, step);
    if (!session || !session->send(m_sent))
        finishRun(false, QStringLiteral("the session \"%1\" is closing").arg(m_runSession));
}

StreamSession *PlanRunner::sessionFor(const QString &name, const PlanStep &step)
{
    PlanSession &held = m_sessions[name];
    if (held.session)
        return held.session;
    StreamSession *session = m_network->openSession(step.packet, false);
    if (!session)
        return nullptr;
    held.session = session;
    held.id = session->id();
    connect(session, &StreamSession::opened, this, [this, name] { m_sessions[name].opened = true; });
    connect(session, &StreamSession::finished, this, [this, name] { onSessionFinished(name); });
    return session;
}

void PlanRunner::onSessionFinished(const QString &name)
{
    PlanSession &held = m_sessions[name];
    if (held.ended)
        return;
    held.ended = true;
    if (const StreamSession *session = held.session) {
        const QString failure = session->failure();
        if (!failure.isEmpty())
            held.cause = (held.opened ? QStringLiteral("failed: ") : QStringLiteral("did not open: ")) + failure;
        else if (session->closedBy() == SessionMark::Closer::Peer)
            held.cause = QStringLiteral("was closed by the peer");
        else
            held.cause = QStringLiteral("was closed");
    } else {
        held.cause = QStringLiteral("was closed");
    }
    // Its last block may still be on its way to the log: the step ends once that has had its time.
    if (m_inRun && m_runSession == name)
        m_sessionEnded.start(int(kRecordGraceMs));
}

void PlanRunner::onSaved(const SaveChanges &changes)
{
    if (!m_inRun || m_plan.steps.at(m_stepIndex).kind != PlanStep::Kind::Send)
        return;
    const PlanStep &step = m_plan.steps.at(m_stepIndex);
    const QString sessionId = m_runSession.isEmpty() ? QString() : m_sessions.value(m_runSession).id;
    for (const PacketEntityRef &record : changes.inserted) {
        if (!m_inRun)
            return;
        if (record->traffic() <= 0 || !record->id())
            continue;
        if (!sessionId.isEmpty()) {
            // Only the session's own traffic counts: its opening, closing and errors end
            // the step through the session's end, with their cause.
            const std::optional<SessionMark> mark = SessionMark::fromStoreText(record->session());
            if (!mark || mark->id != sessionId || mark->event != SessionMark::Event::Traffic)
                continue;
        }
        if (m_sentId.isNull()) {
            // The run's own send: from this engine, to the step's destination, with its bytes.
            const bool ours = !isReceivedAddress(record->toip().value_or(QString()))
                && record->toip().value_or(QString()) == m_sent.toip && record->port() == m_sent.port
                && hexToData(record->hexstring().value_or(QString())) == hexToData(m_sent.hexstring);
            if (!ours)
                continue;
            m_sentId = *record->id();
            const QString error = record->errorstring().value_or(QString());
            if (!error.isEmpty()) {
                finishRun(false, QStringLiteral("the send failed: ") + error);
                return;
            }
            continue;
        }
        if (record->replyTo() != m_sentId)
            continue;
        m_replyId = *record->id();
        m_rttMs = record->rttMs();
        const QByteArray reply = hexToData(record->hexstring().value_or(QString()));
        const std::optional<QString> failure = step.expect.failure(reply);
        const QString seen = replyLine(m_rttMs);
        finishRun(!failure, failure ? *failure + QStringLiteral(" (%1)").arg(seen.isEmpty() ? QStringLiteral("a reply") : seen) : seen);
        return;
    }
}

void PlanRunner::finishRun(bool passed, const QString &reason)
{
    if (!m_inRun)
        return;
    m_inRun = false;
    m_deadline.stop();
    m_pause.stop();
    m_sessionEnded.stop();
    const PlanStep &step = m_plan.steps.at(m_stepIndex);
    PlanStepResult result;
    result.step = step.number;
    result.run = m_run;
    result.runs = runsOf(step);
    result.name = runName();
    result.passed = passed;
    result.reason = reason;
    result.rttMs = m_rttMs;
    result.durationMs = m_clock.elapsed();
    result.sentId = m_sentId;
    result.replyId = m_replyId;
    m_results << result;
    if (m_network)
        m_network->retireSettledConnections();
    Q_EMIT stepFinished(result);
    if (!m_stopping && m_run < runsOf(step) && step.intervalMs > 0)
        m_pause.start(int(step.intervalMs));
    else
        QTimer::singleShot(0, this, &PlanRunner::next);
}

void PlanRunner::finishPlan()
{
    if (m_finishing)
        return;
    m_finishing = true;
    if (m_network && !m_network->sessions().isEmpty()) {
        // The plan's sessions close by the user, what was sent going out first; finished()
        // comes once they all have (or after kSessionCloseMs, when the rest are dropped).
        m_closedConnection = connect(m_network.get(), &PacketNetwork::sessionsChanged, this, [this] {
            if (m_network->sessions().isEmpty())
                completePlan();
        });
        m_closeWait.start(kSessionCloseMs);
        m_network->closeSessions();
        return;
    }
    completePlan();
}

void PlanRunner::completePlan()
{
    if (!m_running)
        return;
    m_closeWait.stop();
    disconnect(m_closedConnection);
    m_running = false;
    m_finishing = false;
    if (m_network) {
        for (StreamSession *session : m_network->sessions())
            session->closeNow();
        m_network->retireSettledConnections();
        m_network->commitRecords();
    }
    Q_EMIT finished();
}
