/*
 * Gives the commands their common ground: output, option parsing, checks of option values and
 * walks over the stored records. A command builds a CommandParser, adds its options and calls
 * parse(), which either hands back an exit status to return at once or lets the command go on. The
 * value checks throw UsageError with a finished message, which the command catches and passes to
 * usageError(). The record lookups instead print their own diagnostics and return an empty result.
 * The two record walks read in batches and continue from the last sort key, so a long log is not
 * held in memory as a whole.
 */
#include "commandsupport.h"

#include "commandline.h"

#include "context/appcontext.h"
#include "packet/delivery.h"
#include "packet/packet.h"
#include "packet/trafficlines.h"
#include "store/packetactions.h"
#include "store/persistence.h"
#include "settings/settings.h"

#include "engine/trafficrecorder.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <cmath>
#include <cstdio>

namespace Cli {

QString programName()
{
    return QStringLiteral("wirelark");
}

void printOut(const QByteArray &bytes, bool flush)
{
    // Written by length and not as a C string, so zero bytes in the output do not cut it short.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    if (flush)
        std::fflush(stdout);
}

void printOut(const QString &text, bool flush)
{
    printOut(text.toUtf8(), flush);
}

void printErr(const QString &text)
{
    // The line end is added here, so callers pass their message without one.
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

QString versionText()
{
    return QCoreApplication::applicationName() + u' ' + QCoreApplication::applicationVersion() + u'\n';
}

void setEngineLogVerbose(bool verbose)
{
    // QT_LOGGING_RULES from the environment still comes last and wins, for debugging.
    QLoggingCategory::setFilterRules(verbose ? QStringLiteral("wirelark.network.info=true\nwirelark.network.debug=true")
                                             : QStringLiteral("wirelark.network.info=false\nwirelark.network.debug=false"));
}

// Asks the category itself, so rules from the environment count too; the answer can differ from
// what setEngineLogVerbose() was last given.
bool engineLogVerbose()
{
    return lcNetwork().isInfoEnabled();
}

CommandParser::CommandParser(const QString &command, const QString &description, const QString &synopsis)
    : m_command(command)
    , m_synopsis(synopsis)
{
    m_parser.setApplicationDescription(description);
    // Makes "-junit" mean "--junit" instead of a row of one-letter options.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.addHelpOption();
    // -v is --verbose inside a command (as for most network tools); the program's own
    // "wirelark -v" still prints the version, and --version does so everywhere.
    m_parser.addOption({QStringLiteral("version"), QStringLiteral("Displays version information.")});
    m_parser.addOption({{QStringLiteral("v"), QStringLiteral("verbose")},
                        QStringLiteral("Print the engine's log lines (servers started, connections, every datagram) on "
                                       "stderr.")});
}

void CommandParser::addExample(const QString &commandLine, const QString &what)
{
    m_examples.append({commandLine, what});
}

std::optional<int> CommandParser::parse(const QStringList &arguments, bool acceptsPositionals)
{
    // The parser takes the first entry for the program's name, which the arguments no longer hold,
    // so it is put back in front. parse() is used rather than process(), which would end the
    // program itself on an error or a help request.
    if (!m_parser.parse(QStringList{programName()} + arguments))
        return usageError(m_parser.errorText());
    // Help and version come before the check of positional arguments, so "clear extra --help"
    // still shows the help. An unknown option has already been refused above.
    if (m_parser.isSet(QStringLiteral("help"))) {
        printOut(helpText(), true);
        return ExitStatus::Success;
    }
    if (m_parser.isSet(QStringLiteral("version"))) {
        printOut(versionText(), true);
        return ExitStatus::Success;
    }
    if (!acceptsPositionals && !m_parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("Unexpected argument '%1'.").arg(m_parser.positionalArguments().first()));
    // Reached only by a command that will really run; without --verbose this switches the engine's
    // lines off again.
    setEngineLogVerbose(m_parser.isSet(QStringLiteral("verbose")));
    return std::nullopt;
}

// Returns the status after printing, so a caller can report and leave in one statement.
int CommandParser::usageError(const QString &message) const
{
    printErr(programName() + u' ' + m_command + QStringLiteral(": ") + message);
    printErr(QStringLiteral("Try '%1 %2 --help' for more information.").arg(programName(), m_command));
    return ExitStatus::Usage;
}

QString CommandParser::helpText() const
{
    // The parser names the executable path; the usage line names the command instead.
    QString text = m_parser.helpText();
    // Only the first line is replaced; the description and the options after it stay as the parser
    // wrote them.
    const qsizetype end = text.indexOf(u'\n');
    text = QStringLiteral("Usage: %1 %2 %3").arg(programName(), m_command, m_synopsis) + text.mid(end);
    if (!m_examples.isEmpty()) {
        if (!text.endsWith(u'\n'))
            text += u'\n';
        text += m_examples.size() == 1 ? QStringLiteral("\nExample:\n") : QStringLiteral("\nExamples:\n");
        for (const auto &[commandLine, what] : m_examples)
            text += QStringLiteral("  %1\n      %2\n").arg(commandLine, what);
    }
    return text;
}

int parseMulticastTtl(const QString &text)
{
    // parsePortNumber() serves only to read the number here; the range is checked on the next
    // line.
    const std::optional<qint64> value = parsePortNumber(text);
    if (!value || *value < 1 || *value > kMaxMulticastTtl)
        throw UsageError{QStringLiteral("--ttl takes a number from 1 to %1, not '%2'.").arg(kMaxMulticastTtl).arg(text)};
    return int(*value);
}

// Port 0 is allowed for a listener, where it by convention lets the system choose a free port. The
// result is written back from the parsed number, so it is plain decimal text.
QString parseListenerPort(const QString &text, const QString &option)
{
    const std::optional<qint64> value = parsePortNumber(text);
    if (!value || *value < 0 || *value > 65535)
        throw UsageError{QStringLiteral("--%1 takes a port number from 0 to 65535, not '%2'.").arg(option, text)};
    return QString::number(*value);
}

// Port 0 is refused because it cannot be a destination. The caller's `what` is printed as given,
// without the dashes that parseListenerPort() puts before its option.
quint16 parseDestinationPort(const QString &text, const QString &what)
{
    const std::optional<qint64> value = parsePortNumber(text);
    if (!value || *value < 1 || *value > 65535)
        throw UsageError{QStringLiteral("%1 takes a port number from 1 to 65535, not '%2'.").arg(what, text)};
    return quint16(*value);
}

qint64 parseSeconds(const QString &text, const QString &option, bool positive)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // The upper bound only keeps the millisecond count finite; it is about 300 years.
    if (!ok || !std::isfinite(seconds) || seconds < 0 || (positive && seconds == 0) || seconds > 1e10)
        throw UsageError{QStringLiteral("--%1 takes a number of seconds%2, not '%3'.")
                             .arg(option, positive ? QStringLiteral(" above 0") : QString(), text)};
    // Rounded to whole milliseconds: "0.25" gives 250. The largest input, 1e10 seconds, gives
    // 1e13, well within 64 bits.
    return qint64(std::llround(seconds * 1000));
}

// Empty only when --mode is absent and the saved setting holds no known mode; an unknown mode on
// the command line throws instead.
std::optional<RenderMode> renderModeOption(const CommandParser &parser, const Settings &settings)
{
    if (!parser.isSet(QStringLiteral("mode")))
        return renderModeFromRawValue(settings.renderMode());
    const QString text = parser.value(QStringLiteral("mode"));
    const std::optional<RenderMode> mode = renderModeFromRawValue(text);
    if (!mode)
        throw UsageError{QStringLiteral("--mode takes %1, %2 or %3, not '%4'.")
                             .arg(rawValue(RenderMode::Ascii), rawValue(RenderMode::Hex), rawValue(RenderMode::Raw), text)};
    return mode;
}

// The words come from rawValue(), as in renderModeOption(), so the help and the error message name
// the same modes.
QCommandLineOption modeOption()
{
    const QString ascii = rawValue(RenderMode::Ascii);
    const QString hex = rawValue(RenderMode::Hex);
    const QString raw = rawValue(RenderMode::Raw);
    return {QStringLiteral("mode"),
            QStringLiteral("Payload as %1, %2 or %3 (default: the traffic screen's mode).").arg(ascii, hex, raw),
            QStringLiteral("%1|%2|%3").arg(ascii, hex, raw)};
}

QCommandLineOption jsonOption()
{
    return {QStringLiteral("json"), QStringLiteral("One JSON object per line.")};
}

// Brings the spellings of an id to bare lower-case hex digits: "{3F2504E0-4F89}" becomes
// "3f2504e04f89". Braces are taken off only as a pair, and dashes may stand anywhere, so the 8 to
// 32 characters are counted without them.
QString parseRecordId(const QString &text, const QString &option)
{
    QString digits = text.trimmed();
    if (digits.startsWith(u'{') && digits.endsWith(u'}'))
        digits = digits.mid(1, digits.size() - 2);
    digits.remove(u'-');
    digits = digits.toLower();
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{8,32}$"));
    if (!hex.match(digits).hasMatch())
        throw UsageError{QStringLiteral("--%1 takes a record's id as 'log' prints it, or at least its first 8 "
                                        "characters, not '%2'.")
                             .arg(option, text)};
    return digits;
}

// Returns the one traffic record whose id starts with `digits`, or null after printing why there
// is none, so the caller needs no message of its own. `given` is the user's own spelling and is
// used only in messages.
PacketEntityRef trafficRecordById(ViewContext &context, const QString &digits, const QString &given,
                                  const QString &storedPacketHint)
{
    // A few more than one, so an ambiguous start can be shown with the records it fits.
    constexpr qint64 shown = 5;
    // Asks for 6 records to show 5: a sixth proves that there are more, without counting them all.
    const QList<PacketEntityRef> found = context.fetchByIdPrefix(digits, shown + 1);
    if (found.isEmpty()) {
        // 32 digits are a whole id, so the message does not speak of a start.
        printErr(digits.size() == 32 ? QStringLiteral("No record has the id '%1'.").arg(given)
                                     : QStringLiteral("No record has an id that starts with '%1'.").arg(given));
        return nullptr;
    }
    if (found.size() > 1) {
        printErr(QStringLiteral("'%1' is the start of more than one id; give more of it:").arg(given));
        for (const PacketEntityRef &record : found.first(std::min<qsizetype>(found.size(), shown))) {
            const QString id = record->id() ? record->id()->toString(QUuid::WithoutBraces) : QString();
            printErr(QStringLiteral("  %1  %2").arg(id, record->traffic() > 0
                                                            ? directionLine(*record) + QStringLiteral(", ")
                                                                  + timeLine(*record)
                                                            : QStringLiteral("stored packet \"%1\"")
                                                                  .arg(record->name().value_or(QString()))));
        }
        if (found.size() > shown)
            printErr(QStringLiteral("  ..."));
        return nullptr;
    }
    const PacketEntityRef record = found.first();
    // The lookup finds stored packets as well as traffic, so a unique match can still be the wrong
    // kind.
    if (record->traffic() <= 0) {
        const QString name = record->name().value_or(QString());
        // The hint's own "%1" stands for the packet's name. It is filled apart and appended
        // afterwards; inside the first text, arg() would put the given id there.
        printErr(QStringLiteral("'%1' is the id of the stored packet \"%2\", not of a traffic record. ").arg(given, name)
                 + QString(storedPacketHint).replace(QStringLiteral("%1"), name));
        return nullptr;
    }
    return record;
}

ViewContext &viewContext(AppContext &app, StoreAccess access)
{
    return app.viewContext(access);
}

// Prints up to `limit` records, or all of them when it is negative. A limit of 2500 reads pages of
// 1000, 1000 and 500. Each page is flushed before the next is read, so a reader at the other end
// of a pipe gets it early.
void printRecords(ViewContext &context, PacketQuery query, qint64 limit,
                  const std::function<QByteArray(const PacketEntity &)> &format)
{
    constexpr qint64 batchSize = 1000;
    std::optional<PacketEntity::SortKey> after;
    for (qint64 printed = 0; limit < 0 || printed < limit;) {
        const qint64 wanted = limit < 0 ? batchSize : std::min(batchSize, limit - printed);
        const QList<PacketEntityRef> batch = context.readPage(query, after, wanted);
        QByteArray text;
        for (const PacketEntityRef &record : batch)
            text += format(*record);
        printOut(text, true);
        printed += batch.size();
        // A short page means the end. When the records end exactly on a full page, one more read
        // returns nothing and stops here, so last() below never meets an empty list.
        if (batch.size() < wanted)
            break;
        after = batch.last()->storedSortKey();
    }
}

// Walks traffic as printRecords() does, but with an optional filter, and hands over whole batches.
// `limit` counts the records handed over, not those the filter passed by, and a negative one means
// no limit.
void forEachTrafficRecord(ViewContext &context, const TrafficFilter &filter, qint64 limit,
                          const std::function<void(const QList<PacketEntityRef> &batch)> &onBatch)
{
    constexpr qint64 batchSize = 1000;
    std::optional<PacketEntity::SortKey> after;
    for (qint64 walked = 0; limit < 0 || walked < limit;) {
        const qint64 wanted = limit < 0 ? batchSize : std::min(batchSize, limit - walked);
        QList<PacketEntityRef> batch;
        bool atEnd = false;
        if (filter.isActive()) {
            // A search reports its own end. A page shorter than `wanted`, even an empty one, does
            // not stop the walk, which goes on from the page's last key.
            TrafficSearchPage page = context.searchTraffic(filter, after, wanted, false);
            batch = std::move(page.records);
            after = page.last;
            atEnd = page.atEnd;
        } else {
            batch = context.readPage(PacketQuery::Traffic, after, wanted);
            // A plain read has no end mark, so a short page serves as one; the key moves on only
            // when there is a last record to take it from.
            atEnd = batch.size() < wanted;
            if (!batch.isEmpty())
                after = batch.last()->storedSortKey();
        }
        // Called for an empty batch too, so the callback must not count on a first record.
        onBatch(batch);
        walked += batch.size();
        if (atEnd)
            break;
    }
}

QList<QCommandLineOption> trafficFilterOptions()
{
    return {
        {QStringLiteral("grep"),
         QStringLiteral("Only records holding TEXT in the payload (ASCII or HEX, on byte boundaries), an address or a "
                        "port; ASCII letters in any case."),
         QStringLiteral("TEXT")},
        {QStringLiteral("direction"),
         QStringLiteral("Only records sent, received or failed; may be given more than once."), QStringLiteral("DIR")},
        {QStringLiteral("method"), QStringLiteral("Only records by tcp, udp or ssl; may be given more than once."),
         QStringLiteral("METHOD")},
    };
}

// Turns the options of trafficFilterOptions() into one filter. Options that are not given leave
// their part of the filter at its default.
TrafficFilter trafficFilterOption(const CommandParser &parser)
{
    TrafficFilter filter;
    const QStringList texts = parser.values(QStringLiteral("grep"));
    // The filter holds a single text, so a second --grep is refused rather than silently replacing
    // the first.
    if (texts.size() > 1)
        throw UsageError{QStringLiteral("--grep takes one text; give it once.")};
    if (!texts.isEmpty()) {
        if (texts.first().isEmpty())
            throw UsageError{QStringLiteral("--grep takes a text to find, not an empty one.")};
        filter.text = texts.first();
    }
    for (const QString &value : parser.values(QStringLiteral("direction"))) {
        // Each name maps to a bit, and 0 means an unknown name. Repeated options are joined, so
        // "--direction sent --direction failed" keeps records of both kinds.
        const int bit = trafficDirectionFromName(value.toLower());
        if (bit == 0)
            throw UsageError{QStringLiteral("--direction takes sent, received or failed, not '%1'.").arg(value)};
        filter.directions |= bit;
    }
    for (const QString &value : parser.values(QStringLiteral("method"))) {
        const int bit = trafficMethodFromName(value.toLower());
        if (bit == 0)
            throw UsageError{QStringLiteral("--method takes tcp, udp or ssl, not '%1'.").arg(value)};
        filter.methods |= bit;
    }
    return filter;
}

// All or nothing: one unknown name makes the result empty, but only after every missing name has
// been reported, so the user can correct them in one go.
std::optional<QList<PacketEntityRef>> storedPacketsByName(ViewContext &context, const QStringList &names)
{
    QList<PacketEntityRef> records;
    QStringList missing;
    for (const QString &name : names) {
        const QList<PacketEntityRef> named = storedPacketsNamed(context, name);
        // Records follow the order of the names. A name shared by several packets adds them all,
        // and a name given twice adds its packets twice, whereas a missing name is listed once.
        records << named;
        if (named.isEmpty() && !missing.contains(name))
            missing << name;
    }
    for (const QString &name : std::as_const(missing))
        printErr(QStringLiteral("No stored packet is named \"%1\".").arg(name));
    if (!missing.isEmpty())
        return std::nullopt;
    return records;
}

} // namespace Cli
