#pragma once

#include "packet/tls.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#include <optional>

class QSslError;
class QSslSocket;

/// The SHA-256 fingerprint of a certificate (its DER form), in normalizedPin's form.
QString certificateFingerprint(const QSslCertificate &certificate);
/// "CN=device, O=Maker": the name's attributes in the certificate's order.
QString subjectText(const QSslCertificate &certificate);
QString issuerText(const QSslCertificate &certificate);
/// The certificate's part of TlsDetails (subject, issuer, validity, fingerprint); empty
/// details for a null certificate.
TlsDetails certificateDetails(const QSslCertificate &certificate);
/// "TLS 1.3", "TLS 1.2", ...
QString protocolName(QSsl::SslProtocol protocol);

/// Applies `options` to a client configuration: the CA file's authorities in place of the
/// system's, the client certificate and its key. The cause when a file cannot be used
/// ("CA file ca.pem holds no certificate"), nothing when all is well.
std::optional<QString> applyTlsOptions(const TlsOptions &options, QSslConfiguration &configuration);

// How a client connection (a one-packet exchange or a session) judges and records its TLS
// handshake under a packet's TlsOptions; both kinds of connection trust a peer the same way.

/// The certificate the peer showed, for judging and recording a handshake's errors: the
/// socket's, or the one the first error names when the socket holds none yet.
QSslCertificate handshakePeerCertificate(const QSslSocket &socket, const QList<QSslError> &errors);
/// The handshake's verification errors judged under `options`: nothing when they are set
/// aside (verification off, or the peer's certificate is the pinned one; a pin trusts the one
/// certificate in place of its chain, its name and its dates), otherwise the failure's cause.
std::optional<QString> tlsErrorsRefusal(const TlsOptions &options, const QSslCertificate &peer,
                                        const QList<QSslError> &errors);
/// A finished handshake refused all the same: a pin holds even when the chain verifies, so
/// another authority's certificate is refused. The cause, or nothing.
std::optional<QString> pinRefusal(const TlsOptions &options, const QSslCertificate &peer);
/// A peer's alert that most often means it wanted a client certificate, said in the record
/// when the packet gave none.
QString withClientCertificateHint(const TlsOptions &options, const QString &description);
/// What a connection knows of its TLS session and peer, judged with `verification`; the
/// session's protocol and cipher when `secured`.
TlsDetails connectionTlsDetails(const QSslSocket &socket, const QSslCertificate &peer, bool secured, bool verified,
                                const QString &verification);
/// How a finished handshake was trusted under `options` ("verified against ...", "the
/// pinned certificate", "not verified ..."), with the errors that were set aside.
TlsDetails securedTlsDetails(const TlsOptions &options, const QSslSocket &socket, const QSslCertificate &peer,
                             const QStringList &ignoredErrors);
