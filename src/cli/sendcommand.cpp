/*
 * Turns the command line into a list of packets, sends them through a PacketNetwork made for this
 * run and prints the traffic records as the store saves them. The packets come from one of three
 * sources: stored names, --to with a payload, or earlier records given with --again. Thrown usage
 * errors end the command before the store is asked for, and every lookup is finished before the
 * first send. A repeat plan takes a single packet to runRepeat() instead. Otherwise an event loop
 * runs until nothing is outstanding, and the exit status compares the records counted by the save
 * handler with the sends expected.
 */
#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "context/appcontext.h"
#include "recordformat.h"
#include "sendrepeat.h"
#include "packet/packet.h"
#include "packet/payload.h"
#include "engine/packetnetwork.h"
#include "store/packetactions.h"
#include "store/persistence.h"
#include "settings/settings.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QTimer>

namespace Cli {

namespace {

/// HOST:PORT with a bracketed IPv6 host. The port text is handed on unparsed.
std::pair<QString, QString> splitDestination(const QString &text)
{
    // The last colon parts host from port, because an IPv6 host has colons of its own:
    // "[::1]:5005" gives "[::1]" and "5005".
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon < 0)
        throw UsageError{QStringLiteral("--to takes HOST:PORT, not '%1'.").arg(text)};
    QString host = text.left(colon);
    const QString port = text.mid(colon + 1);
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        host = host.mid(1, host.size() - 2);
        // Brackets are only for IPv6 literals, so "[example.org]:80" is refused here instead of
        // being looked up as a name.
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
            throw UsageError{QStringLiteral("'%1' in brackets is not an IPv6 address.").arg(host)};
    } else if (host.contains(u':')) {
        // Without brackets the split is a guess: "::1:5005" could be an address as a whole. It is
        // refused, and the message shows the likely meaning, "[::1]:5005".
        throw UsageError{QStringLiteral("An IPv6 address goes in brackets: --to [%1]:%2.").arg(host, port)};
    }
    // ":80" ends here. "example.org:" passes with an empty port, which is left for
    // parseDestinationPort() to judge.
    if (host.isEmpty())
        throw UsageError{QStringLiteral("--to needs a host before the port: '%1'.").arg(text)};
    return {host, port};
}

/// The most a payload read from a file or stdin may hold.
constexpr qint64 kMaxPayloadInput = 16 * 1024 * 1024;

/// All of `path` ("-": stdin), at most kMaxPayloadInput bytes. Throws UsageError naming `option`.
QByteArray readPayloadInput(const QString &path, const QString &option)
{
    const bool standardInput = path == u"-";
    const QString source = standardInput ? QStringLiteral("stdin") : u'\'' + path + u'\'';
    QFile file;
    bool opened = false;
    if (standardInput) {
        // A QFile opened on a FILE* does not close that handle when it is destroyed, so stdin
        // itself stays open.
        opened = file.open(stdin, QIODevice::ReadOnly);
    } else {
        file.setFileName(path);
        opened = file.open(QIODevice::ReadOnly);
    }
    if (!opened)
        throw UsageError{QStringLiteral("%1: cannot read %2: %3.").arg(option, source, file.errorString())};
    QByteArray bytes;
    for (;;) {
        // Reads 64 KiB at a time, but never more than one byte past the limit. At exactly 16777216
        // bytes it asks for 1 more: if none comes the payload is accepted, if one comes the test
        // below refuses it. Input without an end therefore cannot fill the memory.
        const QByteArray chunk = file.read(std::min<qint64>(64 * 1024, kMaxPayloadInput + 1 - bytes.size()));
        if (chunk.isEmpty())
            break;
        bytes += chunk;
        if (bytes.size() > kMaxPayloadInput)
            throw UsageError{QStringLiteral("%1: a payload holds at most %2 MiB.").arg(option).arg(kMaxPayloadInput >> 20)};
    }
    // An empty chunk ends the loop both at the end of the input and on a read error, so only this
    // test keeps a half-read payload from being sent as if it were whole.
    if (file.error() != QFileDevice::NoError)
        throw UsageError{QStringLiteral("%1: cannot read %2: %3.").arg(option, source, file.errorString())};
    return bytes;
}

/// How many sent records a packet gives when all goes well: one per method it names.
int expectedSends(const Packet &packet)
{
    return methodWords(packet.tcporudp).sendCount();
}

// Decides whether --ttl has anything to act on and whether the run waits for datagrams at the end.
// A packet whose method names several protocols can be true here and for isSsl() alike.
bool isUdp(const Packet &packet)
{
    return methodWords(packet.tcporudp).sendsDatagram();
}

// Picks the packets that the TLS options may change; the others in the same list keep what they
// have.
bool isSsl(const Packet &packet)
{
    return methodWords(packet.tcporudp).streamIsSecure();
}

/// The trust options of the command line; each one given replaces the packet's own for this
/// send. Which of them were given, so that a stored packet keeps the rest.
struct TlsOverrides {
    // Holds a value for every option, given or not, so a field means something only when its flag
    // below is set.
    TlsOptions options;
    bool trust = false; ///< --cafile, --pin or --insecure: the packet's trust is replaced whole
    bool serverName = false;
    // Set by --cert alone. The key file is replaced along with the certificate, even by an empty
    // path, so a packet's stored key is not paired with a new certificate.
    bool client = false;

    bool any() const { return trust || serverName || client; }

    void applyTo(Packet &packet) const
    {
        // The three fields are written together so that old and new trust do not mix: with --pin,
        // a stored packet's CA file is emptied and its insecure flag cleared.
        if (trust) {
            packet.tls.caFile = options.caFile;
            packet.tls.pin = options.pin;
            packet.tls.insecure = options.insecure;
        }
        if (serverName)
            packet.tls.serverName = options.serverName;
        if (client) {
            packet.tls.certFile = options.certFile;
            packet.tls.keyFile = options.keyFile;
        }
    }
};

// Checks the TLS options against each other only, without knowing any packet. Whether there is an
// SSL send for them to act on is tested by sendCommand(), at once for --to and after the lookup
// for stored packets and records.
TlsOverrides tlsOverrides(const CommandParser &parser)
{
    TlsOverrides overrides;
    TlsOptions &tls = overrides.options;
    const bool caFile = parser.isSet(QStringLiteral("cafile"));
    const bool pin = parser.isSet(QStringLiteral("pin"));
    tls.insecure = parser.isSet(QStringLiteral("insecure"));
    // None of the three is fine: the sum is 0, the trust flag stays false and each packet keeps
    // its own trust.
    if (int(caFile) + int(pin) + int(tls.insecure) > 1)
        throw UsageError{QStringLiteral("Give one of --cafile, --pin and --insecure: each decides alone whom to trust.")};
    if (caFile) {
        tls.caFile = parser.value(QStringLiteral("cafile"));
        if (tls.caFile.isEmpty())
            throw UsageError{QStringLiteral("--cafile takes the path of a file of CA certificates.")};
    }
    if (pin) {
        const QString given = parser.value(QStringLiteral("pin"));
        const std::optional<QString> canonical = normalizedPin(given);
        if (!canonical)
            throw UsageError{QStringLiteral("--pin takes the SHA-256 fingerprint of the peer's certificate "
                                            "(64 hexadecimal digits, ':' between the bytes allowed), not '%1'.")
                                 .arg(given)};
        // The normalized form is kept rather than the typed one, so colons in the argument do not
        // reach the packet.
        tls.pin = *canonical;
    }
    overrides.trust = caFile || pin || tls.insecure;
    overrides.serverName = parser.isSet(QStringLiteral("servername"));
    tls.serverName = parser.value(QStringLiteral("servername"));
    // The flag is tested along with the value because an option that was not given must pass,
    // while --servername '' must not.
    if (overrides.serverName && tls.serverName.isEmpty())
        throw UsageError{QStringLiteral("--servername takes a host name.")};
    const bool cert = parser.isSet(QStringLiteral("cert"));
    // A key alone would be dropped without a word, because applyTo() copies the key file only when
    // a certificate was given.
    if (parser.isSet(QStringLiteral("key")) && !cert)
        throw UsageError{QStringLiteral("--key goes with --cert.")};
    overrides.client = cert;
    tls.certFile = parser.value(QStringLiteral("cert"));
    tls.keyFile = parser.value(QStringLiteral("key"));
    if (cert && tls.certFile.isEmpty())
        throw UsageError{QStringLiteral("--cert takes the path of a client certificate.")};
    return overrides;
}

} // namespace

int sendCommand(AppContext &app, const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("send"),
                         QStringLiteral("Sends the stored packets with the given names, or one packet made from "
                                        "--to, --method and --ascii, --hex or --file, or sent traffic records again, and "
                                        "prints the traffic records it writes."),
                         QStringLiteral("[options] NAME... | --to HOST:PORT --method tcp|udp|ssl (--ascii TEXT | --hex TEXT | --file PATH)"
                                        " | --again ID..."));
    parser.parser().addPositionalArgument(QStringLiteral("NAME"), QStringLiteral("Name of stored packets to send."),
                                          QStringLiteral("[NAME...]"));
    parser.addOption({QStringLiteral("to"), QStringLiteral("Destination: name, IPv4 address or [IPv6 address], and port."),
                      QStringLiteral("HOST:PORT")});
    parser.addOption({QStringLiteral("method"), QStringLiteral("tcp, udp or ssl."), QStringLiteral("METHOD")});
    parser.addOption({QStringLiteral("ascii"),
                      QStringLiteral("Payload as ASCII text with escapes (\\n, \\t, \\r, \\\\, \\41, \\x41); \"-\" reads "
                                     "the text from stdin, line feeds included."),
                      QStringLiteral("TEXT")});
    parser.addOption({QStringLiteral("hex"),
                      QStringLiteral("Payload as HEX text, two digits a byte (\"48 69 0a\", \"48690a\"); \"-\" reads the "
                                     "text from stdin, where line breaks separate like spaces."),
                      QStringLiteral("TEXT")});
    parser.addOption({QStringLiteral("file"),
                      QStringLiteral("Payload: the bytes of FILE as they are (\"-\" for stdin), up to 16 MiB."),
                      QStringLiteral("PATH")});
    parser.addOption({QStringLiteral("timeout"),
                      QStringLiteral("Seconds to wait for a TCP or SSL connection (with its handshake) and then for "
                                     "the reply, and for UDP replies; instead of the engine's 5 s reply wait, its "
                                     "connect watch and --wait."),
                      QStringLiteral("SECONDS")});
    parser.addOption({QStringLiteral("again"),
                      QStringLiteral("Send the traffic record with this id again: the same destination, method and "
                                     "payload; a failed send is retried. The id as 'log' prints it, or at least its "
                                     "first 8 characters (the option may repeat)."),
                      QStringLiteral("ID")});
    parser.addOption({QStringLiteral("wait"),
                      QStringLiteral("Seconds to wait for UDP replies (default 1); a datagram from a destination "
                                     "within it is recorded as the reply to its send."),
                      QStringLiteral("SECONDS")});
    parser.addOption({QStringLiteral("ttl"),
                      QStringLiteral("UDP: the TTL (IPv4) or hop limit (IPv6) of datagrams to a multicast group, "
                                     "1 to 255 (default 1: this link only)."),
                      QStringLiteral("N")});
    parser.addOption({QStringLiteral("cafile"),
                      QStringLiteral("SSL: trust the CA certificates in FILE (PEM or DER) instead of the system's."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("pin"),
                      QStringLiteral("SSL: trust the peer whose certificate has this SHA-256 fingerprint, whoever "
                                     "signed it (as 'openssl x509 -fingerprint -sha256' prints it)."),
                      QStringLiteral("SHA256")});
    parser.addOption({QStringLiteral("insecure"),
                      QStringLiteral("SSL: do not verify the peer at all; its records say so.")});
    parser.addOption({QStringLiteral("servername"),
                      QStringLiteral("SSL: the host name to check and to send as SNI, when it is not the address."),
                      QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("cert"),
                      QStringLiteral("SSL: present this client certificate (PEM or DER); its key comes from --key "
                                     "or from the same file."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("key"), QStringLiteral("SSL: the unencrypted private key of --cert."),
                      QStringLiteral("FILE")});
    addRepeatOptions(parser);
    parser.addOption(modeOption());
    parser.addOption(jsonOption());
    parser.addExample(QStringLiteral("%1 send --to 127.0.0.1:5005 --method udp --ascii 'ping\\n' --timeout 2").arg(programName()),
                      QStringLiteral("Send one datagram and wait up to 2 s for its reply."));
    parser.addExample(QStringLiteral("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | %1 send --to example.org:80 --method tcp --file - --json")
                          .arg(programName()),
                      QStringLiteral("Send the bytes of stdin over TCP and print the records as JSON."));
    parser.addExample(QStringLiteral("%1 send Hello Bye").arg(programName()),
                      QStringLiteral("Send the stored packets named Hello and Bye, in turn."));
    if (auto done = parser.parse(arguments, true))
        return *done;

    const QStringList names = parser.positionalArguments();
    const bool adHoc = parser.isSet(QStringLiteral("to"));
    const QStringList againIds = parser.parser().values(QStringLiteral("again"));
    QStringList againDigits;
    QList<Packet> packets;
    // One second, the default that the help text of --wait names; --wait or --timeout replaces it.
    qint64 waitMs = 1000;
    // Stays unset without --timeout, and the network then keeps its own time limits.
    std::optional<qint64> timeoutMs;
    std::optional<RenderMode> renderMode;
    TlsOverrides tls;
    std::optional<int> ttl;
    std::optional<RepeatPlan> repeat;
    try {
        if (parser.isSet(QStringLiteral("ttl")))
            ttl = parseMulticastTtl(parser.value(QStringLiteral("ttl")));
        tls = tlsOverrides(parser);
        renderMode = renderModeOption(parser, app.settings());
        if (parser.isSet(QStringLiteral("wait")))
            waitMs = parseSeconds(parser.value(QStringLiteral("wait")), QStringLiteral("wait"), false);
        if (parser.isSet(QStringLiteral("timeout"))) {
            if (parser.isSet(QStringLiteral("wait")))
                throw UsageError{QStringLiteral("--timeout sets the wait for UDP replies too; give --wait or --timeout, not both.")};
            timeoutMs = parseSeconds(parser.value(QStringLiteral("timeout")), QStringLiteral("timeout"), true);
            // One option sets both waits: --timeout 2 makes timeoutMs and waitMs 2000 each. That
            // is why --wait beside it is refused above.
            waitMs = *timeoutMs;
        }
        // Has to follow the two options above, because the plan is worked out with the final
        // waitMs.
        repeat = repeatPlanOption(parser, waitMs);
        // Covers only the conflicts with --again; names together with --to are caught below.
        if (!againIds.isEmpty() && (adHoc || !names.isEmpty()))
            throw UsageError{QStringLiteral("Give packet names, --to or --again, only one of them.")};
        for (const QString &id : againIds)
            againDigits << parseRecordId(id, QStringLiteral("again"));
        if (adHoc) {
            if (!names.isEmpty())
                throw UsageError{QStringLiteral("Give either packet names or --to, not both.")};
            if (!parser.isSet(QStringLiteral("method")))
                throw UsageError{QStringLiteral("--to needs --method tcp, udp or ssl.")};
            // Lower case is for comparing, so "UDP" is accepted too; the packet gets the
            // upper-case form, as in "SSL".
            const QString method = parser.value(QStringLiteral("method")).toLower();
            if (method != u"tcp" && method != u"udp" && method != u"ssl")
                throw UsageError{QStringLiteral("--method takes tcp, udp or ssl, not '%1'.")
                                     .arg(parser.value(QStringLiteral("method")))};
            // With --to the method is known already, so options that do not fit it are refused
            // before any payload is read. For names and ids the same two tests must wait until the
            // packets have been looked up.
            if (tls.any() && method != u"ssl")
                throw UsageError{QStringLiteral("--cafile, --pin, --insecure, --servername, --cert and --key "
                                                "go with --method ssl.")};
            if (ttl && method != u"udp")
                throw UsageError{QStringLiteral("--ttl is for UDP sends: it goes with --method udp.")};
            const bool ascii = parser.isSet(QStringLiteral("ascii"));
            const bool file = parser.isSet(QStringLiteral("file"));
            if (int(ascii) + int(parser.isSet(QStringLiteral("hex"))) + int(file) != 1)
                throw UsageError{QStringLiteral("--to needs exactly one of --ascii, --hex and --file.")};
            const auto [host, port] = splitDestination(parser.value(QStringLiteral("to")));

            Packet packet;
            packet.toip = host;
            // Checked before anything is read, sent or recorded.
            packet.port = parseDestinationPort(port, QStringLiteral("--to"));
            packet.tcporudp = method.toUpper();
            if (file) {
                const QByteArray bytes = readPayloadInput(parser.value(QStringLiteral("file")), QStringLiteral("--file"));
                packet.hexstring = bytesToHex(bytes);
                packet.asciistring = bytesToAscii(bytes);
            } else if (ascii) {
                QString text = parser.value(QStringLiteral("ascii"));
                // A lone "-" means stdin here, so a payload of just that character has to be given
                // as --hex 2d.
                const bool fromStdin = text == u"-";
                if (fromStdin) {
                    const QByteArray bytes = readPayloadInput(text, QStringLiteral("--ascii -"));
                    for (const char c : bytes) {
                        // The cast matters: where char is signed, byte 0xE9 is a negative number
                        // and would pass a plain comparison with 0x80.
                        if (uchar(c) >= 0x80)
                            throw UsageError{QStringLiteral("--ascii - read bytes beyond ASCII from stdin; send them "
                                                            "as they are with --file -.")};
                    }
                    // All bytes are below 0x80 by now, so each becomes the one character it stands
                    // for. Backslash escapes in the text are still converted by asciiToHex(), as
                    // in typed text.
                    text = QString::fromLatin1(bytes);
                }
                // asciiToHex gives nothing at all for non-ASCII text; sending that empty
                // payload would hide the mistake.
                packet.hexstring = asciiToHex(text);
                if (packet.hexstring.isEmpty() && !text.isEmpty())
                    throw UsageError{QStringLiteral("--ascii takes ASCII text; give other bytes with --hex.")};
                // Text from stdin holds its line feeds and tabs as they are; the record keeps
                // them in escaped form, as a received record shows the same bytes.
                packet.asciistring = fromStdin ? hexToAscii(packet.hexstring) : text;
            } else {
                QString text = parser.value(QStringLiteral("hex"));
                if (text == u"-") {
                    // Line breaks (as from xxd -p) separate bytes as spaces do.
                    text = QString::fromLatin1(readPayloadInput(text, QStringLiteral("--hex -"))).simplified();
                    // Tested after simplified(), so input of blanks and line breaks alone is
                    // refused as well. --file - differs: it takes empty input as an empty payload.
                    if (text.isEmpty())
                        throw UsageError{QStringLiteral("--hex - read no HEX text from stdin.")};
                }
                // The window's reader, with the window's message for text it refuses.
                const HexReading reading = readHex(text);
                if (!reading.ok())
                    throw UsageError{QStringLiteral("--hex '%1': %2").arg(text, reading.error)};
                // Kept in canonical form, so the record shows the bytes that went out.
                packet.hexstring = bytesToHex(reading.bytes);
                packet.asciistring = bytesToAscii(reading.bytes);
            }
            packets << packet;
        } else {
            // These options only describe a packet made from --to. Beside names or --again they
            // would have no effect, so they are refused rather than ignored.
            for (const char *option : {"method", "ascii", "hex", "file"}) {
                if (parser.isSet(QString::fromLatin1(option)))
                    throw UsageError{QStringLiteral("--%1 goes with --to.").arg(QString::fromLatin1(option))};
            }
            if (names.isEmpty() && againIds.isEmpty())
                throw UsageError{QStringLiteral("Name the stored packets to send, or give --to or --again.")};
        }
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }

    ViewContext &context = viewContext(app);
    if (!againIds.isEmpty()) {
        // Every id is looked up before anything is sent, as names are.
        bool allFound = true;
        for (qsizetype i = 0; i < againIds.size(); ++i) {
            const QString &given = againIds.at(i);
            const PacketEntityRef record = trafficRecordById(
                context, againDigits.at(i), given,
                QStringLiteral("Send it by its name: ") + programName() + QStringLiteral(" send \"%1\"."));
            if (!record) {
                allFound = false;
                // Goes on with the next id instead of returning, so one run reports every bad id;
                // allFound stops the command afterwards.
                continue;
            }
            if (isReceivedRecord(*record)) {
                // The arg() with three arguments fills all the places in one pass, so a "%3" that
                // happens to stand in the given text is not replaced in turn.
                printErr(QStringLiteral("The record '%1' was received (%2), not sent. To send its payload back "
                                        "there, keep it as a packet: %3 packets --save-record %1 --name NAME.")
                             .arg(given, directionLine(*record), programName()));
                allFound = false;
                continue;
            }
            Packet packet = packetFromRecord(*record);
            // Names the send in the messages below; the record of the send gets its own.
            packet.name = given;
            packets << packet;
        }
        if (!allFound)
            return ExitStatus::Failure;
    } else if (!adHoc) {
        // Nothing is sent when a name is wrong, so a typo never sends half a sequence.
        const auto named = storedPacketsByName(context, names);
        // One failed lookup leaves no list at all, so there is no partial result to handle here.
        if (!named)
            return ExitStatus::Failure;
        for (const PacketEntityRef &record : *named)
            packets << fromEntity(*record);
    }

    // One UDP packet in the list is enough; the option is refused only when it could have no
    // effect at all.
    if (ttl && std::none_of(packets.cbegin(), packets.cend(), isUdp))
        return parser.usageError(QStringLiteral("--ttl is for UDP sends, and none of these is one."));
    if (tls.any()) {
        if (std::none_of(packets.cbegin(), packets.cend(), isSsl))
            return parser.usageError(QStringLiteral("The TLS options are for SSL sends, and none of these is one."));
        for (Packet &packet : packets) {
            // In a mixed list only the SSL sends take the options; the TCP and UDP ones stay as
            // stored.
            if (isSsl(packet))
                tls.applyTo(packet);
        }
    }

    const bool json = parser.isSet(QStringLiteral("json"));
    // Stands after the TLS options were applied, so the repeated packet carries them, and before
    // the save handler is connected, so that handler does not print or count the records of a
    // repeat.
    if (repeat) {
        // Counts the packets found, not the arguments given, so it has to come after the lookup.
        if (packets.size() != 1)
            return parser.usageError(QStringLiteral("A repeat sends one packet: give one name, --to or one --again."));
        if (const std::optional<QString> refusal = RepeatRunner::refusal(packets.constFirst()))
            return parser.usageError(*refusal);
        return runRepeat(app, packets.constFirst(), *repeat, json, renderMode, ttl);
    }
    int failures = 0;
    int sent = 0;
    // Connected before the first send, because a record saved earlier would be neither printed nor
    // counted, and the exit status rests on these counts.
    QObject::connect(&context, &ViewContext::saved, &context, [&](const SaveChanges &changes) {
        for (const PacketEntityRef &record : changes.inserted) {
            // Records whose traffic value is zero or less are no traffic and are passed over.
            if (record->traffic() <= 0)
                continue;
            // A JSON record ends with its own line feed and stays one line. The plain form gets
            // one more, which leaves an empty line between records.
            printOut(json ? formatRecordJson(*record) : (formatTrafficPlain(*record, renderMode) + u'\n').toUtf8(),
                     true);
            // "You" as the sender marks this side's own sends. Replies are printed above but not
            // counted, or they would make up for sends that never went out.
            if (record->fromip() != QStringLiteral("You"))
                continue;
            // An absent error text and an empty one both count as a send that went out.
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
    // This run only sends, so it needs no TCP server; replies over TCP arrive on the connection
    // that the send opened.
    overrides.tcpOn = false;
    // A send joins no group: the server's groups are a serve's or the window's.
    overrides.udpGroups = QList<MulticastJoin>();
    PacketNetwork network(app.settings(), overrides);
    network.setMulticastTtl(ttl);
    // A datagram answers a send for as long as the command waits for replies.
    network.setUdpReplyWait(std::chrono::milliseconds(waitMs));
    if (timeoutMs) {
        const std::chrono::milliseconds timeout(*timeoutMs);
        // Only the last two values follow --timeout: with 2 they are 2000 ms each, while the first
        // is 10000 ms whatever was given. This and the connect limit are set before the loop that
        // sends.
        network.setReadTimeouts(std::chrono::milliseconds(10000), timeout, timeout);
        network.setConnectTimeout(timeout);
    }

    int expected = 0;
    bool anyUdp = false;
    QStringList unsendable;
    for (const Packet &packet : packets) {
        const int sends = expectedSends(packet);
        // Such a packet adds 0 to the expected count, so without this list a run that sent nothing
        // for it would look like a success. A packet without a sendable port is left out of the
        // list.
        if (sends == 0 && packet.hasSendablePort())
            unsendable << packet.name;
        // A packet naming two methods adds 2, so with one more single-method packet the total is
        // 3.
        expected += sends;
        anyUdp = anyUdp || isUdp(packet);
        sendPacket(network, context, packet);
    }

    QEventLoop loop;
    // Starts after all packets were handed over. With no UDP packet the wait is 0, which has
    // expired already, so only connections and unresolved sends keep the loop running.
    const QDeadlineTimer udpDeadline(anyUdp ? waitMs : 0);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // A settled exchange (answered, closed or failed) is retired at once rather than on
        // the engine's seventh tick, so a script does not wait seconds for nothing.
        if (!network.hasOpenExchanges())
            network.retireSettledConnections();
        // All three must hold in the same tick. Leaving one out would end the run while a
        // connection is open, a destination is still unresolved or a datagram may yet come as a
        // reply.
        if (network.connectionMap().empty() && !network.hasUnresolvedSends() && udpDeadline.hasExpired())
            loop.quit();
    });
    // The timer's handler is the only place that quits the loop, so it must run before exec(). At
    // 20 ms a tick, the command ends soon after the last exchange settles.
    poll.start(20);
    loop.exec();
    // What came in during the last few milliseconds is still being grouped; it is printed
    // and counted like the rest.
    network.commitRecords();

    // Pushes out the buffered records first, so the messages below do not appear ahead of them.
    std::fflush(stdout);
    for (const QString &name : unsendable)
        printErr(QStringLiteral("Nothing sent for \"%1\": its method is not TCP, UDP or SSL.").arg(name));
    // Failed sends have already shown their error in a printed record, so this speaks only when
    // sends are missing without one: 3 expected and 2 sent gives "1 of 3 sends did not go out."
    if (failures == 0 && sent < expected)
        printErr(QStringLiteral("%1 of %2 sends did not go out.").arg(expected - sent).arg(expected));
    // Success needs all three: no failed record, at least as many sent records as expected, and no
    // packet whose method could not be sent. One failure among several good sends is enough for
    // ExitStatus::Failure.
    return failures == 0 && sent >= expected && unsendable.isEmpty() ? ExitStatus::Success : ExitStatus::Failure;
}

} // namespace Cli
