/*
 * Prints the traffic log, exports it or keeps following it. After the arguments are checked, one
 * of three walks is chosen: an export job for --pcapng, batches through the store when a filter is
 * active, or else a direct pass over the file's rows. With --follow a TrafficFollower takes its
 * mark of the newest records before the walk begins, and a timer then asks it for records above
 * that mark until a stop signal arrives. Records saved while the log is being printed are
 * therefore still reported.
 */
#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "context/appcontext.h"
#include "exportcommand.h"
#include "export/pcapngexport.h"
#include "recordformat.h"
#include "signalwatcher.h"
#include "store/persistence.h"
#include "store/trafficlogreader.h"

#include <QDateTime>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace Cli {

namespace {

/// Finds the records that other processes have saved since the last look, for --follow.
/// Store keys grow with every insert, so a key above the highest one seen is new; the walk
/// goes down the newest-first log only until it reaches records seen before.
class TrafficFollower
{
public:
    // Prints nothing and takes only the first page as its starting point, keeping the highest key
    // and the newest time stamp of it. The filter plays no part here.
    TrafficFollower(ViewContext &context, const TrafficFilter &filter)
        : m_context(context)
        , m_filter(filter)
    {
        for (const PacketEntityRef &record : m_context.readPage(PacketQuery::Traffic, std::nullopt, pageSize))
            note(*record);
    }

    /// New records, oldest first.
    QList<PacketEntityRef> newRecords()
    {
        QList<PacketEntityRef> fresh;
        // Taken once before the walk, as note() moves m_newest later. It is invalid while no
        // stamped record has been seen, and then the first known record ends the walk.
        const QDateTime horizon = m_newest.isValid() ? m_newest.addSecs(-slackSeconds) : QDateTime();
        std::optional<PacketEntity::SortKey> after;
        for (;;) {
            const QList<PacketEntityRef> page = m_context.readPage(PacketQuery::Traffic, after, pageSize);
            bool reachedSeen = false;
            for (const PacketEntityRef &record : page) {
                // With highest key 40 and newest stamp 12:00:30 the horizon is 12:00:20. Going
                // down, key 42 is new, key 40 at 12:00:30 is known but within the slack, key 41 at
                // 12:00:29 is still found, and key 39 at 12:00:19 ends the walk.
                if (record->storeKey() > m_highestKey) {
                    fresh << record;
                } else if (!horizon.isValid() || record->timestamp().value_or(QDateTime()) < horizon) {
                    reachedSeen = true;
                    break;
                }
            }
            // A page that is not full is the last of the log. This also means that last() below is
            // never called on an empty page.
            if (reachedSeen || page.size() < pageSize)
                break;
            after = page.last()->storedSortKey();
        }
        // The walk went from newest to oldest; sorting by key puts the records in the order they
        // were saved.
        std::sort(fresh.begin(), fresh.end(),
                  [](const PacketEntityRef &a, const PacketEntityRef &b) { return a->storeKey() < b->storeKey(); });
        // Every new record is noted before the filter drops any. Otherwise those that do not match
        // would stay above the mark and be collected again at each poll.
        for (const PacketEntityRef &record : fresh)
            note(*record);
        fresh.removeIf([this](const PacketEntityRef &record) { return !matchesTraffic(m_filter, *record); });
        return fresh;
    }

private:
    void note(const PacketEntity &record)
    {
        // Keys and stamps need not rise together, so each maximum is kept by itself. A record
        // without a valid stamp moves only the key.
        m_highestKey = std::max(m_highestKey, record.storeKey());
        const QDateTime stamp = record.timestamp().value_or(QDateTime());
        if (stamp.isValid() && (!m_newest.isValid() || stamp > m_newest))
            m_newest = stamp;
    }

    // Records are stamped just before they are saved; one saved a little later than a
    // newer one can sit below it in the log, so the walk looks a little further down.
    static constexpr int slackSeconds = 10;
    static constexpr qint64 pageSize = 256;
    ViewContext &m_context;
    const TrafficFilter m_filter;
    qint64 m_highestKey = 0;
    QDateTime m_newest;
};

// Every record of the log, newest first (`limit` of them at the most, all when negative), in
// one walk over the file that formats each row where it lies, into a buffer written out a
// block at a time: memory stays at one block however long the log.
std::optional<StoreError> printWholeLog(const QString &storePath, qint64 limit, bool json,
                                        std::optional<RenderMode> mode)
{
    // Has to be handled up front: the callback appends a row before it counts, so a limit of 0
    // would still print one.
    if (limit == 0)
        return std::nullopt;
    constexpr qsizetype blockSize = 1 << 20;
    QByteArray block;
    // The 64 KiB beyond the block leave room for the row that crosses the mark, so the buffer need
    // not grow for a row up to that size.
    block.reserve(blockSize + (64 << 10));
    qint64 printed = 0;
    const std::optional<StoreError> failure = walkTrafficRows(storePath, [&](const TrafficRow &row) {
        // Only the plain form gets a line end added; the JSON form is written as the formatter
        // gives it, as in logCommand.
        if (json) {
            appendRecordJson(block, row);
        } else {
            appendTrafficPlain(block, row, mode);
            block += '\n';
        }
        if (block.size() >= blockSize) {
            printOut(block, true);
            // resize(0) keeps the reserved memory for the next block, which clear() would release.
            block.resize(0);
        }
        // Returning false ends the walk. With a limit of 2 the first row gives 1 < 2 and goes on,
        // the second gives 2 < 2 and stops. A negative limit never gets as far as counting.
        return limit < 0 || ++printed < limit;
    });
    // Writes the last, partly filled block, also after a failure, so the rows read until then
    // appear before the caller reports the error.
    printOut(block, true);
    return failure;
}

} // namespace

int logCommand(AppContext &app, const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("log"),
                         QStringLiteral("Prints the traffic log, newest first; --grep, --direction and --method "
                                        "print only the records that match all three."),
                         QStringLiteral("[options]"));
    parser.addOption(modeOption());
    parser.addOption(jsonOption());
    parser.addOption({QStringLiteral("limit"), QStringLiteral("Only the N newest records."), QStringLiteral("N")});
    parser.addOption({QStringLiteral("follow"),
                      QStringLiteral("Then print every new record, oldest first, as any process saves it, until "
                                     "interrupted.")});
    parser.addOption({QStringLiteral("pcapng"),
                      QStringLiteral("Write the records to FILE as a pcapng capture, oldest first, instead of printing "
                                     "them (\"-\" for stdout)."),
                      QStringLiteral("FILE")});
    for (const QCommandLineOption &option : trafficFilterOptions())
        parser.addOption(option);
    parser.addExample(QStringLiteral("%1 log --limit 10 --direction received --json").arg(programName()),
                      QStringLiteral("The ten newest received records, one JSON object a line."));
    parser.addExample(QStringLiteral("%1 log --follow --grep ping").arg(programName()),
                      QStringLiteral("Print the records holding \"ping\" as they are saved, until Ctrl-C."));
    if (auto done = parser.parse(arguments, false))
        return *done;

    std::optional<RenderMode> renderMode;
    // Means no limit. The value can only come from here, since a negative --limit is refused
    // below; 0 is accepted and prints no records.
    qint64 limit = -1;
    TrafficFilter filter;
    try {
        renderMode = renderModeOption(parser, app.settings());
        filter = trafficFilterOption(parser);
        if (parser.isSet(QStringLiteral("limit"))) {
            bool ok = false;
            limit = parser.value(QStringLiteral("limit")).toLongLong(&ok);
            if (!ok || limit < 0)
                throw UsageError{QStringLiteral("--limit takes a number of records, not '%1'.")
                                     .arg(parser.value(QStringLiteral("limit")))};
        }
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }
    const bool json = parser.isSet(QStringLiteral("json"));
    const bool follow = parser.isSet(QStringLiteral("follow"));
    const bool pcapng = parser.isSet(QStringLiteral("pcapng"));
    // With both options given, the message names --follow.
    if (pcapng && (follow || json))
        return parser.usageError(QStringLiteral("--pcapng writes a capture; it does not go with --%1.")
                                     .arg(follow ? QStringLiteral("follow") : QStringLiteral("json")));
    auto format = [&](const PacketEntity &record) {
        return json ? formatRecordJson(record) : (formatTrafficPlain(record, renderMode) + u'\n').toUtf8();
    };

    const QString capture = parser.value(QStringLiteral("pcapng"));
    if (pcapng) {
        // Refused before the store is opened, so a bad target has no other effect.
        if (auto refused = refuseExportTarget(parser, capture))
            return *refused;
    }

    ViewContext &context = viewContext(app, StoreAccess::ReadOnlyWhenNeeded);
    if (pcapng) {
        // The walk and the predicate of the traffic screen's export, so both choose the same records.
        const std::unique_ptr<ExportJob> job = trafficExportJob(context.filePath(), capture, filter, limit);
        return runExport(*job);
    }
    // Must exist before the log is printed: a record saved between the end of the printing and a
    // later start would be taken as already seen and never appear.
    std::unique_ptr<TrafficFollower> follower;
    if (follow)
        follower = std::make_unique<TrafficFollower>(context, filter);

    // The filter needs whole records, so this path reads them in batches and writes each batch
    // with one flushed call. Without a filter the rows are formatted directly from the file, and a
    // failure there ends the command even with --follow.
    if (filter.isActive()) {
        forEachTrafficRecord(context, filter, limit, [&](const QList<PacketEntityRef> &batch) {
            QByteArray text;
            for (const PacketEntityRef &record : batch) {
                if (json)
                    appendRecordJson(text, *record);
                else
                    text += format(*record);
            }
            printOut(text, true);
        });
    } else if (auto failure = printWholeLog(context.filePath(), limit, json, renderMode)) {
        printErr(failure->message());
        return ExitStatus::Failure;
    }
    if (!follow)
        return ExitStatus::Success;

    SignalWatcher stopSignals;
    QEventLoop loop;
    QObject::connect(&stopSignals, &SignalWatcher::stopRequested, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // A cheap way out for the polls in which no other process changed the store; only a change
        // leads to the walk. The follower is set here, as the command has returned above without
        // --follow.
        if (!context.checkForExternalChanges())
            return;
        for (const PacketEntityRef &record : follower->newRecords())
            printOut(format(*record), true);
    });
    // A new record appears about a quarter of a second after it was saved, at the latest. --limit
    // does not apply to these; it bounds only the first printing.
    poll.start(250);
    // Only a stop signal ends this loop, so interrupting --follow is its normal end and gives the
    // success status.
    loop.exec();
    return ExitStatus::Success;
}

} // namespace Cli
