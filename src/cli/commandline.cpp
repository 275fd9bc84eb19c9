/*
 * Decides whether the program's arguments belong to the command line or to the window, and runs
 * the command they name. One table holds each command's name, function and summary, and feeds both
 * the lookup and the help text, so a new entry shows up in both. wantsCommandLine() works on the
 * raw argv, so it can be asked before an application object exists, while runCommandLine() takes
 * the parsed list and an application context.
 */
#include "commandline.h"

#include "commands.h"
#include "commandsupport.h"

#include <QByteArray>
#include <QSet>

using namespace Cli;

namespace {

using Command = int (*)(AppContext &, const QStringList &);

struct CommandEntry {
    const char *name;
    Command run;
    const char *summary;
};

constexpr CommandEntry commands[] = {
    {"serve", serveCommand, "Run the UDP and TCP servers without a window."},
    {"send", sendCommand, "Send stored packets by name, or one packet given on the command line."},
    {"log", logCommand, "Print the traffic log, newest first."},
    {"packets", packetsCommand, "Print the stored packets."},
    {"import", importCommand, "Import packets from a file, the starter set or a set URL."},
    {"stats", statsCommand, "Print sends answered and lost and their round trips, per destination."},
    {"clear", clearCommand, "Delete the whole traffic log."},
    {"check", checkCommand, "Run a test plan: send, check each reply, report PASS or FAIL (and JUnit XML)."},
    {"serve-sets", serveSetsCommand, "Serve a folder of packet sets over HTTPS to the cloud import."},
};

QString programHelp()
{
    QString text = QStringLiteral("Usage: %1 [<command> [options]]\n"
                                  "Without a command, %1 opens the window.\n\nCommands:\n")
                       .arg(programName());
    // Names are padded to 12 columns; the longest, "serve-sets", has 10. A name of 12 or more
    // would run straight into its summary.
    for (const auto &[name, summary] : commandSummaries())
        text += QStringLiteral("  %1%2\n").arg(name.leftJustified(12), summary);
    text += QStringLiteral("\nOptions:\n  -h, --help     Displays help.\n  -v, --version  Displays version "
                           "information.\n\nRun '%1 <command> --help' for a command's options.\n")
                .arg(programName());
    return text;
}

} // namespace

QList<std::pair<QString, QString>> commandSummaries()
{
    QList<std::pair<QString, QString>> list;
    for (const CommandEntry &entry : commands)
        list.append({QString::fromLatin1(entry.name), QString::fromLatin1(entry.summary)});
    return list;
}

bool wantsCommandLine(int argc, char **argv)
{
    if (argc < 2)
        return false;
    // Qt's own options for the window (-platform offscreen, -reverse ...) open the window;
    // anything else is ours, so a mistyped option is reported without needing a display.
    static const QSet<QByteArray> windowOptions{
        "platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger", "qwindowgeometry",
        "qwindowtitle", "qwindowicon", "reverse", "session", "display", "geometry", "title", "name",
        "style", "stylesheet", "nograb", "dograb", "sync", "widgetcount"};
    QByteArray first(argv[1]);
    // Any first word without a dash counts as a command, even an unknown one, so a typing mistake
    // gets an error message instead of a window.
    if (!first.startsWith('-'))
        return true;
    // One dash or two are treated alike, and a value after "=" is cut off: "--platform=offscreen"
    // is looked up as "platform".
    first = first.mid(first.startsWith("--") ? 2 : 1);
    const qsizetype equals = first.indexOf('=');
    return !windowOptions.contains(equals < 0 ? first : first.left(equals));
}

int runCommandLine(AppContext &context, const QStringList &arguments)
{
    // The engine's lines are for --verbose; a command's parser turns them on.
    setEngineLogVerbose(false);
    if (arguments.size() < 2) {
        // Help that was not asked for goes to stderr with the usage status; asked for, it goes to
        // stdout with success.
        printErr(programHelp());
        return ExitStatus::Usage;
    }
    const QString first = arguments.at(1);
    if (first == u"-h" || first == u"--help" || first == u"-?" || first == u"--help-all") {
        printOut(programHelp(), true);
        return ExitStatus::Success;
    }
    if (first == u"-v" || first == u"--version") {
        if (arguments.size() > 2) {
            printErr(QStringLiteral("%1: unexpected argument '%2'.").arg(programName(), arguments.at(2)));
            return ExitStatus::Usage;
        }
        printOut(versionText(), true);
        return ExitStatus::Success;
    }
    // The match is exact, including case. The command receives only what follows its name, so
    // program and command name are dropped.
    for (const CommandEntry &entry : commands) {
        if (first == QLatin1String(entry.name))
            return entry.run(context, arguments.mid(2));
    }
    // Only the wording differs from the case below: a leading dash is reported as an option,
    // anything else as a command.
    if (first.startsWith(u'-')) {
        printErr(QStringLiteral("%1: unknown option '%2'.").arg(programName(), first));
        printErr(QStringLiteral("Try '%1 --help' for more information.").arg(programName()));
        return ExitStatus::Usage;
    }
    printErr(QStringLiteral("%1: unknown command '%2'.").arg(programName(), first));
    printErr(QStringLiteral("Try '%1 --help' for the list of commands.").arg(programName()));
    return ExitStatus::Usage;
}
