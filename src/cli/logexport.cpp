#include "logexport.h"

#include "commandline.h"
#include "commandsupport.h"
#include "export/pcapngexport.h"

namespace Cli {

int writeLogAsPcapng(ViewContext &context, const TrafficFilter &filter, qint64 limit, const QString &file)
{
    PcapngExport exporter(file);
    if (!exporter.begin()) {
        printErr(QStringLiteral("Error: %1 Nothing was exported.").arg(exporter.errorString()));
        return ExitStatus::Failure;
    }
    // The records go to the capture, so the walk prints nothing of its own. A record the
    // spool could not take leaves the exporter failed; the walk runs on, each add refused.
    forEachTrafficRecord(context, filter, limit, [&](const QList<PacketEntityRef> &batch) {
        for (const PacketEntityRef &record : batch)
            exporter.add(*record);
    });
    if (!exporter.finish()) {
        printErr(QStringLiteral("Error: %1 Nothing was exported.").arg(exporter.errorString()));
        return ExitStatus::Failure;
    }
    printErr(exporter.summaryText());
    return ExitStatus::Success;
}

} // namespace Cli
