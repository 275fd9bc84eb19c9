// Replies to clients of our own servers, with real peers on loopback: a Python device that
// connects to the TCP server and talks in turns, idle and capped connections, datagrams
// answered from the UDP server's port, the local socket that `wirelark reply` reaches and
// what a hostile local client can do to it, and the command itself against a running serve.

#include "networkrig.h"
#include "support/boundports.h"
#include "support/programhome.h"

#include "ipc/replychannel.h"
#include "store/viewcontext.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTcpSocket>

#include <algorithm>
#include <memory>

namespace {

using namespace std::chrono_literals;

// Connects to the port, prints its own port, then for each argument sends it and prints
// what comes back ("got <hex>"), and closes.
const char *const kDevice = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.settimeout(20)
print("port", s.getsockname()[1], flush=True)
for message in sys.argv[2:]:
    s.sendall(message.encode())
    print("got", s.recv(65536).hex(), flush=True)
s.close()
)";

/// The Python device as a child process, its printed lines gathered.
class Device
{
public:
    Device(quint16 port, const QStringList &messages)
    {
        m_process.setProgram(QStringLiteral("python3"));
        m_process.setArguments(QStringList{QStringLiteral("-c"), QString::fromLatin1(kDevice), QString::number(port)}
                               + messages);
        m_process.start();
    }
    ~Device()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    QStringList lines()
    {
        m_out += m_process.readAllStandardOutput();
        return QString::fromLatin1(m_out).split(u'\n', Qt::SkipEmptyParts);
    }
    quint16 port()
    {
        const QStringList all = lines();
        return all.isEmpty() ? 0 : quint16(all.first().section(u' ', 1).toUInt());
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_out;
};

QList<PacketEntityRef> inOrder(const NetworkRig &rig)
{
    QList<PacketEntityRef> records = rig.stored();
    std::sort(records.begin(), records.end(), [](const auto &a, const auto &b) { return a->storeKey() < b->storeKey(); });
    return records;
}

/// The newest stored record received from `port`, once there are `count` such records.
PacketEntityRef waitForReceived(NetworkRig &rig, quint16 port, int count)
{
    PacketEntityRef found;
    const bool reached = QTest::qWaitFor(
        [&] {
            int seen = 0;
            for (const PacketEntityRef &record : inOrder(rig)) {
                if (record->toip() == QStringLiteral("You") && record->fromport() == port) {
                    ++seen;
                    found = record;
                }
            }
            return seen >= count;
        },
        10000);
    return reached ? found : nullptr;
}

/// A home whose environment a long-running child (a serve) can be started in.
class Home : public ProgramHome
{
public:
    QProcessEnvironment environment() const { return m_env; }
};

/// One request to a holder over a local socket, read asynchronously: the answer line.
QByteArray askDirectly(const QString &path, const QByteArray &request)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(request);
    QByteArray answer;
    // A holder that ends the connection without a line leaves the answer empty.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return answer.contains('\n') || socket.state() != QLocalSocket::ConnectedState;
        },
        10000));
    answer += socket.readAll();
    return answer.trimmed();
}

} // namespace

class TestServerReplies : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;

private Q_SLOTS:
    void initTestCase()
    {
        NetworkLog::install();
        // The local sockets of this process go to a runtime folder of the test's own.
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    // A device that connects and talks in turns gets each answer on its own connection;
    // every block it sends is a record, and each reply a sent record naming what it answers.
    void deviceTalksInTurns()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        Device device(engine.tcpServerPort(), {QStringLiteral("hello"), QStringLiteral("next")});
        QTRY_VERIFY_WITH_TIMEOUT(device.port() != 0, 10000);
        const quint16 port = device.port();

        const PacketEntityRef hello = waitForReceived(rig, port, 1);
        QVERIFY(hello);
        QCOMPARE(hello->asciistring(), std::optional<QString>("hello"));
        QVERIFY(PacketNetwork::isServerRecord(*hello));
        QCOMPARE(engine.replyBlocker(*hello), QString());
        // An empty write puts nothing on a stream: refused, not recorded as sent.
        const PacketNetwork::ServerReply empty = engine.replyTo(*hello, {});
        QVERIFY(!empty.ok());
        QVERIFY(!empty.gone);
        const PacketNetwork::ServerReply first = engine.replyTo(*hello, "one\n");
        QVERIFY2(first.ok(), qPrintable(first.error));

        const PacketEntityRef next = waitForReceived(rig, port, 2);
        QCOMPARE(next->asciistring(), std::optional<QString>("next"));
        // The first record's connection is the same one: it can still be answered.
        QVERIFY2(engine.replyTo(*hello, "two").ok(), "the connection should be open");
        QVERIFY(device.process().waitForFinished(10000));
        QCOMPARE(device.lines().mid(1), QStringList({"got 6f6e650a", "got 74776f"}));

        QTRY_COMPARE_WITH_TIMEOUT(engine.openServerConnections(), 0, 5000);
        const QList<PacketEntityRef> records = inOrder(rig);
        QCOMPARE(records.size(), 4);
        const PacketEntityRef reply = records.at(1);
        QCOMPARE(reply->fromip(), std::optional<QString>("You"));
        QCOMPARE(reply->toip(), std::optional<QString>("127.0.0.1"));
        QCOMPARE(reply->port(), port);
        QCOMPARE(reply->fromport(), engine.tcpServerPort());
        QCOMPARE(reply->tcporudp(), std::optional<QString>("TCP"));
        QCOMPARE(reply->hexstring(), std::optional<QString>("6f 6e 65 0a"));
        QCOMPARE(reply->replyTo(), hello->id());
        QCOMPARE(records.at(3)->replyTo(), hello->id());

        // Once the client has closed, Reply says so and nothing is sent or recorded.
        const QString closed = engine.replyBlocker(*hello);
        QVERIFY2(closed.startsWith(QStringLiteral("The client closed the connection at ")), qPrintable(closed));
        const PacketNetwork::ServerReply late = engine.replyTo(*hello, "three");
        QVERIFY(!late.ok());
        QVERIFY(late.gone);
        QCOMPARE(late.error, closed);
        QCOMPARE(rig.stored().size(), 4);
        QVERIFY(NetworkLog::has(QStringLiteral("Connection from 127.0.0.1, port %1 closed by the client").arg(port)));
    }

    // The idle time-out runs from the last traffic either way; the end is logged and Reply
    // names it.
    void idleConnectionIsClosedByTheServer()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        engine.setIdleTimeout(600ms);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, engine.tcpServerPort());
        QVERIFY(client.waitForConnected(5000));
        const quint16 port = client.localPort();
        QElapsedTimer open;
        open.start();
        for (int i = 0; i < 4; ++i) {
            client.write(QByteArray::number(i));
            QVERIFY(waitForReceived(rig, port, i + 1));
            QTest::qWait(300);
        }
        // Four blocks 300 ms apart outlived the 600 ms idle time-out.
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        QVERIFY(open.elapsed() >= 1200);
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
        const PacketEntityRef record = waitForReceived(rig, port, 4);
        const QString blocker = engine.replyBlocker(*record);
        QVERIFY2(blocker.startsWith(QStringLiteral("Wirelark closed the connection at ")), qPrintable(blocker));
        QVERIFY(NetworkLog::has(
            QStringLiteral("Connection from 127.0.0.1, port %1 closed by Wirelark after 0.6 s without traffic").arg(port)));
    }

    // With every slot taken a new client is still heard: the connection idle the longest
    // makes room, and the others stay.
    void connectionCapMakesRoomFromTheIdlest()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        engine.setMaxServerConnections(3);
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, engine.tcpServerPort());
            QVERIFY(clients.back()->waitForConnected(5000));
            QTRY_COMPARE_WITH_TIMEOUT(engine.openServerConnections(), i + 1, 5000);
        }
        // The first speaks last, so the second is the idlest.
        clients[0]->write("still here");
        QVERIFY(waitForReceived(rig, clients[0]->localPort(), 1));
        const quint16 idlest = clients[1]->localPort();
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, engine.tcpServerPort());
        QVERIFY(late.waitForConnected(5000));
        QTRY_COMPARE_WITH_TIMEOUT(clients[1]->state(), QAbstractSocket::UnconnectedState, 5000);
        QCOMPARE(engine.openServerConnections(), 3);
        QCOMPARE(clients[0]->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(clients[2]->state(), QAbstractSocket::ConnectedState);
        late.write("heard");
        QVERIFY(waitForReceived(rig, late.localPort(), 1));
        QVERIFY(NetworkLog::has(QStringLiteral("Connection from 127.0.0.1, port %1 closed by Wirelark to make room: "
                                               "3 connections were open")
                                    .arg(idlest)));
    }

    // A datagram is answered from the UDP server's own port, which is where the device
    // looks for the answer; a server that is off or moved says so instead.
    void datagramIsAnsweredFromTheServerPort()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QUdpSocket device;
        QVERIFY(device.bind(QHostAddress::LocalHost, 0));
        device.writeDatagram("status?", QHostAddress::LocalHost, engine.udpServerPort());
        const PacketEntityRef asked = waitForReceived(rig, device.localPort(), 1);
        QVERIFY(asked);
        QCOMPARE(engine.replyBlocker(*asked), QString());
        const PacketNetwork::ServerReply reply = engine.replyTo(*asked, "ok");
        QVERIFY2(reply.ok(), qPrintable(reply.error));
        QTRY_VERIFY_WITH_TIMEOUT(device.hasPendingDatagrams(), 5000);
        const QNetworkDatagram answer = device.receiveDatagram();
        QCOMPARE(answer.data(), QByteArray("ok"));
        QCOMPARE(answer.senderPort(), int(engine.udpServerPort()));
        const QList<PacketEntityRef> records = inOrder(rig);
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.at(1)->tcporudp(), std::optional<QString>("UDP"));
        QCOMPARE(records.at(1)->port(), device.localPort());
        QCOMPARE(records.at(1)->replyTo(), asked->id());

        // Too big for one datagram: refused, but the server is still there for a smaller one.
        const PacketNetwork::ServerReply huge = engine.replyTo(*asked, QByteArray(PacketNetwork::kMaxUdpReply + 1, 'x'));
        QVERIFY(!huge.ok());
        QVERIFY(!huge.gone);

        rig.settings->setBoolean(SettingsKey::UdpOn, false);
        engine.restartListeners();
        const QString off = engine.replyBlocker(*asked);
        QVERIFY2(off.startsWith(QStringLiteral("The UDP server is off")), qPrintable(off));
        QVERIFY(engine.replyTo(*asked, "late").gone);
        QCOMPARE(rig.stored().size(), 2);
    }

    // Records that no client of a server sent offer no Reply.
    void onlyServerRecordsAreAnswered()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        engine.sendPacket(makePacket(QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), peer.localPort(),
                                     QStringLiteral("68 69")));
        const QList<PacketEntityRef> records = rig.stored();
        QCOMPARE(records.size(), 1);
        QVERIFY(!PacketNetwork::isServerRecord(*records.first()));
        QVERIFY(!engine.replyBlocker(*records.first()).isEmpty());
        const PacketNetwork::ServerReply reply = engine.replyTo(*records.first(), "x");
        QVERIFY(!reply.ok());
        QVERIFY(!reply.gone);
        QCOMPARE(rig.stored().size(), 1);
    }

    // The local socket answers a well-formed request through the engine; garbage, a line
    // without end, a client that sends nothing and a crowd of clients get answers (or are
    // dropped) without keeping the engine from recording.
    void holderAnswersAndWithstandsHostileClients()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        ReplyHolder holder(engine, rig.context(), rig.dir.filePath(QStringLiteral("store.sqlite")));
        QString error;
        QVERIFY2(holder.listen(&error), qPrintable(error));
        QVERIFY(QFileInfo(holder.socketPath()).fileName().startsWith(
            ReplyChannel::socketPrefix(rig.dir.filePath(QStringLiteral("store.sqlite")))));

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, engine.tcpServerPort());
        QVERIFY(client.waitForConnected(5000));
        client.write("hi");
        const PacketEntityRef record = waitForReceived(rig, client.localPort(), 1);
        QVERIFY(record);
        ReplyChannel::Request request{*record->id(), record->storeKey(), *record->storedSortKey().timestampMs,
                                      QByteArray("answer")};

        // A slow writer holds one slot; a crowd fills the rest and gets "busy" beyond them.
        QLocalSocket slow;
        slow.connectToServer(holder.socketPath());
        QVERIFY(slow.waitForConnected(5000));
        slow.write("{\"id\":");
        std::vector<std::unique_ptr<QLocalSocket>> crowd;
        for (int i = 0; i < ReplyHolder::kMaxClients + 3; ++i) {
            crowd.push_back(std::make_unique<QLocalSocket>());
            crowd.back()->connectToServer(holder.socketPath());
        }
        QByteArray busy;
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const auto &socket : crowd)
                    busy += socket->readAll();
                return busy.contains("\"busy\"");
            },
            5000));
        // Meanwhile the engine records as ever.
        client.write("still recorded");
        QVERIFY(waitForReceived(rig, client.localPort(), 2));
        crowd.clear();

        const auto reason = [](const QByteArray &line) {
            const std::optional<ReplyChannel::Answer> answer = ReplyChannel::decodeAnswer(line);
            return answer ? answer->reason : QStringLiteral("(no answer)");
        };
        QTRY_COMPARE_WITH_TIMEOUT(reason(askDirectly(holder.socketPath(), "\x01\x02 garbage\n")),
                                  QStringLiteral("refused"), 10000);
        QCOMPARE(reason(askDirectly(holder.socketPath(), "{\"id\":\"x\",\"key\":1,\"time\":2,\"hex\":\"zz\"}\n")),
                 QStringLiteral("refused"));
        QCOMPARE(reason(askDirectly(holder.socketPath(), QByteArray(ReplyChannel::kMaxRequestBytes + 10, 'a'))),
                 QStringLiteral("refused"));
        // A record of the store, named with a row key that is not its own.
        ReplyChannel::Request forged = request;
        forged.storeKey += 1000;
        QCOMPARE(reason(askDirectly(holder.socketPath(), ReplyChannel::encodeRequest(forged))), QStringLiteral("refused"));

        const std::optional<ReplyChannel::Answer> sent =
            ReplyChannel::decodeAnswer(askDirectly(holder.socketPath(), ReplyChannel::encodeRequest(request)));
        QVERIFY(sent);
        QVERIFY2(sent->ok(), qPrintable(sent->error));
        QByteArray answered;
        QVERIFY(QTest::qWaitFor([&] { return (answered += client.readAll()).size() >= 6; }, 5000));
        QCOMPARE(answered, QByteArray("answer"));
        const QList<PacketEntityRef> stored = rig.stored();
        QVERIFY(std::any_of(stored.begin(), stored.end(),
                            [&](const PacketEntityRef &r) { return r->id() == sent->sentId && r->replyTo() == record->id(); }));

        // The slow writer's time runs out; it is told so and let go.
        QTRY_VERIFY_WITH_TIMEOUT(slow.state() == QLocalSocket::UnconnectedState || slow.bytesAvailable() > 0,
                                 ReplyHolder::kRequestTimeoutMs + 5000);
        QCOMPARE(reason(slow.readAll().trimmed()), QStringLiteral("refused"));

        client.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(engine.openServerConnections(), 0, 5000);
        QCOMPARE(reason(askDirectly(holder.socketPath(), ReplyChannel::encodeRequest(request))), QStringLiteral("gone"));
    }

    // `wirelark reply` reaches a running serve: a device that connected and waits gets the
    // answer; a closed connection, no serve at all and bad options give their exit statuses.
    void replyCommandAgainstRunningServe()
    {
        Home home;
        QProcess serve;
        serve.setProcessEnvironment(home.environment());
        serve.start(QStringLiteral(WIRELARK_EXECUTABLE),
                    {QStringLiteral("serve"), QStringLiteral("--for"), QStringLiteral("60"), QStringLiteral("--udp-port"),
                     QStringLiteral("0"), QStringLiteral("--tcp-port"), QStringLiteral("0")});
        QByteArray err;
        BoundPorts ports;
        QVERIFY(QTest::qWaitFor(
            [&] {
                err += serve.readAllStandardError();
                ports = BoundPorts::fromLog(err);
                return ports.has(true, true);
            },
            10000));

        Device device(ports.tcp, {QStringLiteral("ping")});
        QTRY_VERIFY_WITH_TIMEOUT(device.port() != 0, 10000);
        QString id;
        QVERIFY(QTest::qWaitFor(
            [&] {
                const ProgramHome::Run log = home.run({QStringLiteral("log"), QStringLiteral("--json")});
                for (const QByteArray &line : log.out.split('\n')) {
                    const QJsonObject record = QJsonDocument::fromJson(line).object();
                    if (record.value(u"fromport").toInt() == device.port())
                        id = record.value(u"id").toString();
                }
                return !id.isEmpty();
            },
            10000));

        const ProgramHome::Run replied = home.run({QStringLiteral("reply"), id.left(8), QStringLiteral("--ascii"),
                                                   QStringLiteral("pong\\n")});
        QCOMPARE(replied.exitCode, 0);
        QVERIFY(device.process().waitForFinished(10000));
        QCOMPARE(device.lines().value(1), QStringLiteral("got 706f6e670a"));
        const QString sentId = QString::fromLatin1(replied.out.trimmed());
        QVERIFY(!QUuid::fromString(sentId).isNull());

        // The device has closed: the serve says by whom.
        ProgramHome::Run gone;
        QVERIFY(QTest::qWaitFor(
            [&] {
                gone = home.run({QStringLiteral("reply"), id, QStringLiteral("--hex"), QStringLiteral("00")});
                return gone.err.contains("closed the connection");
            },
            10000));
        QCOMPARE(gone.exitCode, 1);
        QVERIFY2(gone.err.contains("The client closed the connection at"), gone.err.constData());

        for (const QStringList &usage : {QStringList{QStringLiteral("reply")},
                                         QStringList{QStringLiteral("reply"), id},
                                         QStringList{QStringLiteral("reply"), id, QStringLiteral("--ascii"), QStringLiteral("a"),
                                                     QStringLiteral("--hex"), QStringLiteral("00")},
                                         QStringList{QStringLiteral("reply"), id, QStringLiteral("--hex"), QStringLiteral("0")},
                                         QStringList{QStringLiteral("reply"), id, QStringLiteral("--packet"), QStringLiteral("none")},
                                         QStringList{QStringLiteral("reply"), sentId, QStringLiteral("--hex"), QStringLiteral("00")}})
            QCOMPARE(home.run(usage).exitCode, 2);

        serve.terminate();
        QVERIFY(serve.waitForFinished(10000));
        const ProgramHome::Run alone = home.run({QStringLiteral("reply"), id, QStringLiteral("--hex"), QStringLiteral("00")});
        QCOMPARE(alone.exitCode, 1);
        QVERIFY2(alone.err.contains("No running Wirelark holds the connection"), alone.err.constData());
        QCOMPARE(home.run({QStringLiteral("reply"), QStringLiteral("0123456789abcdef"), QStringLiteral("--hex"),
                           QStringLiteral("00")})
                     .exitCode,
                 1);
    }
};

QTEST_GUILESS_MAIN(TestServerReplies)
#include "tst_serverreplies.moc"
