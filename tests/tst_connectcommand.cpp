// `wirelark connect` as a process with its stdin and stdout on pipes, against the Python
// device that talks in turns and openssl s_server, each run in a home of its own.

#include "support/closedport.h"
#include "support/opensslpeer.h"
#include "support/programhome.h"
#include "support/testca.h"
#include "support/turntakingdevice.h"

#include "packet/hexdump.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// The inherited run() hands back an exit code and the whole output, so it suits commands that end
// by themselves. start() hands back a live process instead, whose stdin a test can hold open and
// whose stdout it can read in steps.
class ConnectHome : public ProgramHome
{
public:
    // The caller owns the process. A program that does not start is not reported here; it shows up
    // later as -1 from finish().
    std::unique_ptr<QProcess> start(const QStringList &arguments) const
    {
        auto process = std::make_unique<QProcess>();
        // Environment and working directory have to be set before start(), as the child takes them
        // over at that moment.
        process->setProcessEnvironment(m_env);
        process->setWorkingDirectory(m_dir.path());
        process->start(QStringLiteral(WIRELARK_EXECUTABLE), QStringList{QStringLiteral("connect")} + arguments);
        process->waitForStarted(10000);
        return process;
    }

    /// The traffic log as `log --json` prints it, newest first.
    QList<QJsonObject> log() const
    {
        QList<QJsonObject> records;
        // The output ends in a line end, so split() leaves an empty piece after the last record;
        // the check below drops it.
        for (const QByteArray &line : run({QStringLiteral("log"), QStringLiteral("--json")}).out.split('\n')) {
            if (!line.isEmpty())
                records << QJsonDocument::fromJson(line).object();
        }
        return records;
    }
};

/// Waits until the process's stdout holds `expected` (or ends with it gone); what it holds.
QByteArray waitForOutput(QProcess &process, QByteArray &seen, const QByteArray &expected, int timeoutMs = 10000)
{
    // `seen` grows over several calls, so text that came in with an earlier answer satisfies a
    // later wait at once.
    QDeadlineTimer deadline(timeoutMs);
    while (!seen.contains(expected) && !deadline.hasExpired() && process.state() == QProcess::Running) {
        // The wait is cut into slices of 50 ms so that the deadline and the process state are
        // looked at again between them. Output that arrives with the exit may stay in the
        // process's buffer, which is why some tests read the rest after finish().
        process.waitForReadyRead(50);
        seen += process.readAllStandardOutput();
    }
    return seen;
}

// For conditions inside the test process, such as what the device has received. qWait() runs the
// event loop between the looks, and done() is asked once more at the end, so a condition met right
// at the deadline still counts.
bool waitFor(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(20);
    return done();
}

// Returns the exit code, or -1 for a process that hung and was killed or that crashed. Call it
// while QProcess still counts the process as running, since waitForFinished() is also false for
// one already seen to end. Stdout is left in the buffer for the caller.
int finish(QProcess &process, QByteArray *err = nullptr)
{
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    if (err)
        *err = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Taken from openssl so that the pin does not depend on the program's own hashing. It prints a
// label, an equals sign and the digits: "sha256 Fingerprint=AB:CD" gives "AB:CD". If openssl
// fails, the result is empty.
QString opensslFingerprint(const QString &certFile)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), {"x509", "-noout", "-fingerprint", "-sha256", "-in", certFile});
    process.waitForFinished(10000);
    return QString::fromLatin1(process.readAllStandardOutput()).trimmed().section(u'=', 1);
}

} // namespace

// Each case builds its device or peer and its home as locals, so no log carries over from one to
// the next and a case can run alone.
class ConnectCommandTest : public QObject
{
    Q_OBJECT

private slots:
    // Turns by line: each line goes out with its line end, each answer comes out on stdout,
    // Ctrl-D (the end of stdin) closes the session after the last write, and the log holds
    // the whole session, each answer naming the send before it.
    void talksInTurnsAndRecordsTheSession()
    {
        TurnTakingDevice device;
        QString error;
        const quint16 port = device.start(&error);
        QVERIFY2(port, qPrintable(error));
        ConnectHome home;
        auto process = home.start({QStringLiteral("127.0.0.1:%1").arg(port)});
        QByteArray out;
        // Waiting for the greeting before the first write fixes the order of the log records that
        // are checked by position below.
        QVERIFY(waitForOutput(*process, out, "hello\n").contains("hello\n"));
        process->write("one\n");
        QVERIFY(waitForOutput(*process, out, "echo:one\n").contains("echo:one\n"));
        // "three" has no line end, so it is held back until the end of stdin.
        process->write("two\nthree");
        QVERIFY(waitForOutput(*process, out, "echo:two\n").contains("echo:two\n"));
        process->closeWriteChannel();
        QByteArray err;
        QCOMPARE(finish(*process, &err), 0);
        out += process->readAllStandardOutput();
        // Just the start is compared: what the device may answer to the unended "three" is left
        // open.
        QVERIFY(out.startsWith("hello\necho:one\necho:two\n"));
        QVERIFY(waitFor([&] { return device.clientClosed(); }));
        // The last, unended line went out at the end of the input.
        QCOMPARE(device.received(), QByteArray("one\ntwo\nthree"));

        const QList<QJsonObject> log = home.log();
        // Opened, hello, one, echo:one, two, echo:two and closed make seven records; the send of
        // "three" comes on top.
        QVERIFY(log.size() >= 7);
        const QString session = log.first().value(u"session").toObject().value(u"id").toString();
        QCOMPARE(session.size(), 36);
        for (const QJsonObject &record : log)
            QCOMPARE(record.value(u"session").toObject().value(u"id").toString(), session);
        // With the newest record first, first() is the closing of the session and last() its
        // opening.
        QCOMPARE(log.first().value(u"session").toObject().value(u"by").toString(), QStringLiteral("you"));
        QCOMPARE(log.last().value(u"session").toObject().value(u"event").toString(), QStringLiteral("opened"));
        // Oldest first: opened, hello, one, echo:one, ...
        QList<QJsonObject> oldest(log.rbegin(), log.rend());
        // Positions 0 and 1 are the opening and the greeting, so 2 is the first send. The log
        // spells a line end as a backslash and an n, hence the doubled backslash.
        QCOMPARE(oldest.at(2).value(u"asciistring").toString(), QStringLiteral("one\\n"));
        QCOMPARE(oldest.at(3).value(u"replyTo").toString(), oldest.at(2).value(u"id").toString());
        QVERIFY(oldest.at(3).value(u"rttMs").isDouble());
        // The plain log names a session by the first eight characters of its id.
        QVERIFY(QString::fromUtf8(home.run({QStringLiteral("log")}).out)
                    .contains(QStringLiteral("Session %1 closed by you").arg(session.left(8))));
    }

    // --raw sends what is read as it is read, a line end or not; by line, a part of a line
    // waits for its end.
    void rawAndByLine_data()
    {
        // Both rows send "par" and then "tial\n"; they differ in what the device holds between the
        // two writes.
        QTest::addColumn<bool>("raw");
        QTest::newRow("raw") << true;
        QTest::newRow("by line") << false;
    }
    void rawAndByLine()
    {
        QFETCH(bool, raw);
        TurnTakingDevice device;
        QString error;
        const quint16 port = device.start(&error);
        QVERIFY2(port, qPrintable(error));
        ConnectHome home;
        QStringList arguments{QStringLiteral("127.0.0.1:%1").arg(port)};
        if (raw)
            arguments << QStringLiteral("--raw");
        auto process = home.start(arguments);
        QByteArray out;
        QVERIFY(waitForOutput(*process, out, "hello\n").contains("hello\n"));
        process->write("par");
        if (raw) {
            QVERIFY(waitFor([&] { return device.received() == "par"; }));
        } else {
            // That nothing arrives cannot be waited for, so a fixed pause gives a part sent too
            // early the time to show up.
            QTest::qWait(500);
            QCOMPARE(device.received(), QByteArray());
        }
        process->write("tial\n");
        QVERIFY(waitForOutput(*process, out, "echo:partial\n").contains("echo:partial\n"));
        process->closeWriteChannel();
        QCOMPARE(finish(*process), 0);
        // The two writes join to one line in both modes, with no byte lost or sent twice.
        QCOMPARE(device.received(), QByteArray("partial\n"));
    }

    // --hex writes what arrives as a hex dump; the peer's close ends the command with 0.
    void hexDumpAndPeerClose()
    {
        TurnTakingDevice device;
        QString error;
        const quint16 port = device.start(&error);
        QVERIFY2(port, qPrintable(error));
        ConnectHome home;
        auto process = home.start({QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--hex")});
        QByteArray out;
        // The expected text comes from hexDump() itself, so this case ties the command to that
        // format without repeating its layout.
        const QByteArray greeting = hexDump("hello\n").toUtf8();
        QVERIFY(waitForOutput(*process, out, greeting).contains(greeting));
        process->write("bye\n");
        // stdin stays open: the device's close alone ends it.
        QCOMPARE(finish(*process), 0);
        out += process->readAllStandardOutput();
        // An exact comparison: the two dumps follow each other directly and nothing else may
        // appear on stdout.
        QCOMPARE(out, greeting + hexDump("bye\n").toUtf8());
        QCOMPARE(home.log().first().value(u"session").toObject().value(u"by").toString(), QStringLiteral("peer"));
    }

    // --idle closes a quiet session; the command ends with 0 and the log says why.
    void idleTimeOut()
    {
        TurnTakingDevice device;
        QString error;
        const quint16 port = device.start(&error);
        QVERIFY2(port, qPrintable(error));
        ConnectHome home;
        auto process = home.start({QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--idle"),
                                   QStringLiteral("1")});
        // Nothing is written and stdin stays open, so the idle limit of one second is what ends
        // the process, well inside the 15 s that finish() allows.
        QCOMPARE(finish(*process), 0);
        const QJsonObject closing = home.log().first().value(u"session").toObject();
        QCOMPARE(closing.value(u"by").toString(), QStringLiteral("idle"));
        QCOMPARE(closing.value(u"idleSeconds").toDouble(), 1.0);
    }

    // An SSL session pinned to a device's self-made certificate talks; a wrong pin and a
    // refused connection end with 1 and the cause on stderr.
    void sslAndFailures()
    {
        TestCa ca;
        QString error;
        QVERIFY2(ca.create(&error), qPrintable(error));
        const TestCa::Issued cert = ca.selfSigned("printer", {}, {"127.0.0.1"}, &error);
        QVERIFY2(!cert.isNull(), qPrintable(error));
        OpensslPeer peer;
        const quint16 port = peer.start({cert.certFile, cert.keyFile, QString(), QString()}, &error);
        QVERIFY2(port, qPrintable(error));
        const QString pin = opensslFingerprint(cert.certFile);
        QVERIFY(!pin.isEmpty());
        ConnectHome home;
        const QString destination = QStringLiteral("127.0.0.1:%1").arg(port);

        auto process = home.start({QStringLiteral("--ssl"), QStringLiteral("--pin"), pin, destination});
        // Written without waiting for the handshake; the line has to be kept until the session is
        // open. The peer answers with the line reversed.
        process->write("abc\n");
        QByteArray out;
        QVERIFY(waitForOutput(*process, out, "cba\n").contains("cba\n"));
        process->closeWriteChannel();
        QCOMPARE(finish(*process), 0);
        // The oldest record is the opening, which carries the TLS details.
        const QJsonObject opened = home.log().last();
        QCOMPARE(opened.value(u"session").toObject().value(u"event").toString(), QStringLiteral("opened"));
        QCOMPARE(opened.value(u"tlsDetails").toObject().value(u"verification").toString(),
                 QStringLiteral("the pinned certificate (set aside: The certificate is self-signed, and untrusted)"));

        // 64 hex digits are the 32 bytes of a SHA-256 value, so this pin is well formed and fails
        // in the handshake with 1 instead of as a usage error with 2. It has no colons, unlike the
        // one from openssl, so both spellings are covered.
        auto wrongPin = home.start({QStringLiteral("--ssl"), QStringLiteral("--pin"), QString(64, u'A'), destination});
        QByteArray err;
        QCOMPARE(finish(*wrongPin, &err), 1);
        QVERIFY2(err.contains("TLS handshake failed: the peer's certificate is not the pinned one"), err.constData());

        ClosedTcpPort closed;
        auto refused = home.start({QStringLiteral("127.0.0.1:%1").arg(closed.port())});
        // finish() replaces the contents of `err`, so what is searched here comes from this
        // process alone.
        QCOMPARE(finish(*refused, &err), 1);
        QVERIFY2(err.contains("Failed to connect: Connection refused"), err.constData());
    }

    void usageErrors_data()
    {
        // The message is looked for as a part of stderr, so a row may give a fragment such as
        // "--idle".
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no destination") << QStringList{} << "Give the device as HOST:PORT.";
        QTest::newRow("two destinations") << QStringList{"a:1", "b:2"} << "Give one HOST:PORT, not 2 arguments.";
        QTest::newRow("no port") << QStringList{"device"} << "Give the destination as HOST:PORT, not 'device'.";
        QTest::newRow("port out of range") << QStringList{"device:70000"} << "The port is 1 to 65535, not '70000'.";
        // "::1:7" could itself be an address, so the port cannot be told apart without brackets.
        QTest::newRow("IPv6 without brackets") << QStringList{"::1:7"} << "An IPv6 address goes in brackets: [::1]:7.";
        QTest::newRow("trust without --ssl") << QStringList{"--insecure", "device:7"} << "go with --ssl.";
        QTest::newRow("negative idle") << QStringList{"--idle", "-1", "device:7"} << "--idle";
    }
    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        ConnectHome home;
        auto process = home.start(arguments);
        QByteArray err;
        // Exit code 2 sets a wrong command line apart from a failed connection, which ends with 1.
        QCOMPARE(finish(*process, &err), 2);
        QVERIFY2(err.contains(message.toUtf8()), err.constData());
    }

    void helpHasAnExample()
    {
        ConnectHome home;
        const ProgramHome::Run help = home.run({QStringLiteral("connect"), QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.contains("Usage: wirelark connect [options] HOST:PORT"));
        QVERIFY(help.out.contains("Examples:"));
        for (const char *option : {"--ssl", "--cafile", "--pin", "--insecure", "--servername", "--cert", "--key",
                                   "--raw", "--hex", "--idle"})
            QVERIFY2(help.out.contains(option), option);
        // simplified() turns line breaks and runs of spaces into single spaces, so the phrase is
        // found even where the help text wraps inside it.
        QVERIFY(help.out.simplified().contains("300 s as shipped"));
    }
};

// A core application is enough for the processes and the event loop, so the suite needs no
// display.
QTEST_GUILESS_MAIN(ConnectCommandTest)
#include "tst_connectcommand.moc"
