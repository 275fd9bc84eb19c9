#include "plan/planrunner.h"

#include "engine/packetnetwork.h"
#include "packet/payload.h"
#include "packet/trafficlines.h"
#include "store/packetactions.h"
#include "store/viewcontext.h"

#include <chrono>

namespace {

/// Past a step's time, how long the runner still waits for the record that says why nothing
/// came (a connect that timed out at that moment records its failure then).
constexpr qint64 kRecordGraceMs = 300;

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
    return std::nullopt;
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
    m_savedConnection = connect(&m_context, &ViewContext::saved, this, &PlanRunner::onSaved);
}

PlanRunner::~PlanRunner()
{
    disconnect(m_savedConnection);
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
    // An engine of the run alone: its UDP socket takes a free port, and it joins no group.
    ListenerOverrides overrides;
    overrides.udpPort = QStringLiteral("0");
    overrides.udpOn = true;
    overrides.tcpOn = false;
    overrides.udpGroups = QList<MulticastJoin>();
    m_network = std::make_unique<PacketNetwork>(m_settings, overrides);
    m_network->setTrafficSink(&m_context);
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
    if (!m_running || m_inRun)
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
    m_deadline.start(int(m_withinMs + kRecordGraceMs));
    sendPacket(*m_network, m_context, m_sent);
}

void PlanRunner::onSaved(const SaveChanges &changes)
{
    if (!m_inRun || m_plan.steps.at(m_stepIndex).kind != PlanStep::Kind::Send)
        return;
    const PlanStep &step = m_plan.steps.at(m_stepIndex);
    for (const PacketEntityRef &record : changes.inserted) {
        if (!m_inRun)
            return;
        if (record->traffic() <= 0 || !record->id())
            continue;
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
    m_running = false;
    if (m_network) {
        m_network->retireSettledConnections();
        m_network->commitRecords();
    }
    Q_EMIT finished();
}
