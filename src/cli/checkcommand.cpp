/*
 * Runs a test plan from the command line and turns its outcome into an exit status. Options, plan
 * file and packets are all checked first, so a mistake in any of them ends with the usage status
 * before a runner exists. The run itself is driven by signals: a local event loop turns until the
 * runner reports its end, while each step is printed as it finishes. The results are then counted,
 * summed up in one line and, on request, written out as a report.
 */
#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "context/appcontext.h"
#include "plan/junitreport.h"
#include "plan/planrunner.h"
#include "signalwatcher.h"
#include "store/persistence.h"

#include <QEventLoop>
#include <QSaveFile>

namespace Cli {

namespace {

QString resultLine(const PlanStepResult &result)
{
    // Name and reason go into one arg() call, so a place marker such as "%4" inside a step's name
    // is printed as it is and not filled with the reason.
    return QStringLiteral("%1  %2 %3: %4\n")
        .arg(result.passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"))
        .arg(result.step)
        .arg(result.name, result.reason);
}

} // namespace

int checkCommand(AppContext &app, const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("check"),
                         QStringLiteral("Runs the test plan PLAN.json: each step sends a packet and checks the reply "
                                        "(or waits). Prints each step as PASS or FAIL with the reason and the round "
                                        "trip; exits 0 when every step passed, 1 when one failed, 2 for a bad plan. "
                                        "Every send and reply lands in the traffic log."),
                         QStringLiteral("[options] PLAN.json"));
    parser.parser().addPositionalArgument(QStringLiteral("PLAN"), QStringLiteral("The plan, a JSON file (see the README)."),
                                          QStringLiteral("PLAN.json"));
    parser.addOption({QStringLiteral("junit"),
                      QStringLiteral("Also write the results to FILE as JUnit XML, for CI."), QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("timeout"),
                      QStringLiteral("Seconds a step that gives no \"within\" has to connect and get its reply "
                                     "(default 2)."),
                      QStringLiteral("SECONDS")});
    parser.addExample(QStringLiteral("%1 check device.json --junit results.xml").arg(programName()),
                      QStringLiteral("Run the plan device.json and write its results for CI."));
    if (auto done = parser.parse(arguments, true))
        return *done;

    // In milliseconds, as parseSeconds() returns them: --timeout 0.5 makes this 500, and 0 is
    // refused.
    qint64 defaultWithin = 2000;
    try {
        if (parser.positionalArguments().size() != 1)
            throw UsageError{parser.positionalArguments().isEmpty() ? QStringLiteral("Name the plan to run.")
                                                                    : QStringLiteral("Give one plan.")};
        if (parser.isSet(QStringLiteral("timeout")))
            defaultWithin = parseSeconds(parser.value(QStringLiteral("timeout")), QStringLiteral("timeout"), true);
        // Refused before the run, so that an unusable file name does not surface only after every
        // packet has been sent.
        if (parser.isSet(QStringLiteral("junit")) && parser.value(QStringLiteral("junit")).isEmpty())
            throw UsageError{QStringLiteral("--junit takes the name of the file to write.")};
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }

    auto read = readPlanFile(parser.positionalArguments().first());
    if (const auto *error = std::get_if<PlanError>(&read)) {
        printErr(error->text());
        return ExitStatus::Usage;
    }
    TestPlan plan = std::get<TestPlan>(std::move(read));
    ViewContext &context = viewContext(app);
    // Done before the runner starts, so a plan that fails here has not run any step.
    if (const std::optional<PlanError> error = resolvePlanPackets(context, plan)) {
        printErr(error->text());
        return ExitStatus::Usage;
    }

    PlanRunner runner(app.settings(), context);
    runner.setDefaultWithin(defaultWithin);
    QObject::connect(&runner, &PlanRunner::stepFinished, &runner,
                     [](const PlanStepResult &result) { printOut(resultLine(result), true); });
    QEventLoop loop;
    // Only finished() ends the loop, so this connection has to be in place before start().
    QObject::connect(&runner, &PlanRunner::finished, &loop, &QEventLoop::quit);
    SignalWatcher stopSignals;
    // A stop request goes to the runner and not to the loop, so the summary and the report are
    // still made from the steps that ran.
    QObject::connect(&stopSignals, &SignalWatcher::stopRequested, &runner, &PlanRunner::stop);
    runner.start(plan);
    loop.exec();

    const QList<PlanStepResult> &results = runner.results();
    const auto passed = std::count_if(results.cbegin(), results.cend(), [](const PlanStepResult &r) { return r.passed; });
    // The total is the steps that ran: a plan of 5 stopped after 3, with 2 good ones, gives "2 of
    // 3 passed (stopped before the end)."
    printOut(QStringLiteral("%1 of %2 passed%3.\n")
                 .arg(passed)
                 .arg(results.size())
                 .arg(results.size() < plan.steps.size() ? QStringLiteral(" (stopped before the end)") : QString()),
             true);

    // A run without a single result is a failure, since nothing was checked.
    int status = runner.allPassed() && !results.isEmpty() ? ExitStatus::Success : ExitStatus::Failure;
    if (parser.isSet(QStringLiteral("junit"))) {
        // QSaveFile replaces the target only in commit(), so a failed write leaves an earlier
        // report as it was.
        QSaveFile file(parser.value(QStringLiteral("junit")));
        if (!file.open(QIODevice::WriteOnly) || file.write(junitReport(plan, results)) < 0 || !file.commit()) {
            printErr(QStringLiteral("Could not write %1: %2.").arg(file.fileName(), file.errorString()));
            // Even a fully passed plan fails when its report could not be written, so a CI job
            // does not go on without it.
            status = ExitStatus::Failure;
        }
    }
    return status;
}

} // namespace Cli
