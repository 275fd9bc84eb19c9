#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "respondoption.h"
#include "context/appcontext.h"
#include "signalwatcher.h"
#include "engine/packetnetwork.h"
#include "responder/responderbook.h"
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
    parser.addOption({QStringLiteral("respond"),
                      QStringLiteral("Answer received payloads by the responder rules of this JSON file (see the "
                                     "README); without it the servers only record."),
                      QStringLiteral("RULES.json")});
    if (auto done = parser.parse(arguments, false))
        return *done;

    ListenerOverrides overrides;
    std::optional<qint64> runFor;
    try {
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
    QList<ResponderRule> respondRules;
    if (parser.isSet(QStringLiteral("respond"))) {
        auto read = readRespondFile(parser.value(QStringLiteral("respond")), context);
        if (const auto *error = std::get_if<QString>(&read))
            return parser.usageError(*error);
        respondRules = std::get<QList<ResponderRule>>(read);
    }
    // The engine starts its servers as it is made; the context is attached before the
    // event loop runs, so no event reaches it without a store.
    auto network = std::make_unique<PacketNetwork>(settings, overrides);
    network->setTrafficSink(&context);
    network->responder().setPacketLookup(storedPacketLookup(context));
    network->responder().setRules(respondRules);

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
