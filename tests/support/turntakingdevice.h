#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>

/// The Python device of fixtures/turntaking_device.py: one TCP connection on 127.0.0.1, a
/// greeting, an "echo:" answer per line, "bye" closes it from the device's side. What it
/// read comes back from received().
class TurnTakingDevice
{
public:
    ~TurnTakingDevice()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    /// Starts the device; its port, or 0 and `error`. Without `greet` it speaks only when
    /// spoken to, so every block it sends answers one line.
    quint16 start(QString *error, bool greet = true)
    {
        QStringList arguments{QStringLiteral("-u"), QStringLiteral(WIRELARK_TEST_FIXTURES "/turntaking_device.py")};
        if (!greet)
            arguments << QStringLiteral("--no-greeting");
        m_process.start(QStringLiteral("python3"), arguments);
        if (!m_process.waitForStarted(10000)) {
            *error = QStringLiteral("python3 did not start: ") + m_process.errorString();
            return 0;
        }
        QDeadlineTimer deadline(15000);
        QByteArray output;
        while (!deadline.hasExpired()) {
            m_process.waitForReadyRead(100);
            output += m_process.readAllStandardOutput();
            const qsizetype end = output.indexOf('\n');
            if (end >= 0 && output.startsWith("PORT ")) {
                m_pendingOutput = output.mid(end + 1);
                return quint16(output.left(end).mid(5).trimmed().toUInt());
            }
            if (m_process.state() == QProcess::NotRunning)
                break;
        }
        *error = QStringLiteral("the device did not start: ") + QString::fromLocal8Bit(output)
            + QString::fromLocal8Bit(m_process.readAllStandardError());
        return 0;
    }

    /// Reads what the device has printed so far (without waiting).
    void poll()
    {
        m_pendingOutput += m_process.readAllStandardOutput();
        qsizetype end = 0;
        while ((end = m_pendingOutput.indexOf('\n')) >= 0) {
            const QByteArray line = m_pendingOutput.left(end).trimmed();
            m_pendingOutput.remove(0, end + 1);
            if (line.startsWith("GOT "))
                m_received += QByteArray::fromHex(line.mid(4));
            else if (line == "CLIENT CLOSED")
                m_clientClosed = true;
        }
    }
    QByteArray received()
    {
        m_process.waitForReadyRead(0);
        poll();
        return m_received;
    }
    bool clientClosed()
    {
        m_process.waitForReadyRead(0);
        poll();
        return m_clientClosed;
    }

private:
    QProcess m_process;
    QByteArray m_pendingOutput;
    QByteArray m_received;
    bool m_clientClosed = false;
};
