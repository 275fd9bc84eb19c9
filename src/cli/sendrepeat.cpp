/*
 * Turns the repeat options of a send into a RepeatPlan and runs that plan to its end. The parser
 * first gets the options, then repeatPlanOption reads them back, refusing bad mixes with
 * UsageError, and runRepeat takes the finished plan. There a RepeatRunner sends through a
 * PacketNetwork made for this run, while a local event loop delivers replies and stop signals.
 * Without json, records are printed as the ViewContext saves them, and the summary follows once
 * the loop has ended.
 */
#include "sendrepeat.h"

#include "commandline.h"
#include "context/appcontext.h"
#include "engine/packetnetwork.h"
#include "recordformat.h"
#include "signalwatcher.h"
#include "store/recordwriter.h"
#include "store/viewcontext.h"

#include <QEventLoop>
#include <QJsonDocument>

#include <cmath>

namespace Cli {

namespace {
const QString kCount = QStringLiteral("count");
const QString kInterval = QStringLiteral("interval");
const QString kRate = QStringLiteral("rate");
const QString kDuration = QStringLiteral("duration");

double positiveNumber(const CommandParser &parser, const QString &option, const QString &what)
{
    const QString text = parser.value(option);
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value <= 0)
        throw UsageError{QStringLiteral("--%1 takes %2 above 0, not '%3'.").arg(option, what, text)};
    return value;
}

QString destinationText(const Packet &packet)
{
    const QString host = packet.toip.contains(u':') ? u'[' + packet.toip + u']' : packet.toip;
    return QStringLiteral("%1:%2").arg(host).arg(packet.port);
}
} // namespace

// Only declares the options. Which of them may be combined is checked in repeatPlanOption, so a
// new repeat option needs its rule there.
void addRepeatOptions(CommandParser &parser)
{
    parser.addOption({kCount,
                      QStringLiteral("Repeat: send the packet N times (with --interval; default 1 s apart), then "
                                     "print the sends answered and lost and the round trips."),
                      QStringLiteral("N")});
    parser.addOption({kInterval, QStringLiteral("Repeat: milliseconds from one send to the next (default 1000)."),
                      QStringLiteral("MS")});
    parser.addOption({kRate, QStringLiteral("Repeat: sends per second, for --duration seconds."),
                      QStringLiteral("R")});
    parser.addOption({kDuration, QStringLiteral("Repeat: how many seconds --rate sends for."),
                      QStringLiteral("S")});
}

std::optional<RepeatPlan> repeatPlanOption(const CommandParser &parser, qint64 waitMs)
{
    const bool count = parser.isSet(kCount);
    const bool interval = parser.isSet(kInterval);
    const bool rate = parser.isSet(kRate);
    const bool duration = parser.isSet(kDuration);
    if (!count && !interval && !rate && !duration)
        return std::nullopt;
    // Tested before either pair is read, so --count 5 --rate 2 gets this message and not a
    // complaint that --duration is missing.
    if ((count || interval) && (rate || duration))
        throw UsageError{QStringLiteral("Repeat with --count and --interval, or with --rate and --duration, "
                                        "not both.")};
    RepeatPlan plan;
    if (rate || duration) {
        if (!rate || !duration)
            throw UsageError{QStringLiteral("--rate and --duration go together: R sends a second for S seconds.")};
        plan = RepeatPlan::byRate(positiveNumber(parser, kRate, QStringLiteral("a number of sends a second")),
                                  positiveNumber(parser, kDuration, QStringLiteral("a number of seconds")));
    } else {
        if (!count)
            throw UsageError{QStringLiteral("--interval goes with --count N.")};
        bool ok = false;
        // toLongLong clears ok for text such as 2.5 and for numbers too large for 64 bits, so
        // these end in the same message as 0 does.
        const qint64 n = parser.value(kCount).toLongLong(&ok);
        if (!ok || n < 1)
            throw UsageError{QStringLiteral("--count takes a number of sends, 1 or more, not '%1'.")
                                 .arg(parser.value(kCount))};
        double intervalMs = 1000;
        if (interval) {
            bool intervalOk = false;
            // Zero is allowed here, unlike for --rate, where positiveNumber refuses it.
            intervalMs = parser.value(kInterval).toDouble(&intervalOk);
            if (!intervalOk || !std::isfinite(intervalMs) || intervalMs < 0)
                throw UsageError{QStringLiteral("--interval takes a number of milliseconds, not '%1'.")
                                     .arg(parser.value(kInterval))};
        }
        plan = RepeatPlan::byCount(n, intervalMs);
    }
    // The wait has to be set before problem() is asked, so that the plan is judged as it will be
    // run. What problem() finds reaches the user as a UsageError, like the mistakes above.
    plan.wait = std::chrono::milliseconds(waitMs);
    if (const std::optional<QString> problem = plan.problem())
        throw UsageError{*problem};
    return plan;
}

int runRepeat(AppContext &app, const Packet &packet, const RepeatPlan &plan, bool json,
              const std::optional<RenderMode> &renderMode, std::optional<int> multicastTtl)
{
    SignalWatcher stopSignals;
    if (!stopSignals.isActive()) {
        printErr(QStringLiteral("Could not watch for SIGINT and SIGTERM."));
        return ExitStatus::Failure;
    }
    ViewContext &context = viewContext(app);
    if (!json) {
        // Connected before the engine is made, so records saved from its start on are seen. The
        // records of one save are joined into a single write, and those whose traffic() is not
        // above 0 are passed over.
        QObject::connect(&context, &ViewContext::saved, &context, [&](const SaveChanges &changes) {
            QByteArray text;
            for (const PacketEntityRef &record : changes.inserted) {
                if (record->traffic() > 0)
                    text += (formatTrafficPlain(*record, renderMode) + u'\n').toUtf8();
            }
            if (!text.isEmpty())
                printOut(text, true);
        });
    }

    // As a single send: an engine of this process alone, its UDP socket on a free port, the
    // replies matched for as long as the run waits for them.
    ListenerOverrides overrides;
    overrides.udpPort = QStringLiteral("0");
    overrides.udpOn = true;
    overrides.tcpOn = false;
    // An empty list is an override too: it replaces the settings' groups with none, where an unset
    // field would leave them in force.
    overrides.udpGroups = QList<MulticastJoin>();
    PacketNetwork network(app.settings(), overrides);
    network.setMulticastTtl(multicastTtl);
    network.setUdpReplyWait(plan.wait);

    // Declared after network and so destroyed before it, which keeps the engine alive for as long
    // as the runner is.
    RepeatRunner runner(network, context, packet, plan);
    QEventLoop loop;
    QObject::connect(&runner, &RepeatRunner::finished, &loop, &QEventLoop::quit);
    QObject::connect(&stopSignals, &SignalWatcher::stopRequested, &runner, &RepeatRunner::stop);
    runner.start();
    // If the run is already over when start() returns, its quit() came before exec() and had no
    // effect. Entering the loop then would wait for a finished signal that has already gone by.
    if (runner.isRunning())
        loop.exec();
    // Comes before the summary is printed, so that any record saved by this call appears above it.
    network.commitRecords();

    const RttSummary summary = runner.summary();
    const double seconds = double(runner.elapsedMs()) / 1000.0;
    if (runner.wasStopped())
        printErr(QStringLiteral("Stopped after %1 of %2 sends.").arg(runner.issued()).arg(plan.count));
    if (json) {
        QJsonObject object = summary.toJson();
        object.insert(QStringLiteral("destination"), destinationText(packet));
        object.insert(QStringLiteral("method"), packet.tcporudp.toUpper());
        object.insert(QStringLiteral("planned"), plan.count);
        // The interval is counted in nanoseconds; dividing by 1e6 gives milliseconds and keeps the
        // fraction, so 2'500'000 becomes 2.5.
        object.insert(QStringLiteral("intervalMs"), double(plan.interval.count()) / 1e6);
        object.insert(QStringLiteral("waitMs"), qint64(plan.wait.count()));
        object.insert(QStringLiteral("elapsedMs"), runner.elapsedMs());
        object.insert(QStringLiteral("stopped"), runner.wasStopped());
        printOut(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n', true);
    } else {
        printOut(QStringLiteral("\n--- %1 %2: %3 sends in %4 s ---\n%5\n")
                     .arg(packet.tcporudp.toUpper(), destinationText(packet))
                     .arg(runner.issued())
                     .arg(seconds, 0, 'f', 1)
                     .arg(summary.toText()),
                 true);
    }
    // The status follows summary.failed alone: a run cut short by a signal still returns Success
    // when that count is 0.
    return summary.failed == 0 ? ExitStatus::Success : ExitStatus::Failure;
}

} // namespace Cli
