#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

/// How an SSL packet trusts its peer and what it presents itself. All empty is today's
/// default: the system's authorities, the destination's address as the name to check, no
/// client certificate. Only paths are kept for the client certificate and its key: the key
/// itself never lands in the store, the settings or an exported file.
struct TlsOptions {
    /// PEM or DER file of the authorities to trust instead of the system's.
    QString caFile;
    /// SHA-256 fingerprint of the peer's certificate, in canonical form (normalizedPin): the
    /// connection is trusted when the peer shows exactly this certificate, whoever signed it,
    /// whatever name it carries and even when it has expired.
    QString pin;
    /// No verification at all; shown plainly on the packet and on every record it makes.
    bool insecure = false;
    /// The host name to check and to send as SNI when it differs from the address.
    QString serverName;
    /// Client certificate (PEM or DER) and its unencrypted private key; the key may sit in
    /// the certificate's file, then keyFile stays empty.
    QString certFile;
    QString keyFile;

    enum class Trust { System, CaFile, Pin, None };
    /// What decides trust: no verification over a pin over a CA file over the system.
    Trust trust() const;
    bool isDefault() const;
    bool hasClientCertificate() const { return !certFile.isEmpty(); }

    /// One line for a packet or a record: "Trust: …".
    QString trustLine() const;

    /// The non-empty fields as a JSON object (the store's text and the import format); an
    /// empty object for the default.
    QJsonObject toJson() const;
    /// Reads toJson()'s form; unknown keys are ignored. Sets `error` (naming the key) and
    /// returns nothing when a known key has the wrong type or the pin is not a fingerprint.
    static std::optional<TlsOptions> fromJson(const QJsonObject &object, QString *error = nullptr);
    /// The store's text: compact JSON, or nothing for the default.
    std::optional<QString> toStoreText() const;
    /// Reads the store's text; nothing or unreadable text gives the default.
    static TlsOptions fromStoreText(const std::optional<QString> &text);

    friend bool operator==(const TlsOptions &, const TlsOptions &) = default;
};

size_t qHash(const TlsOptions &options, size_t seed = 0) noexcept;

/// A SHA-256 fingerprint as people copy it: 64 hexadecimal digits in either case, with or
/// without ':' or spaces between the bytes, optionally after "sha256:", "sha256/" or
/// "SHA256 Fingerprint=". Canonical form: upper-case pairs separated by ':'. Nothing when the
/// text is not a fingerprint.
std::optional<QString> normalizedPin(QStringView text);

/// "2026-12-19 10:32 UTC" for a stored ISO 8601 time; other text as it is.
QString readableTime(const QString &iso);

/// What one TLS exchange showed: the session, the peer's certificate and how it was judged.
/// A failed handshake keeps the certificate (when the peer sent one) and the failure.
struct TlsDetails {
    QString protocol;    ///< "TLS 1.3"; empty when the handshake did not finish
    QString cipher;      ///< "TLS_AES_256_GCM_SHA384"
    QString subject;     ///< "CN=device, O=Maker"
    QString issuer;
    QString notBefore;   ///< ISO 8601, UTC
    QString notAfter;
    QString fingerprint; ///< SHA-256, canonical form (normalizedPin)
    bool verified = false;
    /// "Verified against the system's authorities", "Not verified: …", "Failed: …".
    QString verification;

    bool hasCertificate() const { return !fingerprint.isEmpty(); }
    /// The lines a record's detail, `log` and `send` print, in this order: session,
    /// certificate, fingerprint, verification (lines with nothing to say are left out).
    QStringList lines() const;

    QJsonObject toJson() const;
    static TlsDetails fromJson(const QJsonObject &object);
    std::optional<QString> toStoreText() const;
    /// Nothing for absent or unreadable text.
    static std::optional<TlsDetails> fromStoreText(const std::optional<QString> &text);

    friend bool operator==(const TlsDetails &, const TlsDetails &) = default;
};
