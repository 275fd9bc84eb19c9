/*
 * Loads a test plan from a file, runs it through a PlanRunner and turns the runner's signals into
 * the texts and maps that the properties expose. open() and run() both load through
 * readAndResolve(), which yields either a plan or an error text. During a run, m_results and
 * m_destinations grow together, one entry per finished step, and they are also cleared together.
 * Neither open() nor run() does anything while a run is going.
 */
#include "controllers/plancontroller.h"

#include "settings/settings.h"
#include "store/viewcontext.h"

#include <QUrl>

PlanController::PlanController(QObject *parent)
    : QObject(parent)
{
}

PlanController::~PlanController() = default;

void PlanController::setViewContext(ViewContext *context)
{
    if (m_context == context)
        return;
    m_context = context;
    Q_EMIT servicesChanged();
}

void PlanController::setSettings(Settings *settings)
{
    if (m_settings == settings)
        return;
    m_settings = settings;
    Q_EMIT servicesChanged();
}

QString PlanController::planTitle() const
{
    if (!m_plan)
        return {};
    const qsizetype steps = m_plan->steps.size();
    return steps == 1 ? tr("%1, 1 step").arg(m_plan->name) : tr("%1, %2 steps").arg(m_plan->name, QString::number(steps));
}

// Reads the file at m_path, then resolves its packets against the view context. Each failure
// leaves its text in m_error and returns nullopt. m_error is cleared only at the end, so an empty
// error after this call means there is a usable plan.
std::optional<TestPlan> PlanController::readAndResolve()
{
    auto read = readPlanFile(m_path);
    if (const auto *error = std::get_if<PlanError>(&read)) {
        m_error = error->text();
        return std::nullopt;
    }
    TestPlan plan = std::get<TestPlan>(std::move(read));
    if (!m_context) {
        m_error = tr("The traffic log is not open.");
        return std::nullopt;
    }
    if (const std::optional<PlanError> error = resolvePlanPackets(*m_context, plan)) {
        m_error = error->text();
        return std::nullopt;
    }
    m_error.clear();
    return plan;
}

bool PlanController::open(const QString &pathOrUrl)
{
    if (running())
        return false;
    const QUrl url(pathOrUrl);
    m_path = url.isLocalFile() ? url.toLocalFile() : pathOrUrl.trimmed();
    m_plan = m_path.isEmpty() ? std::nullopt : readAndResolve();
    // An empty path skips readAndResolve(), so the error has to be set here; otherwise the text
    // from an earlier plan would stay.
    if (m_path.isEmpty())
        m_error = tr("Give the plan's file.");
    m_results.clear();
    m_destinations.clear();
    m_summary.clear();
    Q_EMIT planChanged();
    Q_EMIT resultsChanged();
    return m_plan.has_value();
}

void PlanController::run()
{
    if (running() || m_path.isEmpty() || !m_settings || !m_context)
        return;
    m_plan = readAndResolve();
    m_results.clear();
    m_destinations.clear();
    m_summary.clear();
    if (!m_plan) {
        Q_EMIT planChanged();
        Q_EMIT resultsChanged();
        return;
    }
    m_runner = std::make_unique<PlanRunner>(*m_settings, *m_context);
    connect(m_runner.get(), &PlanRunner::stepStarted, this, [this](int step, int, const QString &name) {
        m_summary = tr("Running step %1, %2…").arg(step).arg(name);
        Q_EMIT resultsChanged();
    });
    connect(m_runner.get(), &PlanRunner::stepFinished, this, [this](const PlanStepResult &result) {
        // Step numbers start at 1 and the list at 0, so step 3 is steps.at(2). m_plan stays in
        // place for this lookup because open() and run() return early during a run.
        const PlanStep &step = m_plan->steps.at(result.step - 1);
        const QString verdict = result.passed ? tr("Passed") : tr("Failed");
        m_results.append(QVariantMap{{QStringLiteral("number"), result.step},
                                     {QStringLiteral("name"), result.name},
                                     {QStringLiteral("passed"), result.passed},
                                     {QStringLiteral("reason"), result.reason},
                                     {QStringLiteral("hasRecords"), !result.sentId.isNull()},
                                     {QStringLiteral("spoken"),
                                      tr("Step %1, %2: %3, %4").arg(result.step).arg(result.name, verdict, result.reason)}});
        // Appended for every result, with an empty string when the step is not a Send, so that an
        // index into m_results finds its own destination in trafficSearch().
        m_destinations.append(step.kind == PlanStep::Kind::Send
                                  ? QStringLiteral("%1:%2").arg(step.packet.toip).arg(step.packet.port)
                                  : QString());
        Q_EMIT resultsChanged();
    });
    connect(m_runner.get(), &PlanRunner::finished, this, [this] {
        qsizetype passed = 0;
        for (const QVariant &result : std::as_const(m_results))
            passed += result.toMap().value(QStringLiteral("passed")).toBool() ? 1 : 0;
        m_summary = tr("%1 of %2 passed.").arg(passed).arg(m_results.size());
        Q_EMIT resultsChanged();
        Q_EMIT runningChanged();
        // canRun depends on running() but notifies through planChanged, so the end of a run has to
        // emit this too.
        Q_EMIT planChanged();
    });
    m_runner->start(*m_plan);
    Q_EMIT planChanged();
    Q_EMIT resultsChanged();
    Q_EMIT runningChanged();
}

void PlanController::stop()
{
    if (m_runner)
        m_runner->stop();
}

QString PlanController::trafficSearch(int index) const
{
    // value() gives an empty string for an index out of range.
    return m_destinations.value(index);
}
