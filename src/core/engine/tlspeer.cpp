/*
 * Turns TLS options into a client configuration, judges the certificate a peer shows, and words
 * the result for the traffic record. applyTlsOptions() comes before the handshake. During it,
 * handshakePeerCertificate() finds the certificate and tlsErrorsRefusal() judges the reported
 * errors; once it is finished, pinRefusal() checks a pin again and securedTlsDetails() describes
 * how the peer was trusted. The functions keep no state between calls, and those that can refuse
 * return the cause as text, or nothing when all is well.
 */
#include "engine/tlspeer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSslCipher>
#include <QSslError>
#include <QSslKey>
#include <QSslSocket>

namespace {

QString nameText(const QSslCertificate &certificate, bool subject)
{
    // An attribute can occur more than once in a name, so each value gets its own part: two OU
    // values a and b give "OU=a, OU=b".
    const QList<QByteArray> attributes =
        subject ? certificate.subjectInfoAttributes() : certificate.issuerInfoAttributes();
    QStringList parts;
    for (const QByteArray &attribute : attributes) {
        const QStringList values = subject ? certificate.subjectInfo(attribute) : certificate.issuerInfo(attribute);
        for (const QString &value : values)
            parts << QString::fromLatin1(attribute) + u'=' + value;
    }
    return parts.join(QStringLiteral(", "));
}

QString utcText(const QDateTime &time)
{
    // An invalid date gives an empty text; a valid one is converted first, so records made in
    // different time zones compare alike.
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

// `what` opens the message, as in "CA file ca.pem could not be read: ...". `error` must not be
// null and is written only on failure, so callers read it only when nothing is returned.
std::optional<QByteArray> readFile(const QString &path, const QString &what, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 %2 could not be read: %3").arg(what, path, file.errorString());
        return std::nullopt;
    }
    return file.readAll();
}

QList<QSslCertificate> certificatesIn(const QByteArray &bytes)
{
    // PEM is tried first because one file can hold several certificates, such as a chain or a CA
    // bundle. DER is tried only when PEM finds none.
    QList<QSslCertificate> certificates = QSslCertificate::fromData(bytes, QSsl::Pem);
    if (certificates.isEmpty())
        certificates = QSslCertificate::fromData(bytes, QSsl::Der);
    return certificates;
}

// The key's algorithm is not written in a PEM "PRIVATE KEY" block's name, so each is tried.
QSslKey keyIn(const QByteArray &bytes)
{
    for (QSsl::EncodingFormat format : {QSsl::Pem, QSsl::Der}) {
        for (QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
            // No passphrase is given, so an encrypted key comes out null for each combination and
            // the caller reports that the file holds no unencrypted key.
            QSslKey key(bytes, algorithm, format, QSsl::PrivateKey);
            if (!key.isNull())
                return key;
        }
    }
    return QSslKey();
}

} // namespace

QString certificateFingerprint(const QSslCertificate &certificate)
{
    if (certificate.isNull())
        return {};
    // The 32 digest bytes become 64 upper-case hex digits, and normalizedPin() then gives them the
    // form pins are kept in. The pin checks below compare plain strings, so both sides must have
    // that same form.
    const QByteArray digest = certificate.digest(QCryptographicHash::Sha256).toHex().toUpper();
    return normalizedPin(QString::fromLatin1(digest)).value_or(QString());
}

QString subjectText(const QSslCertificate &certificate)
{
    return nameText(certificate, true);
}

QString issuerText(const QSslCertificate &certificate)
{
    return nameText(certificate, false);
}

// Fills only what the certificate itself tells; protocol, cipher and the verdict are added by
// connectionTlsDetails().
TlsDetails certificateDetails(const QSslCertificate &certificate)
{
    TlsDetails details;
    if (certificate.isNull())
        return details;
    details.subject = subjectText(certificate);
    details.issuer = issuerText(certificate);
    details.notBefore = utcText(certificate.effectiveDate());
    details.notAfter = utcText(certificate.expiryDate());
    details.fingerprint = certificateFingerprint(certificate);
    return details;
}

QString protocolName(QSsl::SslProtocol protocol)
{
    switch (protocol) {
    case QSsl::TlsV1_3:
        return QStringLiteral("TLS 1.3");
    case QSsl::TlsV1_2:
        return QStringLiteral("TLS 1.2");
// Qt marks the two older versions as deprecated. They are still named for the record, and the
// warning is silenced for these cases alone.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
    case QSsl::TlsV1_1:
        return QStringLiteral("TLS 1.1");
    case QSsl::TlsV1_0:
        return QStringLiteral("TLS 1.0");
QT_WARNING_POP
    case QSsl::DtlsV1_2:
        return QStringLiteral("DTLS 1.2");
    // Also reached when the socket reports no known protocol, so the text stays general.
    default:
        return QStringLiteral("TLS");
    }
}

// The CA list is replaced before the client files are read, so a later error can leave
// `configuration` partly changed. Use it for a connection only when nothing is returned.
std::optional<QString> applyTlsOptions(const TlsOptions &options, QSslConfiguration &configuration)
{
    QString error;
    if (options.trust() == TlsOptions::Trust::CaFile) {
        const auto bytes = readFile(options.caFile, QStringLiteral("CA file"), &error);
        if (!bytes)
            return error;
        const QList<QSslCertificate> authorities = certificatesIn(*bytes);
        if (authorities.isEmpty())
            return QStringLiteral("CA file %1 holds no certificate").arg(options.caFile);
        configuration.setCaCertificates(authorities);
    }
    // A key path without a certificate path is refused here, before either client file is read.
    if (!options.keyFile.isEmpty() && options.certFile.isEmpty())
        return QStringLiteral("A client key needs its certificate");
    if (options.hasClientCertificate()) {
        const auto certBytes = readFile(options.certFile, QStringLiteral("Client certificate"), &error);
        if (!certBytes)
            return error;
        const QList<QSslCertificate> chain = certificatesIn(*certBytes);
        if (chain.isEmpty())
            return QStringLiteral("Client certificate %1 holds no certificate").arg(options.certFile);
        const QString keyPath = options.keyFile.isEmpty() ? options.certFile : options.keyFile;
        // Without a key file the certificate file must hold the key too, as a combined PEM file
        // does. Its bytes are already in memory and are searched again rather than read twice.
        const auto keyBytes = options.keyFile.isEmpty()
            ? certBytes
            : readFile(options.keyFile, QStringLiteral("Client key"), &error);
        if (!keyBytes)
            return error;
        const QSslKey key = keyIn(*keyBytes);
        if (key.isNull())
            return QStringLiteral("Client key %1 holds no unencrypted private key").arg(keyPath);
        // Both are set only after both have been parsed, so a bad key never leaves a certificate
        // configured without its key. The chain keeps the file's order, in which the client's own
        // certificate is expected first.
        configuration.setLocalCertificateChain(chain);
        configuration.setPrivateKey(key);
    }
    return std::nullopt;
}

std::optional<QString> tlsErrorsRefusal(const TlsOptions &options, const QSslCertificate &peer,
                                        const QList<QSslError> &errors)
{
    if (errors.isEmpty())
        return std::nullopt;
    if (options.trust() == TlsOptions::Trust::None)
        return std::nullopt;
    // A self-signed device certificate raises errors, yet passes here when its fingerprint equals
    // the pin. With any other certificate the pin's message replaces the errors' own text.
    if (options.trust() == TlsOptions::Trust::Pin) {
        if (certificateFingerprint(peer) == options.pin)
            return std::nullopt;
        return QStringLiteral("the peer's certificate is not the pinned one");
    }
    // System and CA file trust accept no error at all; the first one stands for the whole list.
    return errors.constFirst().errorString();
}

std::optional<QString> pinRefusal(const TlsOptions &options, const QSslCertificate &peer)
{
    // tlsErrorsRefusal() returns early when there are no errors, so a certificate with a valid
    // chain would never meet the pin without this second check.
    if (options.trust() == TlsOptions::Trust::Pin && certificateFingerprint(peer) != options.pin)
        return QStringLiteral("the peer's certificate is not the pinned one");
    return std::nullopt;
}

QString withClientCertificateHint(const TlsOptions &options, const QString &description)
{
    if (options.hasClientCertificate())
        return description;
    // These are pieces of the TLS library's own error text, matched with case. A description
    // without them is returned unchanged.
    if (description.contains(u"alert handshake failure") || description.contains(u"certificate required"))
        return description + QStringLiteral(" (the peer may want a client certificate)");
    return description;
}

TlsDetails connectionTlsDetails(const QSslSocket &socket, const QSslCertificate &peer, bool secured, bool verified,
                                const QString &verification)
{
    // A certificate the caller kept from the handshake goes before the socket's, which is asked
    // only when `peer` is null.
    TlsDetails details = certificateDetails(peer.isNull() ? socket.peerCertificate() : peer);
    if (secured) {
        details.protocol = protocolName(socket.sessionProtocol());
        details.cipher = socket.sessionCipher().name();
    }
    details.verified = verified;
    details.verification = verification;
    return details;
}

// Call this only for a handshake that has already been accepted: `verified` follows from the trust
// mode alone, and nothing is checked again here.
TlsDetails securedTlsDetails(const TlsOptions &options, const QSslSocket &socket, const QSslCertificate &peer,
                             const QStringList &ignoredErrors)
{
    QString verification;
    bool verified = true;
    switch (options.trust()) {
    case TlsOptions::Trust::System:
        verification = QStringLiteral("verified against the system's authorities");
        break;
    case TlsOptions::Trust::CaFile:
        verification = QStringLiteral("verified against the authorities in ") + options.caFile;
        break;
    case TlsOptions::Trust::Pin:
        verification = QStringLiteral("the pinned certificate");
        break;
    case TlsOptions::Trust::None:
        verified = false;
        verification = QStringLiteral("not verified, verification is off for this packet");
        break;
    }
    // Only a pin or switched-off verification can let errors pass, so only these list them. Two
    // errors under a pin read "the pinned certificate (set aside: first; second)", followed by ";
    // name ..." when a server name is set.
    if (options.trust() != TlsOptions::Trust::System && options.trust() != TlsOptions::Trust::CaFile
        && !ignoredErrors.isEmpty())
        verification += QStringLiteral(" (set aside: ") + ignoredErrors.join(QStringLiteral("; ")) + u')';
    if (!options.serverName.isEmpty())
        verification += QStringLiteral("; name ") + options.serverName;
    return connectionTlsDetails(socket, peer, true, verified, verification);
}

QSslCertificate handshakePeerCertificate(const QSslSocket &socket, const QList<QSslError> &errors)
{
    QSslCertificate peer = socket.peerCertificate();
    // Without this fallback, a pin could not be compared while the socket has no certificate to
    // show yet.
    if (peer.isNull() && !errors.isEmpty())
        peer = errors.constFirst().certificate();
    return peer;
}
