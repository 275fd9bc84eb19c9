#include "cli/commands.h"

#include "cli/commandline.h"
#include "cli/commandsupport.h"
#include "cli/recordformat.h"
#include "cli/signalwatcher.h"
#include "store/persistence.h"

#include <QDateTime>
#include <QEventLoop>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace Cli {

namespace {

/// Finds the records that other processes have saved since the last look, for --follow.
/// Store keys grow with every insert, so a key above the highest one seen is new; the walk
/// goes down the newest-first log only until it reaches records seen before.
class TrafficFollower
{
public:
    explicit TrafficFollower(ViewContext &context)
        : m_context(context)
    {
        for (const PacketEntityRef &record : m_context.fetch(PacketQuery::Traffic, pageSize))
            note(*record);
    }

    /// New records, oldest first.
    QList<PacketEntityRef> newRecords()
    {
        QList<PacketEntityRef> fresh;
        const QDateTime horizon = m_newest.isValid() ? m_newest.addSecs(-slackSeconds) : QDateTime();
        for (qint64 offset = 0;; offset += pageSize) {
            const QList<PacketEntityRef> page = m_context.fetch(PacketQuery::Traffic, pageSize, offset);
            bool reachedSeen = false;
            for (const PacketEntityRef &record : page) {
                if (record->storeKey() > m_highestKey) {
                    fresh << record;
                } else if (!horizon.isValid() || record->timestamp().value_or(QDateTime()) < horizon) {
                    reachedSeen = true;
                    break;
                }
            }
            if (reachedSeen || page.size() < pageSize)
                break;
        }
        std::sort(fresh.begin(), fresh.end(),
                  [](const PacketEntityRef &a, const PacketEntityRef &b) { return a->storeKey() < b->storeKey(); });
        for (const PacketEntityRef &record : fresh)
            note(*record);
        return fresh;
    }

private:
    void note(const PacketEntity &record)
    {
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
    qint64 m_highestKey = 0;
    QDateTime m_newest;
};

} // namespace

int logCommand(const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("log"), QStringLiteral("Prints the traffic log, newest first."),
                         QStringLiteral("[options]"));
    parser.addOption(modeOption());
    parser.addOption(jsonOption());
    parser.addOption({QStringLiteral("limit"), QStringLiteral("Only the N newest records."), QStringLiteral("N")});
    parser.addOption({QStringLiteral("follow"),
                      QStringLiteral("Then print every new record, oldest first, as any process saves it, until "
                                     "interrupted.")});
    if (auto done = parser.parse(arguments, false))
        return *done;

    QString renderMode;
    qint64 limit = -1;
    try {
        renderMode = renderModeOption(parser);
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
    auto print = [&](const PacketEntity &record, bool flush) {
        printOut(json ? formatRecordJson(record) : (formatTrafficPlain(record, renderMode) + u'\n').toUtf8(), flush);
    };

    ViewContext &context = viewContext();
    std::unique_ptr<TrafficFollower> follower;
    if (follow)
        follower = std::make_unique<TrafficFollower>(context);

    // Page through a large log; a record saved meanwhile pushes the rest down by one,
    // so a record already printed on the page before is skipped.
    constexpr qint64 pageSize = 1000;
    QSet<qint64> previousPage;
    qint64 printed = 0;
    for (qint64 offset = 0; limit < 0 || printed < limit; offset += pageSize) {
        const qint64 want = limit < 0 ? pageSize : std::min(pageSize, limit - printed);
        const QList<PacketEntityRef> page = context.fetch(PacketQuery::Traffic, want, offset);
        QSet<qint64> thisPage;
        for (const PacketEntityRef &record : page) {
            thisPage.insert(record->storeKey());
            if (previousPage.contains(record->storeKey()))
                continue;
            print(*record, false);
            if (++printed == limit)
                break;
        }
        if (page.size() < want)
            break;
        previousPage = std::move(thisPage);
    }
    std::fflush(stdout);
    if (!follow)
        return ExitStatus::Success;

    SignalWatcher stopSignals;
    QEventLoop loop;
    QObject::connect(&stopSignals, &SignalWatcher::stopRequested, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!context.checkForExternalChanges())
            return;
        for (const PacketEntityRef &record : follower->newRecords())
            print(*record, true);
    });
    poll.start(250);
    loop.exec();
    return ExitStatus::Success;
}

} // namespace Cli
