#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

/// A certificate authority made with openssl at test time, for TLS peers of the tests.
/// Nothing it makes is trusted outside the process that calls trustInThisProcess().
class TestCa
{
public:
    struct Issued {
        QSslCertificate certificate;
        QSslKey key;
        /// The PEM files of the certificate and its key, for peers outside the process.
        QString certFile;
        QString keyFile;
        bool isNull() const { return certificate.isNull() || key.isNull(); }
        /// The default TLS configuration presenting this certificate, for a test's server.
        QSslConfiguration serverConfiguration() const;
    };

    /// Makes the CA's key and certificate; false and `error` when openssl fails.
    bool create(QString *error = nullptr);

    /// A server certificate signed by this CA, valid for the given DNS names and IP
    /// addresses (subjectAltName).
    /// `days` < 0 gives a certificate that expired before it became valid, a day ago.
    Issued issue(const QString &commonName, const QStringList &dnsNames, const QStringList &ipAddresses,
                 QString *error = nullptr, int days = 2);
    /// A client certificate (extendedKeyUsage clientAuth) signed by this CA.
    Issued issueClient(const QString &commonName, QString *error = nullptr);
    /// A self-signed server certificate that no CA vouches for.
    Issued selfSigned(const QString &commonName, const QStringList &dnsNames, const QStringList &ipAddresses,
                      QString *error = nullptr);

    QSslCertificate caCertificate() const { return m_caCertificate; }
    /// The CA's certificate as a PEM file.
    QString caFile() const { return path(QStringLiteral("ca.pem")); }
    /// Adds the CA to the default TLS configuration of this process only.
    void trustInThisProcess() const;

private:
    bool openssl(const QStringList &arguments, QString *error);
    QString path(const QString &name) const { return m_dir.filePath(name); }
    Issued load(const QString &certFile, const QString &keyFile, QString *error);
    bool writeExtensions(const QString &file, const QStringList &dnsNames, const QStringList &ipAddresses,
                         QString *error, const QByteArray &usage = "serverAuth");
    Issued sign(const QString &commonName, const QStringList &dnsNames, const QStringList &ipAddresses,
                QString *error, int days, const QByteArray &usage);

    QTemporaryDir m_dir;
    QSslCertificate m_caCertificate;
    int m_serial = 0;
};
