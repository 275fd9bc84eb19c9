/*
 * Answers one received record through a process that still holds its connection or UDP port.
 * Control runs from cheap checks to costly ones: the id's form, the payload options, the record
 * itself, whether it can be answered, and the size limit. Only then is a request filled from the
 * record and handed to ReplyChannel::ask(), which gives back either the id of the sent record or a
 * reason and an error text. Mistakes in the arguments end through parser.usageError(); a record
 * not found or a refused request ends with ExitStatus::Failure.
 */
#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "context/appcontext.h"
#include "engine/packetnetwork.h"
#include "ipc/replychannel.h"
#include "packet/payload.h"
#include "store/viewcontext.h"

namespace Cli {

namespace {

/// The payload the options give. Throws UsageError.
QByteArray replyPayload(const CommandParser &parser, ViewContext &context)
{
    const bool ascii = parser.isSet(QStringLiteral("ascii"));
    const bool hex = parser.isSet(QStringLiteral("hex"));
    const bool packet = parser.isSet(QStringLiteral("packet"));
    // Each flag counts as 0 or 1, so a sum of 0 means no payload and 2 or 3 a conflict. Past this
    // test exactly one is set, which is why the packet case at the end needs no test of its own.
    if (int(ascii) + int(hex) + int(packet) != 1)
        throw UsageError{QStringLiteral("Give exactly one of --ascii, --hex and --packet.")};
    if (ascii) {
        const QString text = parser.value(QStringLiteral("ascii"));
        const QString digits = asciiToHex(text);
        // An empty result alone proves nothing, since empty text gives it too. So --ascii '' goes
        // through as an empty payload, while text that cannot be converted is refused instead of
        // being sent as nothing.
        if (digits.isEmpty() && !text.isEmpty())
            throw UsageError{QStringLiteral("--ascii takes ASCII text; give other bytes with --hex.")};
        return hexToData(digits);
    }
    if (hex) {
        const QString text = parser.value(QStringLiteral("hex"));
        const HexReading reading = readHex(text);
        if (!reading.error.isEmpty())
            throw UsageError{QStringLiteral("--hex '%1': %2").arg(text, reading.error)};
        return reading.bytes;
    }
    const QString name = parser.value(QStringLiteral("packet"));
    const QList<PacketEntityRef> named = context.fetchStoredPacketsNamed(name);
    if (named.isEmpty())
        throw UsageError{QStringLiteral("No stored packet is named \"%1\".").arg(name)};
    // Names need not be unique in the store, and a reply carries one payload, so two packets named
    // Ack are refused rather than one being picked.
    if (named.size() > 1)
        throw UsageError{QStringLiteral("%1 stored packets are named \"%2\"; rename all but one.").arg(named.size()).arg(name)};
    // The bytes come from the HEX attribute, not from the ASCII form; a packet without one gives
    // an empty payload.
    return hexToData(named.first()->hexstring().value_or(QString()));
}

} // namespace

int replyCommand(AppContext &app, const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("reply"),
                         QStringLiteral("Answers a client of the servers: sends the payload back to whoever sent the "
                                        "received record ID, on its TCP connection or, for a datagram, from the UDP "
                                        "server's port. A running 'serve' or the window must hold the connection "
                                        "(or the UDP port). Prints the id of the sent record. Exits 1 when the "
                                        "connection has closed or no running Wirelark holds it."),
                         QStringLiteral("[options] ID (--ascii TEXT | --hex TEXT | --packet NAME)"));
    parser.parser().addPositionalArgument(QStringLiteral("ID"),
                                          QStringLiteral("The received record's id as 'log' prints it, or at least "
                                                         "its first 8 characters."));
    parser.addOption({QStringLiteral("ascii"), QStringLiteral("Payload as ASCII text with escapes (\\n, \\t, \\r, \\\\, \\41, \\x41)."),
                      QStringLiteral("TEXT")});
    parser.addOption({QStringLiteral("hex"), QStringLiteral("Payload as HEX text, two digits a byte (\"48 69 0a\", \"48690a\")."),
                      QStringLiteral("TEXT")});
    parser.addOption({QStringLiteral("packet"), QStringLiteral("The payload of the stored packet with this name."),
                      QStringLiteral("NAME")});
    parser.addExample(QStringLiteral("%1 reply 3f2a9c1e --ascii 'OK\\r\\n'").arg(programName()),
                      QStringLiteral("Answer the client that sent record 3f2a9c1e… on its connection."));
    parser.addExample(QStringLiteral("%1 reply 3f2a9c1e --packet Ack").arg(programName()),
                      QStringLiteral("Answer it with the payload of the stored packet named Ack."));
    if (auto done = parser.parse(arguments, true))
        return *done;

    const QStringList ids = parser.positionalArguments();
    QString digits;
    try {
        if (ids.size() != 1)
            throw UsageError{QStringLiteral("Give the id of one received record.")};
        // The id's form is checked before the store is asked for, so a malformed id costs no
        // lookup.
        digits = parseRecordId(ids.first(), QStringLiteral("reply"));
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }
    ViewContext &context = viewContext(app, StoreAccess::ReadOnlyWhenNeeded);
    QByteArray payload;
    try {
        // Payload faults are reported before the record is looked up, so they win when both are
        // wrong.
        payload = replyPayload(parser, context);
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }
    const PacketEntityRef record =
        trafficRecordById(context, digits, ids.first(), QStringLiteral("Only traffic records can be answered."));
    // Nothing is printed here, unlike at the checks around it; the lookup was handed the id as
    // typed and the text for a record that is no traffic.
    if (!record)
        return ExitStatus::Failure;
    if (!PacketNetwork::isServerRecord(*record))
        return parser.usageError(QStringLiteral("'%1' is not a record a client sent to the UDP or TCP server; only "
                                                "those can be answered.")
                                     .arg(ids.first()));
    // The limit depends on the record, so it can be tested only once the record is known to be a
    // server's. A payload of exactly the limit passes.
    if (payload.size() > PacketNetwork::maxReplyBytes(*record))
        return parser.usageError(QStringLiteral("A reply takes at most %1 bytes; this one has %2.")
                                     .arg(PacketNetwork::maxReplyBytes(*record))
                                     .arg(payload.size()));

    ReplyChannel::Request request;
    // An absent id becomes the null QUuid and an absent timestamp 0, so the request has no
    // optional fields.
    request.id = record->id().value_or(QUuid());
    request.storeKey = record->storeKey();
    request.timestampMs = record->storedSortKey().timestampMs.value_or(0);
    request.payload = payload;
    const ReplyChannel::Answer answer = ReplyChannel::ask(app.storePath(), request);
    if (answer.ok()) {
        // The bare id, without braces, is the only output of a success, so a script can use the
        // line as it is.
        printOut(answer.sentId.toString(QUuid::WithoutBraces) + u'\n', true);
        return ExitStatus::Success;
    }
    // This one reason gets a full explanation, with the answer's own text added after a space if
    // there is any; for others that text stands alone.
    if (answer.reason == u"not-held")
        printErr(QStringLiteral("No running Wirelark holds the connection of this record: it has closed, or "
                                "neither 'serve' nor the window runs over this store.")
                 + (answer.error.isEmpty() ? QString() : u' ' + answer.error));
    else
        printErr(answer.error);
    return ExitStatus::Failure;
}

} // namespace Cli
