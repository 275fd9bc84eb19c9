/*
 * Translates the outcome of an export into exit statuses, first for the check of its target and
 * then for the run, which can itself still end in a usage error.
 */
#include "exportcommand.h"

#include "commandline.h"
#include "export/exportjob.h"
#include "export/exporttarget.h"

namespace Cli {

std::optional<int> refuseExportTarget(const CommandParser &parser, const QString &target)
{
    const ExportTargetCheck check = checkExportTarget(target);
    if (check.isUsageError())
        return parser.usageError(check.message);
    return std::nullopt;
}

int runExport(ExportJob &job)
{
    const ExportResult result = job.run();
    printErr(exportSummary(result));
    // Tested ahead of ok(), so that this result gets the usage status instead of the general
    // failure.
    if (result.usageError)
        return ExitStatus::Usage;
    return result.ok() ? ExitStatus::Success : ExitStatus::Failure;
}

} // namespace Cli
