#pragma once

#include "packet/tls.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

/// The packet editor's TLS fields: whom an SSL packet trusts, the host name it checks and
/// sends, and its client certificate. It holds the fields as typed; options() is what they
/// say once they are complete, and optionsEdited() follows every change that leaves them so.
class TlsOptionsEditor : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The packet editor owns its TLS fields.")
    /// 0 the system's authorities, 1 a CA file, 2 a pinned certificate, 3 no verification.
    Q_PROPERTY(int trust READ trust WRITE setTrust NOTIFY changed)
    Q_PROPERTY(QString caFile READ caFile WRITE setCaFile NOTIFY changed)
    /// The fingerprint as typed or pasted; saved in its canonical form.
    Q_PROPERTY(QString pinText READ pinText WRITE setPinText NOTIFY changed)
    Q_PROPERTY(QString serverName READ serverName WRITE setServerName NOTIFY changed)
    Q_PROPERTY(QString certFile READ certFile WRITE setCertFile NOTIFY changed)
    Q_PROPERTY(QString keyFile READ keyFile WRITE setKeyFile NOTIFY changed)
    /// What keeps the fields from being saved, empty when nothing does.
    Q_PROPERTY(QString error READ error NOTIFY changed)
    /// The trust line the packet's records will show ("Trust: …").
    Q_PROPERTY(QString summary READ summary NOTIFY changed)
public:
    enum Trust { System, CaFile, Pin, None };
    Q_ENUM(Trust)

    explicit TlsOptionsEditor(QObject *parent = nullptr);

    /// Shows a packet's options; nothing is edited yet.
    void load(const TlsOptions &options);
    /// The options the fields give; the last complete ones while error() is not empty.
    TlsOptions options() const { return m_options; }
    bool isComplete() const { return error().isEmpty(); }

    int trust() const { return m_trust; }
    void setTrust(int trust);
    QString caFile() const { return m_caFile; }
    void setCaFile(const QString &path);
    QString pinText() const { return m_pinText; }
    void setPinText(const QString &text);
    QString serverName() const { return m_serverName; }
    void setServerName(const QString &name);
    QString certFile() const { return m_certFile; }
    void setCertFile(const QString &path);
    QString keyFile() const { return m_keyFile; }
    void setKeyFile(const QString &path);
    QString error() const;
    QString summary() const { return fromFields().trustLine(); }

    /// A file picker's answer (a file: URL) as the path the fields keep.
    Q_INVOKABLE static QString pathOf(const QUrl &url);

Q_SIGNALS:
    void changed();
    /// The fields changed and are complete: options() holds them.
    void optionsEdited(const TlsOptions &options);

private:
    TlsOptions fromFields() const;
    void edited();

    int m_trust = System;
    QString m_caFile;
    QString m_pinText;
    QString m_serverName;
    QString m_certFile;
    QString m_keyFile;
    TlsOptions m_options;
};
