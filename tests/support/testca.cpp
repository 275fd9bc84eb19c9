/*
 * Makes short-lived certificates for TLS tests by running the openssl command and reading back the
 * PEM files it leaves in a temporary folder. create() has to succeed before issue() or
 * issueClient(), because sign() uses its ca.pem and ca.key; selfSigned() needs neither. m_serial
 * is shared by both ways of making a certificate and keeps their file names apart. A failed step
 * yields an Issued whose isNull() is true, with the reason in `error` if the caller gave one.
 */
#include "testca.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

static void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

bool TestCa::openssl(const QStringList &arguments, QString *error)
{
    QProcess process;
    // Merging stderr into stdout puts openssl's own diagnostics into the error text below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // The wait also fails when openssl cannot be started; a crash and a non-zero exit code are
    // checked separately.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        setError(error, QStringLiteral("openssl %1 failed: %2")
                            .arg(arguments.join(u' '), QString::fromLocal8Bit(process.readAll())));
        return false;
    }
    return true;
}

bool TestCa::create(QString *error)
{
    if (!m_dir.isValid()) {
        setError(error, QStringLiteral("no temporary folder"));
        return false;
    }
    // "-nodes" leaves the key unencrypted, so openssl never stops to ask for a passphrase. The
    // critical CA:TRUE and keyCertSign extensions are what let verifiers accept this certificate
    // as an issuer.
    if (!openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
                  "/CN=Wirelark Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"},
                 error))
        return false;
    const auto certs = QSslCertificate::fromPath(path("ca.pem"));
    if (certs.isEmpty()) {
        setError(error, QStringLiteral("CA certificate unreadable"));
        return false;
    }
    m_caCertificate = certs.first();
    return true;
}

bool TestCa::writeExtensions(const QString &file, const QStringList &dnsNames, const QStringList &ipAddresses,
                             QString *error, const QByteArray &usage)
{
    QStringList names;
    for (const QString &dns : dnsNames)
        names << QStringLiteral("DNS:") + dns;
    for (const QString &ip : ipAddresses)
        names << QStringLiteral("IP:") + ip;
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly)) {
        setError(error, out.errorString());
        return false;
    }
    QByteArray text = "basicConstraints=CA:FALSE\nextendedKeyUsage=" + usage + '\n';
    if (!names.isEmpty())
        text += "subjectAltName=" + names.join(u',').toUtf8() + '\n';
    // The text is flushed when `out` closes on return, before sign() hands the file to openssl.
    out.write(text);
    return true;
}

TestCa::Issued TestCa::load(const QString &certFile, const QString &keyFile, QString *error)
{
    Issued issued;
    const auto certs = QSslCertificate::fromPath(certFile);
    QFile keyIn(keyFile);
    if (certs.isEmpty() || !keyIn.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("issued certificate unreadable"));
        return issued;
    }
    issued.certificate = certs.first();
    issued.certFile = certFile;
    issued.keyFile = keyFile;
    // QSslKey must be told the algorithm. Ec matches the prime256v1 keys made here; another key
    // type would load as null.
    issued.key = QSslKey(keyIn.readAll(), QSsl::Ec, QSsl::Pem);
    // The certificate is already set at this point, so callers should test isNull(), which looks
    // at the key too.
    if (issued.key.isNull())
        setError(error, QStringLiteral("issued key unreadable"));
    return issued;
}

TestCa::Issued TestCa::issue(const QString &commonName, const QStringList &dnsNames,
                             const QStringList &ipAddresses, QString *error, int days)
{
    return sign(commonName, dnsNames, ipAddresses, error, days, "serverAuth");
}

TestCa::Issued TestCa::issueClient(const QString &commonName, QString *error)
{
    return sign(commonName, {}, {}, error, 2, "clientAuth");
}

TestCa::Issued TestCa::sign(const QString &commonName, const QStringList &dnsNames,
                            const QStringList &ipAddresses, QString *error, int days, const QByteArray &usage)
{
    // The counter rises before use and selfSigned() advances it as well: issue, selfSigned, issue
    // gives leaf1, self2, leaf3, with serial numbers 1001 and 1003 for the two leaves.
    const QString stem = QStringLiteral("leaf%1").arg(++m_serial);
    const QString ext = path(stem + ".ext");
    // Each step reads files left by the one before, and the chain stops at the first failure. The
    // extensions are passed at signing time because "x509 -req" does not take them from the
    // request by default.
    if (!writeExtensions(ext, dnsNames, ipAddresses, error, usage)
        || !openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     path(stem + ".key"), "-out", path(stem + ".csr"), "-subj", "/CN=" + commonName},
                    error)
        || !openssl({"x509", "-req", "-in", path(stem + ".csr"), "-CA", path("ca.pem"), "-CAkey",
                     path("ca.key"), "-set_serial", QString::number(1000 + m_serial), "-out",
                     path(stem + ".pem"), "-days", QString::number(days), "-extfile", ext},
                    error))
        return Issued();
    return load(path(stem + ".pem"), path(stem + ".key"), error);
}

TestCa::Issued TestCa::selfSigned(const QString &commonName, const QStringList &dnsNames,
                                  const QStringList &ipAddresses, QString *error)
{
    const QString stem = QStringLiteral("self%1").arg(++m_serial);
    // "-x509" writes a finished certificate signed with its own key, so trusting the test CA does
    // not make this one valid.
    QStringList args{"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", path(stem + ".key"), "-out", path(stem + ".pem"), "-days", "2", "-subj",
                     "/CN=" + commonName};
    QStringList names;
    for (const QString &dns : dnsNames)
        names << QStringLiteral("DNS:") + dns;
    for (const QString &ip : ipAddresses)
        names << QStringLiteral("IP:") + ip;
    if (!names.isEmpty())
        args << "-addext" << "subjectAltName=" + names.join(u',');
    if (!openssl(args, error))
        return Issued();
    return load(path(stem + ".pem"), path(stem + ".key"), error);
}

QSslConfiguration TestCa::Issued::serverConfiguration() const
{
    // The default is copied at the time of the call, so a CA added earlier by trustInThisProcess()
    // is included, and one added later is not.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(certificate);
    config.setPrivateKey(key);
    return config;
}

void TestCa::trustInThisProcess() const
{
    // This is a copy, so the change takes effect only once it is set back as the default. Call
    // create() first, as m_caCertificate is null until then.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(m_caCertificate);
    QSslConfiguration::setDefaultConfiguration(config);
}
