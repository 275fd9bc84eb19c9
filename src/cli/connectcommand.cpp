/*
 * Runs one interactive stream session from the command line. The arguments become a Packet that
 * describes the destination, an engine local to this process opens a session for it, and an event
 * loop carries bytes both ways until the session finishes. Standard input goes through StdinPump,
 * which starts reading only on the session's opened signal, while received bytes go straight to
 * standard output. The end of the input and a stop signal merely ask the session to close; the
 * loop is left only through the finished signal, which also settles the exit status.
 */
#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "connectionarguments.h"
#include "context/appcontext.h"
#include "engine/packetnetwork.h"
#include "packet/hexdump.h"
#include "packet/payload.h"
#include "settings/settings.h"
#include "signalwatcher.h"

#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Cli {

namespace {

/// Hands what arrives on standard input to a session, by line (each line with its line
/// end, the rest at the end of the input) or as it is read. Reads only when the event loop
/// says there is something to read, so the session's traffic never waits for the input.
class StdinPump : public QObject
{
public:
    StdinPump(StreamSession &session, const Packet &packet, bool raw)
        : m_session(&session), m_packet(packet), m_raw(raw), m_notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        // A QSocketNotifier is enabled from its construction, so it is switched off until start().
        // Otherwise input could be read and sent before the session is open.
        m_notifier.setEnabled(false);
        connect(&m_notifier, &QSocketNotifier::activated, this, &StdinPump::readSome);
    }

    void start() { m_notifier.setEnabled(true); }

private:
    // Makes a single read per activation, because a second one could block the event loop on a
    // terminal or pipe that has nothing more. What did not fit into the buffer activates the
    // notifier again.
    void readSome()
    {
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Nothing was read and nothing is lost: the notifier stays enabled, so the next activation
        // tries again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // 0 is the end of the input, a negative value an error; both end the session the same way.
        // The notifier goes off first, since a descriptor at its end stays readable and would
        // activate it over and over.
        if (n <= 0) {
            // The end of the input (Ctrl-D) ends the session once what was read went out.
            m_notifier.setEnabled(false);
            if (n < 0)
                printErr(QStringLiteral("Standard input could not be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            // A last line without a line end is still waiting here. It is sent as it is, before
            // close(), with no line end added. In raw mode the buffer is always empty.
            if (!m_pending.isEmpty())
                send(std::exchange(m_pending, {}));
            if (m_session)
                m_session->close();
            return;
        }
        if (m_raw) {
            send(QByteArray(buffer, n));
            return;
        }
        m_pending.append(buffer, n);
        qsizetype end = 0;
        // One read may end several lines or none. With "ab" pending and "c\nd\ne" read, this sends
        // "abc\n" and "d\n" and keeps "e" for the next read.
        while ((end = m_pending.indexOf('\n')) >= 0) {
            send(m_pending.left(end + 1));
            m_pending.remove(0, end + 1);
        }
    }
    void send(const QByteArray &bytes)
    {
        if (!m_session)
            return;
        // Each send starts from a fresh copy of the destination packet, so only the hex and ASCII
        // text of these very bytes goes with them.
        Packet packet = m_packet;
        packet.hexstring = bytesToHex(bytes);
        packet.asciistring = bytesToAscii(bytes);
        m_session->send(bytes, packet);
    }

    // Not owned. It turns null when the session is destroyed, hence the checks before send() and
    // close().
    QPointer<StreamSession> m_session;
    Packet m_packet;
    bool m_raw = false;
    QSocketNotifier m_notifier;
    QByteArray m_pending;
};

} // namespace

int connectCommand(AppContext &app, const QStringList &arguments)
{
    CommandParser parser(
        QStringLiteral("connect"),
        QStringLiteral("Opens a TCP or SSL session to HOST:PORT and keeps it open: what comes on standard input "
                       "is sent (line by line, each line with its line end), what arrives is written to standard "
                       "output, and all of it is recorded in the traffic log with the session's opening and "
                       "closing. The end of the input (Ctrl-D) closes the session once everything read went out; "
                       "the peer's close ends the command with status 0, a failed connection or handshake with "
                       "status 1 and the cause on stderr."),
        QStringLiteral("[options] HOST:PORT"));
    parser.parser().addPositionalArgument(QStringLiteral("HOST:PORT"),
                                          QStringLiteral("The device: name, IPv4 address or [IPv6 address], and port."));
    parser.addOption({QStringLiteral("ssl"), QStringLiteral("Connect with TLS, trusted as the options below say.")});
    addTlsOptions(parser);
    parser.addOption({QStringLiteral("raw"),
                      QStringLiteral("Send standard input as it is read, not line by line.")});
    parser.addOption({QStringLiteral("hex"), QStringLiteral("Write what arrives as a hex dump.")});
    parser.addOption({QStringLiteral("idle"),
                      QStringLiteral("Close the session after SECONDS without traffic; 0 never does (default: the "
                                     "settings' session idle time, %1 s as shipped).")
                          .arg(kDefaultSessionIdleSeconds),
                      QStringLiteral("SECONDS")});
    parser.addExample(QStringLiteral("%1 connect 192.168.1.50:7000").arg(programName()),
                      QStringLiteral("Talk to a device in turns: type a line, read its answer; Ctrl-D ends."));
    parser.addExample(QStringLiteral("printf 'status\\n' | %1 connect --ssl --cafile ca.pem --idle 10 board.local:8883")
                          .arg(programName()),
                      QStringLiteral("Send one line over TLS trusted by a CA of its own; the answer goes to stdout."));
    if (auto done = parser.parse(arguments, true))
        return *done;

    Packet packet;
    std::optional<qint64> idleMs;
    // Every check in this block throws to the one handler below, so a bad command line ends before
    // the store is opened or a connection is tried.
    try {
        const QStringList positionals = parser.positionalArguments();
        if (positionals.size() != 1)
            throw UsageError{positionals.isEmpty() ? QStringLiteral("Give the device as HOST:PORT.")
                                                   : QStringLiteral("Give one HOST:PORT, not %1 arguments.")
                                                         .arg(positionals.size())};
        // The empty option name makes the messages speak of the destination instead of an option.
        // "[::1]:7000" gives the host "::1" and the port text "7000".
        const auto [host, port] = splitDestination(positionals.first(), QString());
        const std::optional<qint64> number = parsePortNumber(port);
        if (!number || *number < 1 || *number > 65535)
            throw UsageError{QStringLiteral("The port is 1 to 65535, not '%1'.").arg(port)};
        const bool ssl = parser.isSet(QStringLiteral("ssl"));
        const TlsOverrides tls = tlsOverrides(parser);
        if (tls.any() && !ssl)
            throw UsageError{QStringLiteral("--cafile, --pin, --insecure, --servername, --cert and --key go with --ssl.")};
        // Left empty without --idle, so the session idle time of the engine is not touched. The
        // last argument admits 0, which differs from not giving the option.
        if (parser.isSet(QStringLiteral("idle")))
            idleMs = parseSeconds(parser.value(QStringLiteral("idle")), QStringLiteral("idle"), false);
        packet.toip = host;
        packet.port = *number;
        packet.tcporudp = ssl ? QStringLiteral("SSL") : QStringLiteral("TCP");
        tls.applyTo(packet);
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }

    ViewContext &context = viewContext(app);
    // An engine of this process alone, with no server: the session is all it does.
    ListenerOverrides overrides;
    overrides.udpOn = false;
    overrides.tcpOn = false;
    overrides.udpGroups = QList<MulticastJoin>();
    PacketNetwork network(app.settings(), overrides);
    // The sink and the idle time are set before the session is opened, so that they hold from its
    // start.
    network.setTrafficSink(&context);
    if (idleMs)
        network.setSessionIdleTimeout(std::chrono::milliseconds(*idleMs));

    StreamSession *session = network.openSession(packet);
    // Without a session no finished signal would ever come, so the command must return before it
    // enters the loop.
    if (!session)
        return ExitStatus::Failure;
    const bool hex = parser.isSet(QStringLiteral("hex"));
    StdinPump pump(*session, packet, parser.isSet(QStringLiteral("raw")));
    QEventLoop loop;
    int status = ExitStatus::Success;
    QObject::connect(session, &StreamSession::opened, &pump, &StdinPump::start);
    // Flushed with every arrival, so that a person or a program at the other end of a pipe can
    // answer at once.
    QObject::connect(session, &StreamSession::received, &loop, [hex](const QByteArray &bytes) {
        if (hex)
            printOut(hexDump(bytes), true);
        else
            printOut(bytes, true);
    });
    // An empty failure text means an ordinary close and leaves the status at success. The status
    // is written before the loop is quit, and it is declared outside the lambda because it is
    // returned after the loop.
    QObject::connect(session, &StreamSession::finished, &loop, [&, session] {
        if (!session->failure().isEmpty()) {
            printErr(session->failure());
            status = ExitStatus::Failure;
        }
        loop.quit();
    });
    SignalWatcher stopSignals;
    // Closes the session instead of quitting the loop, so an interrupted command also ends through
    // the finished handler.
    QObject::connect(&stopSignals, &SignalWatcher::stopRequested, session, &StreamSession::close);
    loop.exec();
    // Done after the loop, when the session has finished, and while the engine and its sink still
    // exist.
    network.commitRecords();
    std::fflush(stdout);
    return status;
}

} // namespace Cli
