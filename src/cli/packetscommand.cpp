/*
 * Runs one of four actions on the stored packets: list them, delete some by name, keep a traffic
 * record as a stored packet, or export them all. packetsCommand parses the options and picks the
 * action, looking at export first, then save-record, then delete, and lists when none is set.
 * Wrong combinations of options are answered through the parser's usageError before viewContext is
 * asked for the store. The listing and the save share formatPacket, so a saved packet prints just
 * as it will be listed later.
 */
#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "recordformat.h"
#include "store/packetactions.h"
#include "exportcommand.h"
#include "export/packetexport.h"
#include "store/persistence.h"


namespace Cli {

namespace {

// Either form is the UTF-8 text of one record with its closing newline, so callers add none.
QByteArray formatPacket(const PacketEntity &record, bool json)
{
    return json ? formatRecordJson(record) : formatPacketPlain(record).toUtf8();
}

// packets --save-record ID --name NAME: prints the stored packet as the listing does.
int saveRecord(AppContext &app, CommandParser &parser)
{
    // Read with values() rather than value(), so that an option given twice shows up as two
    // entries and can be refused.
    const QStringList ids = parser.parser().values(QStringLiteral("save-record"));
    const QStringList names = parser.parser().values(QStringLiteral("name"));
    QString digits;
    try {
        if (parser.isSet(QStringLiteral("delete")))
            throw UsageError{QStringLiteral("Give either --delete or --save-record, not both.")};
        if (ids.size() > 1)
            throw UsageError{QStringLiteral("--save-record keeps one record at a time.")};
        // An empty list has to be ruled out before the next check reads names.first().
        if (names.isEmpty())
            throw UsageError{QStringLiteral("--save-record needs --name NAME: stored packets are sent and replaced "
                                            "by their names.")};
        if (names.size() > 1 || names.first().isEmpty())
            throw UsageError{QStringLiteral("--name takes one name that is not empty.")};
        // ids has an entry here, since packetsCommand calls saveRecord only when --save-record is
        // set.
        digits = parseRecordId(ids.first(), QStringLiteral("save-record"));
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }
    ViewContext &context = viewContext(app);
    const PacketEntityRef record = trafficRecordById(context, digits, ids.first(),
                                                     QStringLiteral("It is in the packet list already."));
    // Without a record the command ends before anything is stored or replaced.
    if (!record)
        return ExitStatus::Failure;
    // The name from --name takes the place of the one the record came with, so the count and the
    // save below both go by the new name.
    Packet packet = packetFromRecord(*record);
    packet.name = names.first();
    // Counted before the save, because saving replaces these packets and their number could not be
    // found afterwards. With two packets named Reply in the store this is 2, and the notice reads:
    // Replaced 2 stored packets named "Reply".
    const qsizetype replaced = storedPacketsNamed(context, packet.name).size();
    const PacketEntityRef saved = saveEditedPacket(context, packet);
    printOut(formatPacket(*saved, parser.isSet(QStringLiteral("json"))), true);
    // The notice goes to stderr, so stdout holds the saved record alone and --json output can be
    // parsed as it is.
    if (replaced > 0)
        printErr(QStringLiteral("Replaced %1 stored packet%2 named \"%3\".")
                     .arg(replaced)
                     .arg(replaced == 1 ? QString() : QStringLiteral("s"), packet.name));
    return ExitStatus::Success;
}

// `--export FILE`: every stored packet in the import format, "-" for stdout; the summary goes
// to stderr, so it never mixes with the packets written to stdout.
int exportStoredPackets(AppContext &app, const QString &target)
{
    // Exporting only reads, so it asks for ReadOnlyWhenNeeded as the listing does; saving and
    // deleting change the store and take the default access.
    const std::unique_ptr<ExportJob> job = packetExportJob(viewContext(app, StoreAccess::ReadOnlyWhenNeeded), target);
    return runExport(*job);
}

} // namespace

int packetsCommand(AppContext &app, const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("packets"),
                         QStringLiteral("Prints the stored packets in the packet list's order: name, method, "
                                        "destination and ASCII payload, separated by tabs."),
                         QStringLiteral("[options] | --delete NAME... | --save-record ID --name NAME | --export FILE"));
    parser.addOption(jsonOption());
    parser.addOption({QStringLiteral("delete"),
                      QStringLiteral("Delete every stored packet with this name (the option may repeat)."),
                      QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("save-record"),
                      QStringLiteral("Keep the traffic record with this id as a stored packet named by --name, "
                                     "replacing the stored packets of that name, as the editor's Save does: the "
                                     "record's method and payload, to where a sent record went or back to the "
                                     "sender of a received one. The id as 'log' prints it, or at least its first 8 "
                                     "characters."),
                      QStringLiteral("ID")});
    parser.addOption({QStringLiteral("name"), QStringLiteral("The name of the packet --save-record stores."),
                      QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("export"),
                      QStringLiteral("Write every stored packet to FILE in the format import reads (- for stdout)."),
                      QStringLiteral("FILE")});
    parser.addExample(QStringLiteral("%1 packets --json").arg(programName()),
                      QStringLiteral("Every stored packet as JSON, one a line."));
    parser.addExample(QStringLiteral("%1 packets --save-record 1a2b3c4d --name Reply").arg(programName()),
                      QStringLiteral("Keep a traffic record as the stored packet \"Reply\"."));
    // A value here is the exit status of a run that parse() has already settled, so no action
    // follows.
    if (auto done = parser.parse(arguments, false))
        return *done;
    if (parser.isSet(QStringLiteral("export"))) {
        if (parser.isSet(QStringLiteral("delete")) || parser.isSet(QStringLiteral("json"))
            || parser.isSet(QStringLiteral("save-record")) || parser.isSet(QStringLiteral("name")))
            return parser.usageError(
                QStringLiteral("--export goes alone; leave out --delete, --save-record and --json."));
        // The target is checked before the store is opened, so a refused FILE ends the command
        // early.
        if (auto refused = refuseExportTarget(parser, parser.value(QStringLiteral("export"))))
            return *refused;
        return exportStoredPackets(app, parser.value(QStringLiteral("export")));
    }
    const bool saving = parser.isSet(QStringLiteral("save-record"));
    if (parser.isSet(QStringLiteral("name")) && !saving)
        return parser.usageError(QStringLiteral("--name goes with --save-record."));
    // Comes before the delete branch so that --delete given with --save-record reaches saveRecord,
    // which refuses the pair. In the other order the packets would be deleted and the save
    // ignored.
    if (saving)
        return saveRecord(app, parser);
    if (parser.isSet(QStringLiteral("delete"))) {
        if (parser.isSet(QStringLiteral("json")))
            return parser.usageError(QStringLiteral("--delete prints no records; leave out --json."));
        ViewContext &context = viewContext(app);
        // Nothing is deleted when a name is wrong, as send sends nothing then.
        const auto named = storedPacketsByName(context, parser.parser().values(QStringLiteral("delete")));
        if (!named)
            return ExitStatus::Failure;
        // Keeps each record once, so that the delete and the printed count do not take it twice:
        // if named holds a, b, a, then doomed holds a, b and the count is 2.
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
    printRecords(viewContext(app, StoreAccess::ReadOnlyWhenNeeded), PacketQuery::StoredPackets, -1,
                 [json](const PacketEntity &record) { return formatPacket(record, json); });
    return ExitStatus::Success;
}

} // namespace Cli
