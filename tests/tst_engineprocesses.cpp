// The engine as separate processes see it: a serve killed mid-flood, two serves writing one
// store, a serve whose descriptor table fills, and send's exit status for a refused datagram.

#include "support/boundports.h"
#include "support/programhome.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <sys/resource.h>

#include <csignal>
#include <memory>

namespace {

/// A running serve and the ports it bound.
struct Serve {
    std::unique_ptr<QProcess> process;
    BoundPorts ports;
};

/// The program's child processes in a home of their own.
class Home : public ProgramHome
{
public:
    std::unique_ptr<QProcess> start(const QStringList &arguments, int fileLimit = 0) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_env);
        process->setProgram(QStringLiteral(WIRELARK_EXECUTABLE));
        process->setArguments(arguments);
        if (fileLimit > 0) {
            process->setChildProcessModifier([fileLimit] {
                const rlimit limit{rlim_t(fileLimit), rlim_t(fileLimit)};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            });
        }
        process->start();
        return process;
    }

    /// A serve with `options` that has said which ports its servers bound. Each server that
    /// is on takes a port the system chooses (--udp-port 0, --tcp-port 0), so no other test
    /// can take it first.
    Serve serve(const QStringList &options, int fileLimit = 0) const
    {
        Serve serve;
        serve.process = start(QStringList{QStringLiteral("serve"), QStringLiteral("--for"), QStringLiteral("60"),
                                          QStringLiteral("--udp-port"), QStringLiteral("0"),
                                          QStringLiteral("--tcp-port"), QStringLiteral("0")}
                                  + options,
                              fileLimit);
        const bool udpOn = !options.contains(QStringLiteral("--no-udp"));
        const bool tcpOn = !options.contains(QStringLiteral("--no-tcp"));
        QByteArray err;
        const bool up = QTest::qWaitFor(
            [&] {
                err += serve.process->readAllStandardError();
                serve.ports = BoundPorts::fromLog(err);
                return serve.ports.has(udpOn, tcpOn) || serve.process->state() == QProcess::NotRunning;
            },
            10000);
        if (!up || !serve.ports.has(udpOn, tcpOn))
            qWarning() << "serve did not start:" << err;
        return serve;
    }

    /// The traffic log, oldest first.
    QList<QJsonObject> log() const
    {
        auto process = start({QStringLiteral("log"), QStringLiteral("--json")});
        process->waitForFinished(60000);
        QList<QJsonObject> records;
        for (const QByteArray &line : process->readAllStandardOutput().split('\n')) {
            if (!line.isEmpty())
                records.prepend(QJsonDocument::fromJson(line).object());
        }
        return records;
    }
};

/// Waits until the process's stderr, gathered into `err`, holds `text`.
bool waitForLog(QProcess &process, QByteArray &err, const QByteArray &text, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            err += process.readAllStandardError();
            return err.contains(text);
        },
        timeoutMs);
}

/// Numbered datagrams "<tag>:<n>", in bursts with short pauses so a loaded machine keeps up.
void offer(QUdpSocket &socket, quint16 port, const QByteArray &tag, int from, int count)
{
    for (int i = from; i < from + count; ++i) {
        socket.writeDatagram(tag + ':' + QByteArray::number(i), QHostAddress::LocalHost, port);
        if (i % 50 == 49)
            QTest::qSleep(2);
    }
}

/// The numbers of the records carrying `tag`, in log order.
QList<int> numbersOf(const QList<QJsonObject> &records, const QString &tag)
{
    QList<int> numbers;
    for (const QJsonObject &record : records) {
        const QString text = record.value(u"asciistring").toString();
        if (text.startsWith(tag + u':'))
            numbers << text.mid(tag.size() + 1).toInt();
    }
    return numbers;
}

QList<int> range(int from, int count)
{
    QList<int> numbers;
    for (int i = from; i < from + count; ++i)
        numbers << i;
    return numbers;
}

} // namespace

class TestEngineProcesses : public QObject
{
    Q_OBJECT
private slots:
    // Killed without warning, a serve loses at most the group it had not committed: what is
    // stored is every datagram up to some point, in order, with none missing in between.
    // Whatever arrived well before the kill is stored.
    void killedServeKeepsAnUnbrokenPrefix()
    {
        Home home;
        const Serve serve = home.serve({QStringLiteral("--no-tcp")});
        const quint16 port = serve.ports.udp;
        QVERIFY(port != 0);
        QUdpSocket sender;
        offer(sender, port, "early", 0, 200);
        QTest::qWait(1000);
        offer(sender, port, "flood", 0, 3000);
        ::kill(pid_t(serve.process->processId()), SIGKILL);
        QVERIFY(serve.process->waitForFinished(10000));

        const QList<QJsonObject> log = home.log();
        QCOMPARE(numbersOf(log, QStringLiteral("early")), range(0, 200));
        const QList<int> flood = numbersOf(log, QStringLiteral("flood"));
        QCOMPARE(flood, range(0, int(flood.size())));
    }

    // Two serves record into one store at once; the store's lock makes one wait for the
    // other, and neither loses a record.
    void twoServesWritingOneStoreLoseNothing()
    {
        Home home;
        const Serve serveA = home.serve({QStringLiteral("--no-tcp")});
        const Serve serveB = home.serve({QStringLiteral("--no-tcp")});
        const quint16 first = serveA.ports.udp;
        const quint16 second = serveB.ports.udp;
        QVERIFY(first != 0 && second != 0 && first != second);
        QProcess *a = serveA.process.get();
        QProcess *b = serveB.process.get();
        QUdpSocket sender;
        constexpr int perServe = 1500;
        for (int i = 0; i < perServe; i += 100) {
            offer(sender, first, "a", i, 100);
            offer(sender, second, "b", i, 100);
        }
        QTest::qWait(1000);
        a->terminate();
        b->terminate();
        QVERIFY(a->waitForFinished(10000));
        QVERIFY(b->waitForFinished(10000));
        QCOMPARE(a->exitCode(), 0);
        QCOMPARE(b->exitCode(), 0);

        const QList<QJsonObject> log = home.log();
        QCOMPARE(numbersOf(log, QStringLiteral("a")), range(0, perServe));
        QCOMPARE(numbersOf(log, QStringLiteral("b")), range(0, perServe));
    }

    // With its descriptor table full the server cannot accept; it says so, pauses, and takes
    // connections again once descriptors are free.
    void fullDescriptorTableDoesNotStopTheTcpServer()
    {
        Home home;
        // --verbose: the engine's line for each block read tells when the late one arrived.
        const Serve running = home.serve({QStringLiteral("--no-udp"), QStringLiteral("--verbose")}, 64);
        QProcess *serve = running.process.get();
        QVERIFY(serve->state() == QProcess::Running);
        const quint16 port = running.ports.tcp;
        QVERIFY(port != 0);

        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 100; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QHostAddress::LocalHost, port);
        }
        QByteArray err;
        QVERIFY2(waitForLog(*serve, err, "TCP accept failed", 10000), err.right(2000).constData());
        idle.clear();

        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(late.waitForConnected(5000));
        late.write("after the flood");
        QVERIFY(late.waitForBytesWritten(5000));
        QVERIFY2(waitForLog(*serve, err, "Data from 127.0.0.1", 15000), err.right(2000).constData());
        late.close();
        serve->terminate();
        QVERIFY(serve->waitForFinished(10000));
        bool recorded = false;
        for (const QJsonObject &record : home.log())
            recorded = recorded || record.value(u"asciistring").toString() == u"after the flood";
        QVERIFY(recorded);
    }

    // A datagram that never left is a failed send, and send says so by its exit status. It
    // waits for the name to fail to resolve even with no time left for replies.
    void sendOfARefusedDatagramExitsWithFailure()
    {
        Home home;
        auto send = home.start({QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("no-such-host.invalid:9"),
                                QStringLiteral("--method"), QStringLiteral("udp"), QStringLiteral("--ascii"),
                                QStringLiteral("hi"), QStringLiteral("--wait"), QStringLiteral("0"),
                                QStringLiteral("--json")});
        QVERIFY(send->waitForFinished(30000));
        QCOMPARE(send->exitCode(), 1);
        const QJsonObject printed = QJsonDocument::fromJson(send->readAllStandardOutput().trimmed()).object();
        QCOMPARE(printed.value(u"fromip").toString(), QStringLiteral("You"));
        QVERIFY(!printed.value(u"errorstring").toString().isEmpty());
        const QList<QJsonObject> log = home.log();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log.first().value(u"errorstring"), printed.value(u"errorstring"));
    }
};

QTEST_GUILESS_MAIN(TestEngineProcesses)
#include "tst_engineprocesses.moc"
