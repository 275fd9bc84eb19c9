#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "context/appcontext.h"
#include "recordformat.h"
#include "signalwatcher.h"
#include "engine/packetnetwork.h"
#include "store/persistence.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace Cli {

namespace {

/// Waits for a deadline without holding the event loop, however far away it is.
void runUntil(QEventLoop &loop, const QDeadlineTimer &deadline)
{
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (deadline.hasExpired())
            loop.quit();
        else
            timer.start(int(std::min<qint64>(deadline.remainingTime(), 3'600'000)));
    });
    if (!deadline.isForever())
        timer.start(int(std::min<qint64>(deadline.remainingTime(), 3'600'000)));
    loop.exec();
}

/// Handles the events that are already waiting (datagrams in the socket buffer, data on
/// accepted connections) before the engine goes away, so nothing received is dropped.
void drainPendingEvents()
{
    QDeadlineTimer deadline(200);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

/// --print with no value prints text: QCommandLineParser knows no optional values, so a bare
/// --print (the last argument, or one followed by another option) is given its default here.
QStringList withPrintDefault(QStringList arguments)
{
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == u"--")
            break;
        if (argument != u"--print" && argument != u"-print")
            continue;
        const QString next = i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
        if (i + 1 == arguments.size() || next.startsWith(u'-'))
            arguments.insert(i + 1, QStringLiteral("text"));
        ++i;
    }
    return arguments;
}

} // namespace

int serveCommand(AppContext &app, const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("serve"),
                         QStringLiteral("Runs the UDP and TCP servers without a window and records their traffic "
                                        "until SIGINT or SIGTERM."),
                         QStringLiteral("[options]"));
    parser.addOption({QStringLiteral("udp-port"), QStringLiteral("UDP server port for this run (0: any free port)."),
                      QStringLiteral("PORT")});
    parser.addOption({QStringLiteral("tcp-port"), QStringLiteral("TCP server port for this run (0: any free port)."),
                      QStringLiteral("PORT")});
    parser.addOption({QStringLiteral("no-udp"), QStringLiteral("No UDP server for this run.")});
    parser.addOption({QStringLiteral("no-tcp"), QStringLiteral("No TCP server for this run.")});
    parser.addOption({QStringLiteral("join"),
                      QStringLiteral("Join this multicast group on the UDP server for this run, on interface IFACE "
                                     "when given, instead of the settings' groups (the option may repeat)."),
                      QStringLiteral("GROUP[%IFACE]")});
    parser.addOption({QStringLiteral("for"), QStringLiteral("Stop after this many seconds."), QStringLiteral("SECONDS")});
    parser.addOption({QStringLiteral("print"),
                      QStringLiteral("Write each record to stdout as it is saved, as 'log --follow' prints it: text "
                                     "(the default) or json, one object a line."),
                      QStringLiteral("text|json")});
    parser.addOption(modeOption());
    parser.addExample(QStringLiteral("%1 serve --udp-port 0 --tcp-port 0 --print json").arg(programName()),
                      QStringLiteral("Listen on ports the system chooses (stderr names them) and print every record "
                                     "received as JSON."));
    parser.addExample(QStringLiteral("%1 serve --no-tcp --udp-port 5005 --for 60").arg(programName()),
                      QStringLiteral("Record what UDP port 5005 receives for a minute."));
    if (auto done = parser.parse(withPrintDefault(arguments), false))
        return *done;

    ListenerOverrides overrides;
    std::optional<qint64> runFor;
    std::optional<RenderMode> renderMode;
    const bool print = parser.isSet(QStringLiteral("print"));
    const bool printJson = parser.value(QStringLiteral("print")) == u"json";
    try {
        if (print && !printJson && parser.value(QStringLiteral("print")) != u"text")
            throw UsageError{QStringLiteral("--print takes text or json, not '%1'.").arg(parser.value(QStringLiteral("print")))};
        if (parser.isSet(QStringLiteral("mode")) && (!print || printJson))
            throw UsageError{QStringLiteral("--mode goes with --print text.")};
        if (parser.isSet(QStringLiteral("udp-port")))
            overrides.udpPort = parseListenerPort(parser.value(QStringLiteral("udp-port")), QStringLiteral("udp-port"));
        if (parser.isSet(QStringLiteral("tcp-port")))
            overrides.tcpPort = parseListenerPort(parser.value(QStringLiteral("tcp-port")), QStringLiteral("tcp-port"));
        if (parser.isSet(QStringLiteral("for")))
            runFor = parseSeconds(parser.value(QStringLiteral("for")), QStringLiteral("for"), true);
        if (parser.isSet(QStringLiteral("join"))) {
            QList<MulticastJoin> groups;
            for (const QString &text : parser.parser().values(QStringLiteral("join"))) {
                auto parsed = parseMulticastJoin(text);
                if (const auto *error = std::get_if<QString>(&parsed))
                    throw UsageError{QStringLiteral("--join: %1.").arg(*error)};
                if (!groups.contains(std::get<MulticastJoin>(parsed)))
                    groups << std::get<MulticastJoin>(parsed);
            }
            overrides.udpGroups = groups;
        }
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }
    if (parser.isSet(QStringLiteral("no-udp")))
        overrides.udpOn = false;
    if (parser.isSet(QStringLiteral("no-tcp")))
        overrides.tcpOn = false;

    SignalWatcher stopSignals;
    if (!stopSignals.isActive()) {
        printErr(QStringLiteral("Could not watch for SIGINT and SIGTERM."));
        return ExitStatus::Failure;
    }
    ViewContext &context = viewContext(app);
    Settings &settings = app.settings();
    if (print && !printJson) {
        try {
            renderMode = renderModeOption(parser, settings);
        } catch (const UsageError &error) {
            return parser.usageError(error.message);
        }
    }
    if (print) {
        // Every record the engine commits, in the order it is saved, as 'log --follow' prints it.
        QObject::connect(&context, &ViewContext::saved, &context, [printJson, renderMode](const SaveChanges &changes) {
            QByteArray text;
            for (const PacketEntityRef &record : changes.inserted) {
                if (record->traffic() <= 0)
                    continue;
                if (printJson)
                    appendRecordJson(text, *record);
                else
                    text += (formatTrafficPlain(*record, renderMode) + u'\n').toUtf8();
            }
            if (!text.isEmpty())
                printOut(text, true);
        });
    }
    // The engine starts its servers as it is made; the context is attached before the
    // event loop runs, so no event reaches it without a store.
    auto network = std::make_unique<PacketNetwork>(settings, overrides);
    network->setTrafficSink(&context);

    const bool udpOn = overrides.udpOn.value_or(settings.udpOn());
    const bool tcpOn = overrides.tcpOn.value_or(settings.tcpOn());
    QStringList failed;
    if (udpOn && network->udpServerPort() == 0)
        failed << QStringLiteral("UDP");
    if (tcpOn && network->tcpServerPort() == 0)
        failed << QStringLiteral("TCP");
    if (!failed.isEmpty()) {
        printErr(QStringLiteral("The %1 server could not start.").arg(failed.join(QStringLiteral(" and "))));
        return ExitStatus::Failure;
    }
    if (!udpOn && !tcpOn)
        printErr(QStringLiteral("Both servers are off; nothing will be received."));
    // Where the servers listen is said even when the engine is quiet: a script that asked
    // for port 0 needs the ports. The lines are the engine's own, so they read the same
    // with --verbose, where the engine has said them already.
    if (!engineLogVerbose()) {
        if (udpOn)
            printErr(QStringLiteral("UDP bound to port %1").arg(network->udpServerPort()));
        if (tcpOn)
            printErr(QStringLiteral("TCP bound to port %1").arg(network->tcpServerPort()));
    }
    // A group that could not be joined costs that group only: the server keeps running.
    for (const QString &error : network->udpJoinErrors())
        printErr(error + u'.');
    if (overrides.udpGroups && !udpOn)
        printErr(QStringLiteral("The UDP server is off; no multicast group is joined."));

    QEventLoop loop;
    QObject::connect(&stopSignals, &SignalWatcher::stopRequested, &loop, &QEventLoop::quit);
    runUntil(loop, runFor ? QDeadlineTimer(*runFor) : QDeadlineTimer(QDeadlineTimer::Forever));

    drainPendingEvents();
    network.reset();
    return ExitStatus::Success;
}

} // namespace Cli
