#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

/// An `openssl s_server` on 127.0.0.1, on a port the system chooses, answering every line
/// with the line reversed (-rev): a TLS device the tests cannot talk into trusting them.
class OpensslPeer
{
public:
    struct Options {
        QString certFile;
        QString keyFile;
        /// "-tls1_2" or "-tls1_3" to allow only that version; empty for both.
        QString version;
        /// Requires a client certificate signed by this CA.
        QString clientCaFile;
    };

    ~OpensslPeer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    /// Starts the server and waits until it accepts; 0 and `error` when it does not.
    quint16 start(const Options &options, QString *error)
    {
        QStringList arguments{"s_server", "-accept", "127.0.0.1:0", "-cert", options.certFile, "-key",
                              options.keyFile, "-rev"};
        if (!options.version.isEmpty())
            arguments << options.version;
        if (!options.clientCaFile.isEmpty())
            arguments << "-Verify" << "1" << "-CAfile" << options.clientCaFile;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("openssl"), arguments);
        static const QRegularExpression accepting(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)"));
        QDeadlineTimer deadline(15000);
        QByteArray output;
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(200);
            output += m_process.readAll();
            const QRegularExpressionMatch match = accepting.match(QString::fromLatin1(output));
            if (match.hasMatch())
                return quint16(match.captured(1).toUInt());
        }
        *error = QStringLiteral("openssl s_server did not start: ") + QString::fromLocal8Bit(output);
        return 0;
    }

private:
    QProcess m_process;
};
