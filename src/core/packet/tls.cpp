/*
 * Decides how a TLS peer is trusted, words that for people, and moves options and exchange details
 * between structs, JSON and store text. The two JSON readers differ in strictness: options are
 * refused when a known key has the wrong type, while details take what they can and leave the rest
 * empty. A pin read from JSON goes through normalizedPin(), so one fingerprint typed in different
 * ways gives equal options.
 */
#include "packet/tls.h"
#include "packet/storejson.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QJsonDocument>

using L = QLatin1StringView;

// The first match wins, so a CA file set beside a pin has no effect here, and trustLine() does not
// mention it.
TlsOptions::Trust TlsOptions::trust() const
{
    if (insecure)
        return Trust::None;
    if (!pin.isEmpty())
        return Trust::Pin;
    if (!caFile.isEmpty())
        return Trust::CaFile;
    return Trust::System;
}

// A member added to the struct is compared here without a change, but toJson() and fromJson() need
// it added by hand, or the store loses it.
bool TlsOptions::isDefault() const
{
    return *this == TlsOptions();
}

QString TlsOptions::trustLine() const
{
    QString line;
    switch (trust()) {
    case Trust::System:
        line = QStringLiteral("Trust: the system's authorities");
        break;
    case Trust::CaFile:
        line = QStringLiteral("Trust: the authorities in ") + caFile;
        break;
    case Trust::Pin:
        line = QStringLiteral("Trust: the pinned certificate SHA-256 ") + pin;
        break;
    case Trust::None:
        line = QStringLiteral("Trust: none, the peer's certificate is not verified");
        break;
    }
    // Added under every kind of trust: the name is also sent as SNI, so it matters even when
    // nothing is verified.
    if (!serverName.isEmpty())
        line += QStringLiteral("; name ") + serverName;
    if (hasClientCertificate())
        line += QStringLiteral("; client certificate ") + certFile;
    return line;
}

QJsonObject TlsOptions::toJson() const
{
    QJsonObject object;
    // Leaving out an empty field loses nothing, as fromJson() reads a missing key as empty.
    auto put = [&](const char *key, const QString &value) {
        if (!value.isEmpty())
            object.insert(L(key), value);
    };
    put("caFile", caFile);
    put("pin", pin);
    if (insecure)
        object.insert(L("insecure"), true);
    put("serverName", serverName);
    put("certFile", certFile);
    put("keyFile", keyFile);
    return object;
}

std::optional<TlsOptions> TlsOptions::fromJson(const QJsonObject &object, QString *error)
{
    TlsOptions options;
    // Returns false in every case so that text() can report and fail in one statement; the message
    // reads like: key "tls.caFile" is not a string.
    auto fail = [&](const char *key, const char *what) {
        if (error)
            *error = QStringLiteral("key \"tls.%1\" %2").arg(L(key), L(what));
        return false;
    };
    // A missing or null key counts as success and leaves `out` as it was.
    auto text = [&](const char *key, QString &out) {
        const QJsonValue value = object.value(L(key));
        if (value.isUndefined() || value.isNull())
            return true;
        if (!value.isString())
            return fail(key, "is not a string");
        out = value.toString();
        return true;
    };
    // The raw pin stays in a local, so only its canonical form ever reaches the options. The chain
    // below stops at the first bad key, which is the one the error names.
    QString pin;
    if (!text("caFile", options.caFile) || !text("pin", pin) || !text("serverName", options.serverName)
        || !text("certFile", options.certFile) || !text("keyFile", options.keyFile))
        return std::nullopt;
    const QJsonValue insecure = object.value(L("insecure"));
    if (!insecure.isUndefined() && !insecure.isNull()) {
        // Checked by hand because toBool() would quietly turn the string "true" or the number 1
        // into false.
        if (!insecure.isBool()) {
            fail("insecure", "is not true or false");
            return std::nullopt;
        }
        options.insecure = insecure.toBool();
    }
    // An empty pin means no pin; normalizedPin() would refuse it for lacking digits.
    if (!pin.isEmpty()) {
        const std::optional<QString> canonical = normalizedPin(pin);
        if (!canonical) {
            fail("pin", "is not a SHA-256 fingerprint");
            return std::nullopt;
        }
        options.pin = *canonical;
    }
    return options;
}

std::optional<QString> TlsOptions::toStoreText() const
{
    if (isDefault())
        return std::nullopt;
    return storeJsonText(toJson());
}

// One bad value drops the whole object: a valid pin stored beside a numeric caFile gives the
// defaults, and no error is reported.
TlsOptions TlsOptions::fromStoreText(const std::optional<QString> &text)
{
    const std::optional<QJsonObject> object = storeJsonObject(text);
    return object ? fromJson(*object).value_or(TlsOptions()) : TlsOptions();
}

// Covers the same fields as operator==, so equal options hash alike.
size_t qHash(const TlsOptions &o, size_t seed) noexcept
{
    return qHashMulti(seed, o.caFile, o.pin, o.insecure, o.serverName, o.certFile, o.keyFile);
}

std::optional<QString> normalizedPin(QStringView text)
{
    QStringView rest = text.trimmed();
    // At most one prefix is removed. The four differ right after "sha256", so their order does not
    // matter.
    for (const char *prefix : {"sha256 fingerprint=", "sha256:", "sha256/", "sha256="}) {
        if (rest.startsWith(L(prefix), Qt::CaseInsensitive)) {
            rest = rest.mid(qsizetype(qstrlen(prefix))).trimmed();
            break;
        }
    }
    QString digits;
    for (QChar c : rest) {
        // Separators are skipped wherever they stand, so "a:b1 2" collects the digits AB12.
        if (c == u':' || c == u' ')
            continue;
        const char16_t u = c.unicode();
        // Plain ranges, because QChar::isDigit() also accepts the digits of other scripts.
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F')))
            return std::nullopt;
        digits += c.toUpper();
    }
    // SHA-256 has 32 bytes of two digits each; a shorter or longer digest is refused here.
    if (digits.size() != 64)
        return std::nullopt;
    // The 64 digits become 32 pairs with 31 colons, 95 characters in all.
    QString canonical;
    for (qsizetype i = 0; i < digits.size(); i += 2) {
        if (i > 0)
            canonical += u':';
        canonical += QStringView(digits).mid(i, 2);
    }
    return canonical;
}

// A time with an offset is converted: "2026-12-19T12:32:00+02:00" gives "2026-12-19 10:32 UTC".
QString readableTime(const QString &iso)
{
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODate);
    return time.isValid() ? time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")) : iso;
}

QStringList TlsDetails::lines() const
{
    QStringList out;
    if (!protocol.isEmpty())
        out << protocol + (cipher.isEmpty() ? QString() : QStringLiteral(", ") + cipher);
    // The fingerprint alone decides whether a certificate is shown; a subject or issuer without it
    // prints nothing.
    if (hasCertificate()) {
        QString line = QStringLiteral("Certificate: ") + (subject.isEmpty() ? QStringLiteral("(no subject)") : subject);
        if (!issuer.isEmpty())
            line += QStringLiteral("; issued by ") + issuer;
        if (!notBefore.isEmpty() || !notAfter.isEmpty())
            line += QStringLiteral("; valid from %1 to %2").arg(readableTime(notBefore), readableTime(notAfter));
        out << line << QStringLiteral("SHA-256 ") + fingerprint;
    }
    if (!verification.isEmpty())
        out << QStringLiteral("Verification: ") + verification;
    return out;
}

// Unlike the options, every key is written even when its value is empty.
QJsonObject TlsDetails::toJson() const
{
    QJsonObject object;
    object.insert(L("protocol"), protocol);
    object.insert(L("cipher"), cipher);
    object.insert(L("subject"), subject);
    object.insert(L("issuer"), issuer);
    object.insert(L("notBefore"), notBefore);
    object.insert(L("notAfter"), notAfter);
    object.insert(L("fingerprint"), fingerprint);
    object.insert(L("verified"), verified);
    object.insert(L("verification"), verification);
    return object;
}

// Cannot fail: a missing or mistyped key reads as an empty string, and `verified` as false.
TlsDetails TlsDetails::fromJson(const QJsonObject &o)
{
    TlsDetails details;
    details.protocol = o.value(L("protocol")).toString();
    details.cipher = o.value(L("cipher")).toString();
    details.subject = o.value(L("subject")).toString();
    details.issuer = o.value(L("issuer")).toString();
    details.notBefore = o.value(L("notBefore")).toString();
    details.notAfter = o.value(L("notAfter")).toString();
    details.fingerprint = o.value(L("fingerprint")).toString();
    details.verified = o.value(L("verified")).toBool();
    details.verification = o.value(L("verification")).toString();
    return details;
}

std::optional<QString> TlsDetails::toStoreText() const
{
    return storeJsonText(toJson());
}

// Text holding "{}" gives details with empty fields, not nullopt.
std::optional<TlsDetails> TlsDetails::fromStoreText(const std::optional<QString> &text)
{
    const std::optional<QJsonObject> object = storeJsonObject(text);
    if (!object)
        return std::nullopt;
    return fromJson(*object);
}
