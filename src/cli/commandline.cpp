#include "cli/commandline.h"

#include "cli/recordformat.h"
#include "cli/signalwatcher.h"
#include "model/packet.h"
#include "model/packetjson.h"
#include "model/payload.h"
#include "model/trafficlines.h"
#include "network/cloudclient.h"
#include "network/packetnetwork.h"
#include "store/packetactions.h"
#include "store/packetimport.h"
#include "store/persistence.h"
#include "store/settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

namespace {

const QString programName = QStringLiteral("wirelark");

// --- output ----------------------------------------------------------------------------

/// Records go to stdout; `flush` for output that a reader waits for line by line.
void printOut(const QByteArray &bytes, bool flush = false)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    if (flush)
        std::fflush(stdout);
}

void printOut(const QString &text, bool flush = false)
{
    printOut(text.toUtf8(), flush);
}

void printErr(const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

QString versionText()
{
    return QCoreApplication::applicationName() + u' ' + QCoreApplication::applicationVersion() + u'\n';
}

// --- parsing ---------------------------------------------------------------------------

/// A bad command line: the message goes to stderr and the program exits with status 2.
struct UsageError {
    QString message;
};

/// One command's parser with the options every command has.
class CommandParser
{
public:
    CommandParser(const QString &command, const QString &description, const QString &synopsis)
        : m_command(command)
        , m_synopsis(synopsis)
    {
        m_parser.setApplicationDescription(description);
        m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        m_parser.addHelpOption();
        m_parser.addVersionOption();
    }

    QCommandLineParser &parser() { return m_parser; }

    void addOption(const QCommandLineOption &option) { m_parser.addOption(option); }

    /// Parses `arguments` (the command's own, without program and command name). Returns
    /// an exit status when the command is already done (help, version, usage error).
    std::optional<int> parse(const QStringList &arguments, bool acceptsPositionals)
    {
        if (!m_parser.parse(QStringList{programName} + arguments))
            return usageError(m_parser.errorText());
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
        return std::nullopt;
    }

    int usageError(const QString &message) const
    {
        printErr(programName + u' ' + m_command + QStringLiteral(": ") + message);
        printErr(QStringLiteral("Try '%1 %2 --help' for more information.").arg(programName, m_command));
        return ExitStatus::Usage;
    }

    QString value(const QString &name) const { return m_parser.value(name); }
    bool isSet(const QString &name) const { return m_parser.isSet(name); }
    QStringList positionalArguments() const { return m_parser.positionalArguments(); }

private:
    QString helpText() const
    {
        // The parser names the executable path; the usage line names the command instead.
        QString text = m_parser.helpText();
        const qsizetype end = text.indexOf(u'\n');
        return QStringLiteral("Usage: %1 %2 %3").arg(programName, m_command, m_synopsis) + text.mid(end);
    }

    QCommandLineParser m_parser;
    QString m_command;
    QString m_synopsis;
};

/// A port number for a server: 0 (the system chooses) to 65535.
QString parseListenerPort(const QString &text, const QString &option)
{
    const std::optional<qint64> value = parsePortNumber(text);
    if (!value || *value < 0 || *value > 65535)
        throw UsageError{QStringLiteral("--%1 takes a port number from 0 to 65535, not '%2'.").arg(option, text)};
    return QString::number(*value);
}

/// A number of seconds, at least 0 (or above 0 when `positive`), as milliseconds.
qint64 parseSeconds(const QString &text, const QString &option, bool positive)
{
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // The upper bound only keeps the millisecond count finite; it is about 300 years.
    if (!ok || !std::isfinite(seconds) || seconds < 0 || (positive && seconds == 0) || seconds > 1e10)
        throw UsageError{QStringLiteral("--%1 takes a number of seconds%2, not '%3'.")
                             .arg(option, positive ? QStringLiteral(" above 0") : QString(), text)};
    return qint64(std::llround(seconds * 1000));
}

/// A render mode given on the command line; the default is the one the traffic screen uses.
QString renderModeOption(const CommandParser &parser)
{
    if (!parser.isSet(QStringLiteral("mode")))
        return Settings::shared().renderMode();
    const QString mode = parser.value(QStringLiteral("mode"));
    if (!isRenderMode(mode))
        throw UsageError{QStringLiteral("--mode takes ascii, hex or raw, not '%1'.").arg(mode)};
    return mode;
}

const QCommandLineOption modeOption(QStringLiteral("mode"),
                                    QStringLiteral("Payload as ascii, hex or raw (default: the traffic screen's mode)."),
                                    QStringLiteral("ascii|hex|raw"));
const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("One JSON object per line."));

// --- the store -------------------------------------------------------------------------

ViewContext &viewContext()
{
    return PersistenceController::shared().container().viewContext();
}

/// Waits for a deadline without holding the event loop, however far away it is.
void runUntil(QEventLoop &loop, const QDeadlineTimer &deadline)
{
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (deadline.hasExpired())
            loop.quit();
        else
            timer.start(int(std::min<qint64>(deadline.remainingTime(), 3'600'000)));
    });
    if (!deadline.isForever())
        timer.start(int(std::min<qint64>(deadline.remainingTime(), 3'600'000)));
    loop.exec();
}

/// Handles the events that are already waiting (datagrams in the socket buffer, data on
/// accepted connections) before the engine goes away, so nothing received is dropped.
void drainPendingEvents()
{
    QDeadlineTimer deadline(200);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

/// The stored packets of each name in turn (a name given twice gives its packets twice), or
/// nothing, with a line on stderr for every name no packet has.
std::optional<QList<PacketEntityRef>> storedPacketsByName(ViewContext &context, const QStringList &names)
{
    QList<PacketEntityRef> records;
    QStringList missing;
    for (const QString &name : names) {
        const QList<PacketEntityRef> named = storedPacketsNamed(context, name);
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

// --- serve -----------------------------------------------------------------------------

int serveCommand(const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("serve"),
                         QStringLiteral("Runs the UDP and TCP servers without a window and records their traffic "
                                        "until SIGINT or SIGTERM."),
                         QStringLiteral("[options]"));
    parser.addOption({QStringLiteral("udp-port"), QStringLiteral("UDP server port for this run (0: any free port)."),
                      QStringLiteral("PORT")});
    parser.addOption({QStringLiteral("tcp-port"), QStringLiteral("TCP server port for this run (0: any free port)."),
                      QStringLiteral("PORT")});
    parser.addOption({QStringLiteral("no-udp"), QStringLiteral("No UDP server for this run.")});
    parser.addOption({QStringLiteral("no-tcp"), QStringLiteral("No TCP server for this run.")});
    parser.addOption({QStringLiteral("for"), QStringLiteral("Stop after this many seconds."), QStringLiteral("SECONDS")});
    if (auto done = parser.parse(arguments, false))
        return *done;

    ListenerOverrides overrides;
    std::optional<qint64> runFor;
    try {
        if (parser.isSet(QStringLiteral("udp-port")))
            overrides.udpPort = parseListenerPort(parser.value(QStringLiteral("udp-port")), QStringLiteral("udp-port"));
        if (parser.isSet(QStringLiteral("tcp-port")))
            overrides.tcpPort = parseListenerPort(parser.value(QStringLiteral("tcp-port")), QStringLiteral("tcp-port"));
        if (parser.isSet(QStringLiteral("for")))
            runFor = parseSeconds(parser.value(QStringLiteral("for")), QStringLiteral("for"), true);
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }
    if (parser.isSet(QStringLiteral("no-udp")))
        overrides.udpOn = false;
    if (parser.isSet(QStringLiteral("no-tcp")))
        overrides.tcpOn = false;

    SignalWatcher stopSignals;
    if (!stopSignals.isActive()) {
        printErr(QStringLiteral("Could not watch for SIGINT and SIGTERM."));
        return ExitStatus::Failure;
    }
    ViewContext &context = viewContext();
    Settings &settings = Settings::shared();
    // The engine starts its servers as it is made; the context is attached before the
    // event loop runs, so no event reaches it without a store.
    auto network = std::make_unique<PacketNetwork>(settings, overrides);
    network->setViewContext(&context);

    const bool udpOn = overrides.udpOn.value_or(settings.udpOn());
    const bool tcpOn = overrides.tcpOn.value_or(settings.tcpOn());
    QStringList failed;
    if (udpOn && network->udpServerPort() == 0)
        failed << QStringLiteral("UDP");
    if (tcpOn && network->tcpServerPort() == 0)
        failed << QStringLiteral("TCP");
    if (!failed.isEmpty()) {
        printErr(QStringLiteral("The %1 server could not start.").arg(failed.join(QStringLiteral(" and "))));
        return ExitStatus::Failure;
    }
    if (!udpOn && !tcpOn)
        printErr(QStringLiteral("Both servers are off; nothing will be received."));

    QEventLoop loop;
    QObject::connect(&stopSignals, &SignalWatcher::stopRequested, &loop, &QEventLoop::quit);
    runUntil(loop, runFor ? QDeadlineTimer(*runFor) : QDeadlineTimer(QDeadlineTimer::Forever));

    drainPendingEvents();
    network.reset();
    return ExitStatus::Success;
}

// --- send ------------------------------------------------------------------------------

/// HOST:PORT with a bracketed IPv6 host. The port text is handed on unparsed.
std::pair<QString, QString> splitDestination(const QString &text)
{
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon < 0)
        throw UsageError{QStringLiteral("--to takes HOST:PORT, not '%1'.").arg(text)};
    QString host = text.left(colon);
    const QString port = text.mid(colon + 1);
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        host = host.mid(1, host.size() - 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
            throw UsageError{QStringLiteral("'%1' in brackets is not an IPv6 address.").arg(host)};
    } else if (host.contains(u':')) {
        throw UsageError{QStringLiteral("An IPv6 address goes in brackets: --to [%1]:%2.").arg(host, port)};
    }
    if (host.isEmpty())
        throw UsageError{QStringLiteral("--to needs a host before the port: '%1'.").arg(text)};
    return {host, port};
}

/// HEX text as a script types it: pieces of hexadecimal digits, optionally "0x"-prefixed,
/// separated by spaces. Anything else is a typo that would be skipped silently on the wire.
bool isHexText(const QString &text)
{
    static const QRegularExpression piece(QStringLiteral("^(0[xX])?[0-9a-fA-F]+$"));
    const QStringList pieces = text.split(u' ', Qt::SkipEmptyParts);
    return std::all_of(pieces.begin(), pieces.end(), [](const QString &p) { return piece.match(p).hasMatch(); });
}

/// How many sent records a packet gives when all goes well: one per method it names.
int expectedSends(const Packet &packet)
{
    return methodWords(packet.tcporudp).sendCount();
}

bool isUdp(const Packet &packet)
{
    return methodWords(packet.tcporudp).sendsDatagram();
}

int sendCommand(const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("send"),
                         QStringLiteral("Sends the stored packets with the given names, or one packet made from "
                                        "--to, --method and --ascii or --hex, and prints the traffic records it writes."),
                         QStringLiteral("[options] NAME... | --to HOST:PORT --method tcp|udp|ssl (--ascii TEXT | --hex TEXT)"));
    parser.parser().addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("Name of stored packets to send."),
                                          QStringLiteral("[NAME...]"));
    parser.addOption({QStringLiteral("to"), QStringLiteral("Destination: name, IPv4 address or [IPv6 address], and port."),
                      QStringLiteral("HOST:PORT")});
    parser.addOption({QStringLiteral("method"), QStringLiteral("tcp, udp or ssl."), QStringLiteral("METHOD")});
    parser.addOption({QStringLiteral("ascii"), QStringLiteral("Payload as ASCII text with escapes (\\n, \\t, \\r, \\\\, \\41)."),
                      QStringLiteral("TEXT")});
    parser.addOption({QStringLiteral("hex"), QStringLiteral("Payload as HEX text (\"48 69 0a\")."), QStringLiteral("TEXT")});
    parser.addOption({QStringLiteral("wait"), QStringLiteral("Seconds to wait for UDP replies (default 1)."),
                      QStringLiteral("SECONDS")});
    parser.addOption(modeOption);
    parser.addOption(jsonOption);
    if (auto done = parser.parse(arguments, true))
        return *done;

    const QStringList names = parser.positionalArguments();
    const bool adHoc = parser.isSet(QStringLiteral("to"));
    QList<Packet> packets;
    qint64 waitMs = 1000;
    QString renderMode;
    try {
        renderMode = renderModeOption(parser);
        if (parser.isSet(QStringLiteral("wait")))
            waitMs = parseSeconds(parser.value(QStringLiteral("wait")), QStringLiteral("wait"), false);
        if (adHoc) {
            if (!names.isEmpty())
                throw UsageError{QStringLiteral("Give either packet names or --to, not both.")};
            if (!parser.isSet(QStringLiteral("method")))
                throw UsageError{QStringLiteral("--to needs --method tcp, udp or ssl.")};
            const QString method = parser.value(QStringLiteral("method")).toLower();
            if (method != u"tcp" && method != u"udp" && method != u"ssl")
                throw UsageError{QStringLiteral("--method takes tcp, udp or ssl, not '%1'.")
                                     .arg(parser.value(QStringLiteral("method")))};
            const bool ascii = parser.isSet(QStringLiteral("ascii"));
            if (ascii == parser.isSet(QStringLiteral("hex")))
                throw UsageError{QStringLiteral("--to needs exactly one of --ascii and --hex.")};
            const auto [host, port] = splitDestination(parser.value(QStringLiteral("to")));

            Packet packet;
            packet.toip = host;
            // A number out of range or no number at all is a port the engine refuses and
            // records as out of range.
            packet.port = portFromText(port);
            packet.tcporudp = method.toUpper();
            if (ascii) {
                const QString text = parser.value(QStringLiteral("ascii"));
                // asciiToHex gives nothing at all for non-ASCII text; sending that empty
                // payload would hide the mistake.
                packet.hexstring = asciiToHex(text);
                if (packet.hexstring.isEmpty() && !text.isEmpty())
                    throw UsageError{QStringLiteral("--ascii takes ASCII text; give other bytes with --hex.")};
                packet.asciistring = text;
            } else {
                const QString text = parser.value(QStringLiteral("hex"));
                if (!isHexText(text))
                    throw UsageError{QStringLiteral("--hex takes hexadecimal bytes separated by spaces, not '%1'.").arg(text)};
                // Kept in canonical form, so the record shows the bytes that went out.
                packet.hexstring = bytesToHex(hexToData(text));
                packet.asciistring = hexToAscii(packet.hexstring);
            }
            packets << packet;
        } else {
            for (const char *option : {"method", "ascii", "hex"}) {
                if (parser.isSet(QString::fromLatin1(option)))
                    throw UsageError{QStringLiteral("--%1 goes with --to.").arg(QString::fromLatin1(option))};
            }
            if (names.isEmpty())
                throw UsageError{QStringLiteral("Name the stored packets to send, or give --to.")};
        }
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }

    ViewContext &context = viewContext();
    if (!adHoc) {
        // Nothing is sent when a name is wrong, so a typo never sends half a sequence.
        const auto named = storedPacketsByName(context, names);
        if (!named)
            return ExitStatus::Failure;
        for (const PacketEntityRef &record : *named)
            packets << fromEntity(*record);
    }

    const bool json = parser.isSet(QStringLiteral("json"));
    int failures = 0;
    int sent = 0;
    QObject::connect(&context, &ViewContext::saved, &context, [&](const SaveChanges &changes) {
        for (const PacketEntityRef &record : changes.inserted) {
            if (record->traffic() <= 0)
                continue;
            printOut(json ? formatRecordJson(*record) : (formatTrafficPlain(*record, renderMode) + u'\n').toUtf8(),
                     true);
            if (record->fromip() != QStringLiteral("You"))
                continue;
            if (!record->errorstring().value_or(QString()).isEmpty())
                ++failures;
            else
                ++sent;
        }
    });

    // An engine of this process alone: its UDP socket takes a free port, so a window or a
    // serve may keep the server ports, and replies come back to this socket.
    ListenerOverrides overrides;
    overrides.udpPort = QStringLiteral("0");
    overrides.udpOn = true;
    overrides.tcpOn = false;
    PacketNetwork network(Settings::shared(), overrides);

    int expected = 0;
    bool anyUdp = false;
    QStringList unsendable;
    for (const Packet &packet : packets) {
        const int sends = expectedSends(packet);
        if (sends == 0 && packet.port >= 1 && packet.port <= 65535)
            unsendable << packet.name;
        expected += sends;
        anyUdp = anyUdp || isUdp(packet);
        sendPacket(network, context, packet);
    }

    QEventLoop loop;
    const QDeadlineTimer udpDeadline(anyUdp ? waitMs : 0);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // A settled exchange (answered, closed or failed) is retired at once rather than on
        // the engine's seventh tick, so a script does not wait seconds for nothing.
        if (!network.hasOpenExchanges())
            network.retireSettledConnections();
        if (network.connectionMap().empty() && udpDeadline.hasExpired())
            loop.quit();
    });
    poll.start(20);
    loop.exec();

    std::fflush(stdout);
    for (const QString &name : unsendable)
        printErr(QStringLiteral("Nothing sent for \"%1\": its method is not TCP, UDP or SSL.").arg(name));
    if (failures == 0 && sent < expected)
        printErr(QStringLiteral("%1 of %2 sends did not go out.").arg(expected - sent).arg(expected));
    return failures == 0 && sent >= expected && unsendable.isEmpty() ? ExitStatus::Success : ExitStatus::Failure;
}

// --- log -------------------------------------------------------------------------------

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

int logCommand(const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("log"), QStringLiteral("Prints the traffic log, newest first."),
                         QStringLiteral("[options]"));
    parser.addOption(modeOption);
    parser.addOption(jsonOption);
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

// --- packets ---------------------------------------------------------------------------

int packetsCommand(const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("packets"),
                         QStringLiteral("Prints the stored packets in the packet list's order: name, method, "
                                        "destination and ASCII payload, separated by tabs."),
                         QStringLiteral("[options] | --delete NAME..."));
    parser.addOption(jsonOption);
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
    for (const PacketEntityRef &record : viewContext().fetch(PacketQuery::StoredPackets))
        printOut(json ? formatRecordJson(*record) : formatPacketPlain(*record).toUtf8());
    std::fflush(stdout);
    return ExitStatus::Success;
}

// --- import ----------------------------------------------------------------------------

bool isUrl(const QString &text)
{
    return text.startsWith(u"https://", Qt::CaseInsensitive) || text.startsWith(u"http://", Qt::CaseInsensitive);
}

int importCommand(const QStringList &arguments)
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
    if (auto done = parser.parse(arguments, true))
        return *done;

    const QStringList sources = parser.positionalArguments();
    const bool samples = parser.isSet(QStringLiteral("samples"));
    if (samples == (sources.size() == 1) || sources.size() > 1)
        return parser.usageError(QStringLiteral("Give one FILE or URL, or --samples."));
    if (parser.isSet(QStringLiteral("set")) && (samples || !isUrl(sources.first())))
        return parser.usageError(QStringLiteral("--set goes with a URL."));

    ViewContext &context = viewContext();
    if (samples) {
        const qint64 before = context.count(PacketQuery::StoredPackets);
        importSamples(context);
        printOut(QStringLiteral("Imported %1 sample packets.\n").arg(context.count(PacketQuery::StoredPackets) - before),
                 true);
        return ExitStatus::Success;
    }

    const QString source = sources.first();
    if (!isUrl(source)) {
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly)) {
            printErr(QStringLiteral("Error: %1: %2").arg(source, file.errorString()));
            return ExitStatus::Failure;
        }
        const Decoded<PacketJSON> decoded = decodePacketArray(file.readAll());
        if (!decoded.ok()) {
            printErr(QStringLiteral("Error: %1: %2").arg(source, decoded.error));
            return ExitStatus::Failure;
        }
        importPackets(context, decoded.values);
        printOut(QStringLiteral("Imported %1 packets.\n").arg(decoded.values.size()), true);
        return ExitStatus::Success;
    }

    QString fetchError;
    QList<PacketJSONSet> sets;
    fetchPacketSets(source, QString(), QString(), [&](const QString &error, const QList<PacketJSONSet> &found) {
        fetchError = error;
        sets = found;
    });
    if (!fetchError.isEmpty()) {
        printErr(fetchError);
        return ExitStatus::Failure;
    }
    if (!parser.isSet(QStringLiteral("set"))) {
        for (const PacketJSONSet &set : sets)
            printOut(set.name + u'\t' + set.count + u'\t' + set.description + u'\n');
        std::fflush(stdout);
        return ExitStatus::Success;
    }
    const QString wanted = parser.value(QStringLiteral("set"));
    const auto set = std::find_if(sets.cbegin(), sets.cend(), [&](const PacketJSONSet &s) { return s.name == wanted; });
    if (set == sets.cend()) {
        printErr(QStringLiteral("Error: no packet set named \"%1\" at that URL.").arg(wanted));
        return ExitStatus::Failure;
    }
    const QString error = importSet(context, *set);
    if (!error.isEmpty()) {
        printErr(error);
        return ExitStatus::Failure;
    }
    printOut(QStringLiteral("Imported the set \"%1\".\n").arg(set->name), true);
    return ExitStatus::Success;
}

// --- clear -----------------------------------------------------------------------------

int clearCommand(const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("clear"),
                         QStringLiteral("Deletes the whole traffic log in one save; stored packets stay."),
                         QStringLiteral("[options]"));
    if (auto done = parser.parse(arguments, false))
        return *done;
    const qint64 removed = clearTraffic(viewContext());
    printOut(QStringLiteral("Deleted %1 traffic records.\n").arg(removed), true);
    return ExitStatus::Success;
}

// --- dispatch --------------------------------------------------------------------------

using Command = int (*)(const QStringList &);

struct CommandEntry {
    const char *name;
    Command run;
    const char *summary;
};

constexpr CommandEntry commands[] = {
    {"serve", serveCommand, "Run the UDP and TCP servers without a window."},
    {"send", sendCommand, "Send stored packets by name, or one packet given on the command line."},
    {"log", logCommand, "Print the traffic log, newest first."},
    {"packets", packetsCommand, "Print the stored packets."},
    {"import", importCommand, "Import packets from a file, the starter set or a set URL."},
    {"clear", clearCommand, "Delete the whole traffic log."},
};

QString programHelp()
{
    QString text = QStringLiteral("Usage: %1 [<command> [options]]\n"
                                  "Without a command, %1 opens the window.\n\nCommands:\n")
                       .arg(programName);
    for (const auto &[name, summary] : commandSummaries())
        text += QStringLiteral("  %1%2\n").arg(name.leftJustified(10), summary);
    text += QStringLiteral("\nOptions:\n  -h, --help     Displays help.\n  -v, --version  Displays version "
                           "information.\n\nRun '%1 <command> --help' for a command's options.\n")
                .arg(programName);
    return text;
}

} // namespace

QList<std::pair<QString, QString>> commandSummaries()
{
    QList<std::pair<QString, QString>> list;
    for (const CommandEntry &entry : commands)
        list.append({QString::fromLatin1(entry.name), QString::fromLatin1(entry.summary)});
    return list;
}

bool wantsCommandLine(int argc, char **argv)
{
    if (argc < 2)
        return false;
    // Qt's own options for the window (-platform offscreen, -reverse ...) open the window;
    // anything else is ours, so a mistyped option is reported without needing a display.
    static const QSet<QByteArray> windowOptions{
        "platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger", "qwindowgeometry",
        "qwindowtitle", "qwindowicon", "reverse", "session", "display", "geometry", "title", "name",
        "style", "stylesheet", "nograb", "dograb", "sync", "widgetcount"};
    QByteArray first(argv[1]);
    if (!first.startsWith('-'))
        return true;
    first = first.mid(first.startsWith("--") ? 2 : 1);
    const qsizetype equals = first.indexOf('=');
    return !windowOptions.contains(equals < 0 ? first : first.left(equals));
}

int runCommandLine(const QStringList &arguments)
{
    if (arguments.size() < 2) {
        printErr(programHelp());
        return ExitStatus::Usage;
    }
    const QString first = arguments.at(1);
    if (first == u"-h" || first == u"--help" || first == u"-?" || first == u"--help-all") {
        printOut(programHelp(), true);
        return ExitStatus::Success;
    }
    if (first == u"-v" || first == u"--version") {
        if (arguments.size() > 2) {
            printErr(QStringLiteral("%1: unexpected argument '%2'.").arg(programName, arguments.at(2)));
            return ExitStatus::Usage;
        }
        printOut(versionText(), true);
        return ExitStatus::Success;
    }
    for (const CommandEntry &entry : commands) {
        if (first == QLatin1String(entry.name))
            return entry.run(arguments.mid(2));
    }
    if (first.startsWith(u'-')) {
        printErr(QStringLiteral("%1: unknown option '%2'.").arg(programName, first));
        printErr(QStringLiteral("Try '%1 --help' for more information.").arg(programName));
        return ExitStatus::Usage;
    }
    printErr(QStringLiteral("%1: unknown command '%2'.").arg(programName, first));
    printErr(QStringLiteral("Try '%1 --help' for the list of commands.").arg(programName));
    return ExitStatus::Usage;
}
