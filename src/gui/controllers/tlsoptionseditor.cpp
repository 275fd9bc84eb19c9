/*
 * Keeps a packet's TLS fields as typed and turns them into options whenever they are complete.
 * load() fills the fields from existing options without reporting an edit. A setter that changes
 * something ends in edited(), which asks error() whether the fields can stand and only then
 * rebuilds the options through fromFields(). An incomplete edit leaves the last complete options
 * in place.
 */
#include "controllers/tlsoptionseditor.h"

#include <QUrl>

TlsOptionsEditor::TlsOptionsEditor(QObject *parent)
    : QObject(parent)
{
}

void TlsOptionsEditor::load(const TlsOptions &options)
{
    m_options = options;
    switch (options.trust()) {
    case TlsOptions::Trust::System:
        m_trust = System;
        break;
    case TlsOptions::Trust::CaFile:
        m_trust = CaFile;
        break;
    case TlsOptions::Trust::Pin:
        m_trust = Pin;
        break;
    case TlsOptions::Trust::None:
        m_trust = None;
        break;
    }
    m_caFile = options.caFile;
    m_pinText = options.pin;
    m_serverName = options.serverName;
    m_certFile = options.certFile;
    m_keyFile = options.keyFile;
    Q_EMIT changed();
}

TlsOptions TlsOptionsEditor::fromFields() const
{
    TlsOptions options;
    // Only the chosen trust is kept: a CA file typed before a pin was chosen does not linger.
    if (m_trust == CaFile)
        options.caFile = m_caFile.trimmed();
    // A pin that does not normalize is passed on trimmed: edited() never stores it, but summary()
    // calls this method for incomplete fields too.
    if (m_trust == Pin)
        options.pin = normalizedPin(m_pinText).value_or(m_pinText.trimmed());
    options.insecure = m_trust == None;
    options.serverName = m_serverName.trimmed();
    options.certFile = m_certFile.trimmed();
    options.keyFile = m_keyFile.trimmed();
    return options;
}

QString TlsOptionsEditor::error() const
{
    if (m_trust == CaFile && m_caFile.trimmed().isEmpty())
        return tr("Give the CA file to trust, or choose another trust.");
    if (m_trust == Pin && !normalizedPin(m_pinText))
        return tr("The pin is the SHA-256 fingerprint of the peer's certificate: 64 hexadecimal digits, "
                  "with or without colons.");
    // Blank counts as unset, so a key path of spaces needs no certificate; fromFields() trims it
    // to nothing as well.
    if (!m_keyFile.trimmed().isEmpty() && m_certFile.trimmed().isEmpty())
        return tr("A client key needs its certificate.");
    return {};
}

void TlsOptionsEditor::edited()
{
    if (isComplete()) {
        // Stored before the signal, so a slot that calls options() sees the same value it was
        // handed.
        m_options = fromFields();
        Q_EMIT optionsEdited(m_options);
    }
    Q_EMIT changed();
}

void TlsOptionsEditor::setTrust(int trust)
{
    // The range test relies on System being the first enumerator and None the last: -1 and 4 are
    // ignored.
    if (trust < System || trust > None || trust == m_trust)
        return;
    m_trust = trust;
    edited();
}

#define WIRELARK_TLS_FIELD(Setter, member)                                                         \
    void TlsOptionsEditor::Setter(const QString &value)                                            \
    {                                                                                              \
        if (member == value)                                                                       \
            return;                                                                                \
        member = value;                                                                            \
        edited();                                                                                  \
    }

WIRELARK_TLS_FIELD(setCaFile, m_caFile)
WIRELARK_TLS_FIELD(setPinText, m_pinText)
WIRELARK_TLS_FIELD(setServerName, m_serverName)
WIRELARK_TLS_FIELD(setCertFile, m_certFile)
WIRELARK_TLS_FIELD(setKeyFile, m_keyFile)

QString TlsOptionsEditor::pathOf(const QUrl &url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.toString();
}
