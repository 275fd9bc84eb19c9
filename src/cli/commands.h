#pragma once

#include <QStringList>

/// The commands of the command line, one file each; every one takes its own arguments
/// (without program and command name) and returns the exit status.
namespace Cli {

int serveCommand(const QStringList &arguments);
int sendCommand(const QStringList &arguments);
int logCommand(const QStringList &arguments);
int packetsCommand(const QStringList &arguments);
int importCommand(const QStringList &arguments);
int clearCommand(const QStringList &arguments);
int serveSetsCommand(const QStringList &arguments);

} // namespace Cli
