/*
 * Brings packets into the store from one of three sources: the starter set, a local JSON file or a
 * packet set fetched from a URL. The command line alone decides which, and it is checked in full
 * before the store is opened. Each source then has its own branch that imports, reports and
 * returns its status. A URL without --set only lists the sets found there and imports nothing.
 */
#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "packet/packetfile.h"
#include "packet/packetjson.h"
#include "engine/cloudclient.h"
#include "store/packetimport.h"
#include "store/persistence.h"

#include <algorithm>
#include <cstdio>

namespace Cli {

namespace {

// Only these two schemes, in either case, make a URL; any other text is taken as the path of a
// file.
bool isUrl(const QString &text)
{
    return text.startsWith(u"https://", Qt::CaseInsensitive) || text.startsWith(u"http://", Qt::CaseInsensitive);
}

} // namespace

int importCommand(AppContext &app, const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("import"),
                         QStringLiteral("Imports packets: from a JSON file of packet records, the starter set, or "
                                        "a packet set found at a URL (without --set the sets are listed)."),
                         QStringLiteral("[options] FILE | --samples | URL [--set NAME]"));
    parser.parser().addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("A JSON file or a set URL."),
                                          QStringLiteral("FILE|URL"));
    parser.addOption({QStringLiteral("samples"), QStringLiteral("Store the starter set of sample packets.")});
    parser.addOption({QStringLiteral("set"), QStringLiteral("Import the set of this name found at URL."),
                      QStringLiteral("NAME")});
    parser.addExample(QStringLiteral("%1 import packets.json").arg(programName()),
                      QStringLiteral("Store the packets of packets.json, replacing stored packets of the same names."));
    parser.addExample(QStringLiteral("%1 import --samples").arg(programName()),
                      QStringLiteral("Store the starter set of sample packets."));
    if (auto done = parser.parse(arguments, true))
        return *done;

    const QStringList sources = parser.positionalArguments();
    const bool samples = parser.isSet(QStringLiteral("samples"));
    // The equality refuses both --samples with one source and neither of them. The second test is
    // needed for --samples with two or more sources, where the two sides differ.
    if (samples == (sources.size() == 1) || sources.size() > 1)
        return parser.usageError(QStringLiteral("Give one FILE or URL, or --samples."));
    // first() has a source to return here: without --samples the check above lets exactly one
    // through.
    if (parser.isSet(QStringLiteral("set")) && (samples || !isUrl(sources.first())))
        return parser.usageError(QStringLiteral("--set goes with a URL."));

    ViewContext &context = viewContext(app);
    if (samples) {
        // The number reported is the growth of the store during the call, so a sample that adds no
        // packet to the count is not included.
        const qint64 before = context.count(PacketQuery::StoredPackets);
        importSamples(context);
        printOut(QStringLiteral("Imported %1 sample packets.\n").arg(context.count(PacketQuery::StoredPackets) - before),
                 true);
        return ExitStatus::Success;
    }

    const QString source = sources.first();
    if (!isUrl(source)) {
        // The file is read and decoded before anything is stored, so each status other than Ok
        // returns with the store unchanged.
        const PacketFile file = readPacketFile(source);
        switch (file.status) {
        case PacketFile::Status::Ok:
            break;
        case PacketFile::Status::TooLarge:
            printErr(QStringLiteral("Error: %1 is larger than %2 MiB; nothing was imported.")
                         .arg(source)
                         .arg(kPacketFileLimit / (1024 * 1024)));
            return ExitStatus::Failure;
        case PacketFile::Status::Unreadable:
        case PacketFile::Status::Undecodable:
            printErr(QStringLiteral("Error: %1: %2").arg(source, file.error));
            return ExitStatus::Failure;
        }
        importPackets(context, file.records);
        // Counts the records of the file, unlike the starter set's message: records that replace
        // stored packets are included.
        printOut(QStringLiteral("Imported %1 packets.\n").arg(file.records.size()), true);
        return ExitStatus::Success;
    }

    QString fetchError;
    QList<PacketJSONSet> sets;
    // The callback writes to these locals by reference and they are read right after the call, so
    // it has to have run by the time fetchPacketSets returns.
    fetchPacketSets(source, QString(), QString(), [&](const QString &error, const QList<PacketJSONSet> &found) {
        fetchError = error;
        sets = found;
    });
    if (!fetchError.isEmpty()) {
        printErr(fetchError);
        return ExitStatus::Failure;
    }
    // One line a set, with tabs between name, count and description. The lines are not flushed one
    // by one but together at the end.
    if (!parser.isSet(QStringLiteral("set"))) {
        for (const PacketJSONSet &set : sets)
            printOut(set.name + u'\t' + set.count + u'\t' + set.description + u'\n');
        std::fflush(stdout);
        return ExitStatus::Success;
    }
    const QString wanted = parser.value(QStringLiteral("set"));
    // The name must match exactly, case included; if several sets share it, the first is taken.
    const auto set = std::find_if(sets.cbegin(), sets.cend(), [&](const PacketJSONSet &s) { return s.name == wanted; });
    if (set == sets.cend()) {
        printErr(QStringLiteral("Error: no packet set named \"%1\" at that URL.").arg(wanted));
        return ExitStatus::Failure;
    }
    // The iterator points into the list of sets, which must stay unchanged until the last use
    // below. An empty text means success.
    const QString error = importSet(context, *set);
    if (!error.isEmpty()) {
        printErr(error);
        return ExitStatus::Failure;
    }
    printOut(QStringLiteral("Imported the set \"%1\".\n").arg(set->name), true);
    return ExitStatus::Success;
}

} // namespace Cli
