#pragma once

#include "packet/tls.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#include <optional>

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
