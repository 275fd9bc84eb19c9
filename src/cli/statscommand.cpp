/*
 * Implements the stats command: it turns the options into a time stretch and an optional
 * destination, feeds matching traffic records to a TrafficStatistics, and prints the result as
 * text or JSON. Bad option values are thrown as UsageError by the parsing helpers and become the
 * command's usage error before the store is opened. The log is read newest first, so replies reach
 * the statistics ahead of the sends they answer, and the walk can stop at the first record that is
 * too old.
 */
#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "context/appcontext.h"
#include "repeat/trafficstatistics.h"
#include "store/persistence.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <functional>

namespace Cli {

namespace {

/// A point in time as a person gives it: an ISO 8601 date and time (local time unless it
/// names its zone: "2026-12-19T14:30", "2026-12-19 14:30:05", "2026-12-19T13:30Z"), a day
/// ("2026-12-19", from its midnight), or a span back from now ("90s", "15m", "2h", "1d").
/// Throws UsageError.
QDateTime parseMoment(const QString &given, const QString &option, const QDateTime &now)
{
    const QString text = given.trimmed();
    // Anchored at both ends, so a date such as 2026-12-19 does not match and goes on to the ISO
    // parsing below.
    static const QRegularExpression span(QStringLiteral("^(\\d+(?:\\.\\d+)?)\\s*(s|m|h|d)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch match = span.match(text); match.hasMatch()) {
        const double amount = match.captured(1).toDouble();
        const QChar unit = match.captured(2).toLower().at(0);
        const double seconds = amount * (unit == u's' ? 1 : unit == u'm' ? 60 : unit == u'h' ? 3600 : 86400);
        // The bound keeps the milliseconds within qint64, as converting a larger double would be
        // undefined. "1.5h" is 1.5 * 3600 = 5400 s, so 5400000 ms before now. A longer span falls
        // through, fails as a date too and ends in the UsageError.
        if (seconds <= 1e10)
            return now.addMSecs(-qint64(seconds * 1000));
    }
    QString iso = text;
    // A date fills positions 0 to 9, so a space at 10 separates it from the time; the ISO form
    // wants a T there.
    if (iso.size() > 10 && iso.at(10) == u' ')
        iso[10] = u'T';
    QDateTime moment = QDateTime::fromString(iso, Qt::ISODateWithMs);
    // Ten characters can be a bare day. startOfDay() gives its first valid moment, which also
    // holds where a clock change skips midnight.
    if (!moment.isValid() && iso.size() == 10) {
        const QDate day = QDate::fromString(iso, Qt::ISODate);
        if (day.isValid())
            moment = day.startOfDay();
    }
    if (!moment.isValid())
        throw UsageError{QStringLiteral("--%1 takes a date and time (2026-12-19T14:30, 2026-12-19) or a span back "
                                        "from now (90s, 15m, 2h, 1d), not '%2'.")
                             .arg(option, given)};
    return moment;
}

/// HOST or HOST:PORT, the host as the records name it ([IPv6] in brackets with a port).
std::pair<QString, std::optional<qint64>> parseDestinationFilter(const QString &text)
{
    QString host = text;
    std::optional<qint64> port;
    const qsizetype colon = text.lastIndexOf(u':');
    const bool bracketed = text.startsWith(u'[');
    // Several colons without brackets mean a bare IPv6 address, where the last colon does not
    // introduce a port: "fe80::1" stays whole as the host. "[::1]:5000" splits at its last colon
    // into "[::1]" and 5000.
    const bool plainV6 = !bracketed && text.count(u':') > 1;
    if (colon >= 0 && !plainV6) {
        const QString portText = text.mid(colon + 1);
        bool ok = false;
        const qint64 value = portText.toLongLong(&ok);
        if (!ok || value < 1 || value > 65535)
            throw UsageError{QStringLiteral("--to takes HOST or HOST:PORT with a port from 1 to 65535, not '%1'.")
                                 .arg(text)};
        port = value;
        host = text.left(colon);
    }
    // The brackets only set the port apart; destinationText() puts them back for display.
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    if (host.isEmpty())
        throw UsageError{QStringLiteral("--to needs a host: '%1'.").arg(text)};
    return {host, port};
}

QString destinationText(const TrafficStatistics::Destination &destination)
{
    // An IPv6 host gets brackets so that its port stays readable: host ::1 with port 5000 prints
    // as [::1]:5000.
    const QString host = destination.host.contains(u':') ? u'[' + destination.host + u']' : destination.host;
    return QStringLiteral("%1 %2:%3").arg(destination.method, host).arg(destination.port);
}

/// Walks the traffic log newest first (by timestamp) in batches of a bounded size until
/// `visit` returns false.
void walkTraffic(ViewContext &context, const std::function<bool(const PacketEntity &)> &visit)
{
    constexpr qint64 batchSize = 1000;
    // Empty for the first page; afterwards the sort key of the last record visited, from which the
    // next page continues.
    std::optional<PacketEntity::SortKey> after;
    for (;;) {
        const QList<PacketEntityRef> batch = context.readPage(PacketQuery::Traffic, after, batchSize);
        for (const PacketEntityRef &record : batch) {
            if (!visit(*record))
                return;
        }
        // A short page is the end of the log. With exactly 2000 records the third read comes back
        // empty and ends the walk here, so last() below is not called on an empty list.
        if (batch.size() < batchSize)
            return;
        after = batch.last()->storedSortKey();
    }
}

// Replies are stamped after their sends: the walk starts this much past --until, so the
// answer to a send made just before it is still found.
constexpr qint64 kReplySlackMs = 60'000;

} // namespace

int statsCommand(AppContext &app, const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("stats"),
                         QStringLiteral("Prints, per destination, the sends of a stretch of the traffic log: how "
                                        "many were answered and lost, and the round trip's minimum, median, 95th "
                                        "percentile and maximum."),
                         QStringLiteral("--since TIME [--until TIME] [--to HOST[:PORT]] [--json]"));
    parser.addOption({QStringLiteral("since"),
                      QStringLiteral("Sends from this time on: 2026-12-19T14:30 (local time unless a zone is "
                                     "given), 2026-12-19, or a span back from now: 90s, 15m, 2h, 1d."),
                      QStringLiteral("TIME")});
    parser.addOption({QStringLiteral("until"), QStringLiteral("Sends up to this time (default: now), as --since."),
                      QStringLiteral("TIME")});
    parser.addOption({QStringLiteral("to"), QStringLiteral("Only the sends to this host, and port if given."),
                      QStringLiteral("HOST[:PORT]")});
    parser.addOption(jsonOption());
    parser.addExample(QStringLiteral("%1 stats --since 15m --to 10.0.0.7").arg(programName()),
                      QStringLiteral("Sends, losses and round trips to 10.0.0.7 over the last 15 minutes."));
    if (auto done = parser.parse(arguments, false))
        return *done;

    // Taken once, so both options count back from the same instant: --since 2h --until 1h covers
    // exactly one hour.
    const QDateTime now = QDateTime::currentDateTime();
    QDateTime since;
    QDateTime until;
    std::optional<std::pair<QString, std::optional<qint64>>> destination;
    try {
        if (!parser.isSet(QStringLiteral("since")))
            throw UsageError{QStringLiteral("Give --since: the start of the stretch of the log (15m, 2026-12-19T14:30).")};
        since = parseMoment(parser.value(QStringLiteral("since")), QStringLiteral("since"), now);
        if (parser.isSet(QStringLiteral("until")))
            until = parseMoment(parser.value(QStringLiteral("until")), QStringLiteral("until"), now);
        // Without --until the value stays invalid and the check is skipped. Equal times are
        // allowed.
        if (until.isValid() && until < since)
            throw UsageError{QStringLiteral("--until is before --since.")};
        if (parser.isSet(QStringLiteral("to")))
            destination = parseDestinationFilter(parser.value(QStringLiteral("to")));
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }

    TrafficStatistics statistics(since, until);
    if (destination)
        statistics.setDestinationFilter(destination->first, destination->second);
    ViewContext &context = viewContext(app, StoreAccess::ReadOnlyWhenNeeded);
    // With --until 14:30:00 the walk takes records in from 14:31:00 downwards. Without it this
    // stays invalid and no record is skipped as too new.
    const QDateTime walkFrom = until.isValid() ? until.addMSecs(kReplySlackMs) : QDateTime();
    // Newest first: the walk stops at the first record older than --since.
    walkTraffic(context, [&](const PacketEntity &record) {
        // A record without a timestamp passes both comparisons: it goes to the statistics and does
        // not end the walk.
        const QDateTime stamp = record.timestamp().value_or(QDateTime());
        if (walkFrom.isValid() && stamp > walkFrom)
            return true;
        if (stamp.isValid() && stamp < since)
            return false;
        statistics.add(record);
        return true;
    });

    const QList<TrafficStatistics::Destination> destinations = statistics.destinations();
    // Handled before the check for an empty result, so a script gets a JSON object even without
    // sends, with an empty "destinations" list.
    if (parser.isSet(QStringLiteral("json"))) {
        QJsonArray list;
        for (const TrafficStatistics::Destination &entry : destinations) {
            QJsonObject object = entry.summary.toJson();
            object.insert(QStringLiteral("method"), entry.method);
            object.insert(QStringLiteral("host"), entry.host);
            object.insert(QStringLiteral("port"), entry.port);
            list.append(object);
        }
        QJsonObject object;
        object.insert(QStringLiteral("since"), since.toString(Qt::ISODateWithMs));
        // An open end is reported as the time the command started.
        object.insert(QStringLiteral("until"), (until.isValid() ? until : now).toString(Qt::ISODateWithMs));
        object.insert(QStringLiteral("destinations"), list);
        object.insert(QStringLiteral("total"), statistics.total().toJson());
        printOut(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
        return ExitStatus::Success;
    }
    if (destinations.isEmpty()) {
        printOut(QStringLiteral("No sends from %1 to %2.\n")
                     .arg(since.toString(Qt::ISODate), (until.isValid() ? until : now).toString(Qt::ISODate)));
        return ExitStatus::Success;
    }
    QString text;
    // Each line break inside a summary gains two spaces, which keeps its further lines indented
    // under the destination. Both texts go into one arg() call, so a percent sign in the first is
    // not taken for a place marker.
    for (const TrafficStatistics::Destination &entry : destinations)
        text += QStringLiteral("%1\n  %2\n").arg(destinationText(entry), QString(entry.summary.toText()).replace(u'\n', QStringLiteral("\n  ")));
    // For a single destination the total would only repeat its figures.
    if (destinations.size() > 1)
        text += QStringLiteral("All\n  %1\n").arg(statistics.total().toText().replace(u'\n', QStringLiteral("\n  ")));
    printOut(text);
    return ExitStatus::Success;
}

} // namespace Cli
