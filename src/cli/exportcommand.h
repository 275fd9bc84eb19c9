#pragma once

#include "commandsupport.h"

#include <QString>

#include <optional>

class ExportJob;

namespace Cli {

// What the two commands that write a file (`packets --export`, `log --pcapng`) share: the
// same check of the target, refused the same way, and the same summary on stderr.

/// A target that a command refuses as it refuses a malformed option (the empty name), with
/// the export's own words; nothing when the export may go on to the store.
std::optional<int> refuseExportTarget(const CommandParser &parser, const QString &target);

/// Runs the export on the calling thread and says on stderr what it did (never on stdout,
/// which may be the file itself); returns the exit status.
int runExport(ExportJob &job);

} // namespace Cli
