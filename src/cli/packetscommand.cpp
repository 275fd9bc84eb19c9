#include "cli/commands.h"

#include "cli/commandline.h"
#include "cli/commandsupport.h"
#include "cli/recordformat.h"
#include "store/packetactions.h"
#include "store/persistence.h"


namespace Cli {

int packetsCommand(const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("packets"),
                         QStringLiteral("Prints the stored packets in the packet list's order: name, method, "
                                        "destination and ASCII payload, separated by tabs."),
                         QStringLiteral("[options] | --delete NAME..."));
    parser.addOption(jsonOption());
    parser.addOption({QStringLiteral("delete"),
                      QStringLiteral("Delete every stored packet with this name (the option may repeat)."),
                      QStringLiteral("NAME")});
    if (auto done = parser.parse(arguments, false))
        return *done;
    if (parser.isSet(QStringLiteral("delete"))) {
        if (parser.isSet(QStringLiteral("json")))
            return parser.usageError(QStringLiteral("--delete prints no records; leave out --json."));
        ViewContext &context = viewContext();
        // Nothing is deleted when a name is wrong, as send sends nothing then.
        const auto named = storedPacketsByName(context, parser.parser().values(QStringLiteral("delete")));
        if (!named)
            return ExitStatus::Failure;
        QList<PacketEntityRef> doomed;
        for (const PacketEntityRef &record : *named) {
            if (!doomed.contains(record))
                doomed << record;
        }
        deletePackets(context, doomed);
        printOut(QStringLiteral("Deleted %1 packets.\n").arg(doomed.size()), true);
        return ExitStatus::Success;
    }
    const bool json = parser.isSet(QStringLiteral("json"));
    printRecords(viewContext(StoreAccess::ReadOnlyWhenNeeded), PacketQuery::StoredPackets, -1, [json](const PacketEntity &record) {
        return json ? formatRecordJson(record) : formatPacketPlain(record).toUtf8();
    });
    return ExitStatus::Success;
}

} // namespace Cli
