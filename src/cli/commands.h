#pragma once

#include <QStringList>

class AppContext;

/// The commands of the command line, one file each; every one takes the program's context
/// and its own arguments (without program and command name) and returns the exit status.
namespace Cli {

int serveCommand(AppContext &app, const QStringList &arguments);
int sendCommand(AppContext &app, const QStringList &arguments);
int logCommand(AppContext &app, const QStringList &arguments);
int packetsCommand(AppContext &app, const QStringList &arguments);
int importCommand(AppContext &app, const QStringList &arguments);
int clearCommand(AppContext &app, const QStringList &arguments);
int serveSetsCommand(AppContext &app, const QStringList &arguments);
int checkCommand(AppContext &app, const QStringList &arguments);
int statsCommand(AppContext &app, const QStringList &arguments);

} // namespace Cli
