/*
 * Turns the destination and the TLS options of a command line into what a Packet holds.
 * addTlsOptions must run before the parser does; tlsOverrides then reads the values and rejects
 * combinations that contradict each other, and applyTo copies them to a packet. Trust, server name
 * and client certificate are separate groups, each with its own flag, so a group that was not
 * given leaves the packet's fields alone. Malformed input is thrown as UsageError with a finished
 * message for the caller to print.
 */
#include "connectionarguments.h"

#include <QHostAddress>

namespace Cli {

std::pair<QString, QString> splitDestination(const QString &text, const QString &option)
{
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:7000"
    // splits into "[::1]" and "7000".
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon < 0)
        throw UsageError{QStringLiteral("%1 HOST:PORT, not '%2'.")
                             .arg(option.isEmpty() ? QStringLiteral("Give the destination as") : option + QStringLiteral(" takes"), text)};
    QString host = text.left(colon);
    const QString port = text.mid(colon + 1);
    // Brackets are for IPv6 only, so "[device]:80" is refused. They are stripped from the result,
    // which holds the bare address.
    if (host.startsWith(u'[') && host.endsWith(u']')) {
        host = host.mid(1, host.size() - 2);
        if (QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
            throw UsageError{QStringLiteral("'%1' in brackets is not an IPv6 address.").arg(host)};
    } else if (host.contains(u':')) {
        // Without brackets the end of the address is a guess: "fe80::1:7000" was split into
        // "fe80::1" and "7000", and the message offers "[fe80::1]:7000" for it.
        throw UsageError{QStringLiteral("An IPv6 address goes in brackets: %1[%2]:%3.")
                             .arg(option.isEmpty() ? QString() : option + u' ', host, port)};
    }
    if (host.isEmpty())
        throw UsageError{QStringLiteral("%1 needs a host before the port: '%2'.")
                             .arg(option.isEmpty() ? QStringLiteral("The destination") : option, text)};
    // The port may still be empty ("device:") or no number at all; the caller has to parse it and
    // check its range.
    return {host, port};
}

void addTlsOptions(CommandParser &parser)
{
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
}

void TlsOverrides::applyTo(Packet &packet) const
{
    // The three fields move together, also those that are empty. A --pin thus clears a CA file or
    // the insecure flag that the packet had, and no two kinds of trust are mixed.
    if (trust) {
        packet.tls.caFile = options.caFile;
        packet.tls.pin = options.pin;
        packet.tls.insecure = options.insecure;
    }
    if (serverName)
        packet.tls.serverName = options.serverName;
    // The key path is copied even when empty, so that the key of an earlier certificate is not
    // paired with the new one.
    if (client) {
        packet.tls.certFile = options.certFile;
        packet.tls.keyFile = options.keyFile;
    }
}

TlsOverrides tlsOverrides(const CommandParser &parser)
{
    TlsOverrides overrides;
    TlsOptions &tls = overrides.options;
    const bool caFile = parser.isSet(QStringLiteral("cafile"));
    const bool pin = parser.isSet(QStringLiteral("pin"));
    tls.insecure = parser.isSet(QStringLiteral("insecure"));
    // Counts the options given; two or more are refused, so at most one of the three fields is
    // filled below.
    if (int(caFile) + int(pin) + int(tls.insecure) > 1)
        throw UsageError{QStringLiteral("Give one of --cafile, --pin and --insecure: each decides alone whom to trust.")};
    if (caFile) {
        tls.caFile = parser.value(QStringLiteral("cafile"));
        // An option given with an empty value still counts as set, so the empty path has to be
        // refused here.
        if (tls.caFile.isEmpty())
            throw UsageError{QStringLiteral("--cafile takes the path of a file of CA certificates.")};
    }
    if (pin) {
        const QString given = parser.value(QStringLiteral("pin"));
        // The normalized form is what is kept; the text as typed serves only the message.
        const std::optional<QString> canonical = normalizedPin(given);
        if (!canonical)
            throw UsageError{QStringLiteral("--pin takes the SHA-256 fingerprint of the peer's certificate "
                                            "(64 hexadecimal digits, ':' between the bytes allowed), not '%1'.")
                                 .arg(given)};
        tls.pin = *canonical;
    }
    overrides.trust = caFile || pin || tls.insecure;
    overrides.serverName = parser.isSet(QStringLiteral("servername"));
    // The value is empty when the option was not given. That does no harm, because applyTo looks
    // at the flag and not at the text.
    tls.serverName = parser.value(QStringLiteral("servername"));
    if (overrides.serverName && tls.serverName.isEmpty())
        throw UsageError{QStringLiteral("--servername takes a host name.")};
    const bool cert = parser.isSet(QStringLiteral("cert"));
    // A key alone is refused, while a certificate alone is accepted, since its file may hold the
    // key too.
    if (parser.isSet(QStringLiteral("key")) && !cert)
        throw UsageError{QStringLiteral("--key goes with --cert.")};
    overrides.client = cert;
    tls.certFile = parser.value(QStringLiteral("cert"));
    tls.keyFile = parser.value(QStringLiteral("key"));
    if (cert && tls.certFile.isEmpty())
        throw UsageError{QStringLiteral("--cert takes the path of a client certificate.")};
    return overrides;
}

} // namespace Cli
