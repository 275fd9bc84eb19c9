#pragma once

#include <QStringList>

class AppContext;

/// Exit statuses of the command line, as scripts see them.
namespace ExitStatus {
inline constexpr int Success = 0;
inline constexpr int Failure = 1; ///< a send failed, a name or set was not found, an import failed
inline constexpr int Usage = 2;   ///< unknown command or option, bad option value
} // namespace ExitStatus

/// True when the arguments name a command or ask for the program's help or version: those
/// run on a QCoreApplication, without a display. Anything else opens the window.
bool wantsCommandLine(int argc, char **argv);

/// Runs the command the arguments name (QCoreApplication::arguments() form, program first)
/// on the current application over `context`, and returns the exit status. Records go to
/// stdout, diagnostics and the engine's log lines to stderr.
int runCommandLine(AppContext &context, const QStringList &arguments);

/// Names and one-line descriptions of the commands, in help order.
QList<std::pair<QString, QString>> commandSummaries();
