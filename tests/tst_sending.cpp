/*
 * Drives the sending side of `PacketNetwork` against real loopback sockets. A test starts an
 * engine through its own `NetworkRig`, hands it a packet with `sendPacket`, and then checks what
 * came out: the records in `rig.records` and the store, the log lines, the entries of
 * `connectionMap` and the bytes the peer got. Connection entries are aged by the watch, either by
 * calling `checkSockets` by hand, one call per tick, or by starting the engine's timer. The log is
 * shared by the whole process, so tests that compare it line for line clear it first.
 */
#include "networkrig.h"
#include "support/closedport.h"
#include "testca.h"

#include "packet/payload.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>

namespace {

/// A TCP (or TLS) peer: records what each connection sent and answers with `reply` unless
/// that is empty; `holdReads` keeps it from reading at all until released.
class TcpPeer : public QObject
{
public:
    // The server is borrowed, not owned. Callers declare it before the peer, so the peer is
    // destroyed first and its slots are gone by the time the server deletes the sockets that are
    // its children. With the default empty `reply` the peer reads but stays silent.
    explicit TcpPeer(QTcpServer *server, QByteArray reply = {}) : m_server(server), reply(std::move(reply))
    {
        // This signal comes once a connection is in the pending queue. A `QSslServer` queues a
        // connection only after its handshake has succeeded, so a peer on such a server gets no
        // socket from a failed one.
        connect(server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection()) {
                sockets.append(socket);
                // A full read buffer makes Qt stop reading from the system. With room for one byte
                // the system's own buffers fill up and the sender's write stalls; 0 would mean no
                // limit, and the data would be drained without anyone reading it.
                if (holdReads)
                    socket->setReadBufferSize(1);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { take(socket); });
                connect(socket, &QTcpSocket::disconnected, this, [this] { ++closed; });
            }
        });
    }
    // Lets held-back data flow. `holdReads` has to be cleared first, or `take` would return at
    // once. The direct call to `take` is needed because the `readyRead` for bytes already buffered
    // has been and gone while reads were held.
    void release()
    {
        holdReads = false;
        for (QTcpSocket *socket : std::as_const(sockets)) {
            socket->setReadBufferSize(0);
            take(socket);
        }
    }

    QTcpServer *m_server;
    QByteArray reply;
    bool holdReads = false;
    QList<QTcpSocket *> sockets;
    QByteArray received;
    // Counts disconnects over all sockets, whichever side closed the connection.
    int closed = 0;

private:
    // Appends what has arrived, so a payload split over several reads is put together in
    // `received`. The reply goes out with the first data and is then cleared: with "OK", the first
    // chunk is answered and a second chunk is only recorded.
    void take(QTcpSocket *socket)
    {
        if (holdReads)
            return;
        const QByteArray data = socket->readAll();
        // `release` also calls this for sockets with nothing buffered; without the check the reply
        // would be sent before the engine had written anything.
        if (data.isEmpty())
            return;
        received += data;
        if (!reply.isEmpty()) {
            socket->write(reply);
            reply.clear();
        }
    }
};

/// When a timer's latest tick fired, on `clock`: seen before its timeout signal runs any
/// slot, so what the slots do (a store commit, say) does not count.
class TickClock : public QObject
{
public:
    // An event filter sees the timer's own event before `QTimer` turns it into `timeout`, which is
    // what puts the reading ahead of the slots.
    TickClock(QTimer &timer, const QElapsedTimer &clock) : m_clock(clock) { timer.installEventFilter(this); }
    // Stays -1 until the first tick.
    qint64 lastTick = -1;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Timer)
            lastTick = m_clock.elapsed();
        // False passes the event on to the timer. Returning true would swallow the tick, and the
        // watch under test would not run.
        return false;
    }

private:
    // Held by reference so that the clock can be started after this object is built; it must be
    // running before the first tick is delivered.
    const QElapsedTimer &m_clock;
};

// Returns the matching log lines in the order they were written, so callers can compare both their
// text and their number.
QStringList linesStartingWith(const QString &prefix)
{
    QStringList found;
    for (const QString &line : std::as_const(NetworkLog::lines())) {
        if (line.startsWith(prefix))
            found << line;
    }
    return found;
}

} // namespace

// Sending by UDP, TCP and SSL, the outgoing connections' watch list and its retirement.
class TestSending : public QObject
{
    Q_OBJECT

    TestCa m_ca;

private Q_SLOTS:
    // Qt Test runs this once before the other tests and skips them if it fails. The certificate
    // authority has to be created before it can be trusted.
    void initTestCase()
    {
        NetworkLog::install();
        QString error;
        QVERIFY2(m_ca.create(&error), qPrintable(error));
        m_ca.trustInThisProcess();
    }

    // A destination is user text: it must reach the log lines as it stands, even when it
    // looks like a placeholder.
    void logLinesKeepTheDestinationAsTyped_data()
    {
        QTest::addColumn<QString>("method");
        QTest::newRow("UDP") << "UDP";
        QTest::newRow("TCP") << "TCP";
    }
    void logLinesKeepTheDestinationAsTyped()
    {
        QFETCH(QString, method);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        // Leaves the ticks to the `checkSockets` calls below.
        engine.timer().stop();
        NetworkLog::lines().clear();
        const QString destination = QStringLiteral("%1%2");
        engine.sendPacket(makePacket(method, destination, 9, QStringLiteral("48 69")));
        // The expected text is joined with `+` because chained `arg` calls would damage it.
        // Filling "Sending %1 to %2 %3" with UDP and then "%1%2" gives "Sending UDP to %1%2 %3",
        // and the next `arg(9)` would replace the %1 that came from the destination.
        QCOMPARE(NetworkLog::lines().value(0), QStringLiteral("Sending ") + method + QStringLiteral(" to %1%2 9"));
        if (method == QLatin1String("TCP")) {
            QCOMPARE(int(engine.connectionMap().size()), 1);
            // Six ticks leave the entry in place and the seventh removes it. No event loop runs
            // between the calls, so the result of a name lookup cannot come in and change the
            // outcome.
            for (int tick = 0; tick < 7; ++tick)
                engine.checkSockets();
            QVERIFY(engine.connectionMap().empty());
            QVERIFY2(NetworkLog::lines().contains(QStringLiteral("Failed to connect: %1%2:9")),
                     qPrintable(NetworkLog::lines().join(u'|')));
            QVERIFY(NetworkLog::lines().contains(QStringLiteral("Removing connection to %1%2")));
        }
    }

    void portOutOfRangeSendsNothing_data()
    {
        QTest::addColumn<QString>("method");
        // The port is 64 bits wide so that the rows can hold values outside 0 to 65535. Cut down
        // to 16 bits, 65536 would turn into 0 and -7 into 65529, a port that looks valid.
        QTest::addColumn<qint64>("port");
        QTest::newRow("UDP 0") << "UDP" << qint64(0);
        QTest::newRow("UDP 65536") << "UDP" << qint64(65536);
        QTest::newRow("TCP 0") << "TCP" << qint64(0);
        QTest::newRow("SSL 65536") << "SSL" << qint64(65536);
        QTest::newRow("TCP negative") << "TCP" << qint64(-7);
    }
    void portOutOfRangeSendsNothing()
    {
        QFETCH(QString, method);
        QFETCH(qint64, port);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        NetworkLog::lines().clear();
        engine.sendPacket(makePacket(method, QStringLiteral("127.0.0.1"), port, QStringLiteral("48 69")));
        // Comparing the whole list also proves that nothing else was logged, such as a connection
        // being removed.
        QCOMPARE(NetworkLog::lines(), QStringList{QStringLiteral("Sending %1 to 127.0.0.1 %2").arg(method).arg(port)});
        QVERIFY(engine.connectionMap().empty());
        // Gives a second record time to turn up before the count is checked.
        QTest::qWait(50);
        QCOMPARE(rig.stored().size(), 1);
        const PacketEntityRef record = rig.stored().constFirst();
        QCOMPARE(record->errorstring(), std::optional<QString>("Port out of range"));
        QCOMPARE(record->fromip(), std::optional<QString>("You"));
        QCOMPARE(record->toip(), std::optional<QString>("127.0.0.1"));
        QCOMPARE(record->tcporudp(), std::optional<QString>(method));
        QCOMPARE(record->traffic(), 1);
        QVERIFY(record->name() != std::optional<QString>("sample"));
    }

    // The sent record is written once the datagram was handed to the network (a name is
    // resolved first); the datagram leaves from the server's port, so the peer's answer comes
    // back as a received record.
    void udpSendAndReply_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("peerAddress");
        QTest::newRow("IPv4") << "127.0.0.1" << "127.0.0.1";
        QTest::newRow("IPv6") << "::1" << "::1";
        // The empty address marks the row where `localhost` may resolve to IPv4 or IPv6. The peer
        // then binds to `Any`, which takes both, and the address of its answer is not compared.
        QTest::newRow("host name") << "localhost" << "";
    }
    void udpSendAndReply()
    {
        QFETCH(QString, destination);
        QFETCH(QString, peerAddress);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QUdpSocket peer;
        QVERIFY(peer.bind(peerAddress.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(peerAddress), 0));

        // The odd spelling "UdP" checks two things: the method is matched without regard to case,
        // and the sent record keeps the text as it was typed.
        engine.sendPacket(makePacket(QStringLiteral("UdP"), destination, peer.localPort(), QStringLiteral("48 69")));
        if (peerAddress.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), 1, 5000);
        else
            QCOMPARE(rig.records.size(), 1); // a literal address is written to at once

        QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), 5000);
        const QNetworkDatagram datagram = peer.receiveDatagram();
        QCOMPARE(datagram.data(), QByteArray("Hi"));
        // Leaving from the server's own port is what lets the engine receive the answer: the peer
        // writes back to the sender's port, where the UDP server listens.
        QCOMPARE(datagram.senderPort(), engine.udpServerPort());

        const Packet sent = rig.records.at(0);
        QCOMPARE(sent.fromip, "You");
        QCOMPARE(sent.toip, destination);
        QCOMPARE(sent.port, peer.localPort());
        QCOMPARE(sent.tcporudp, "UdP");
        QCOMPARE(sent.hexstring, "48 69");
        // This is not "Hi", the decoded payload, so the text of a sent record is not worked out
        // from the hex. A received record differs: `tcpExchange` expects "OK" for 4f 4b.
        QCOMPARE(sent.asciistring, "ascii form");
        QCOMPARE(sent.requestpath, "/path");
        QCOMPARE(sent.errorstring, "");
        QCOMPARE(sent.traffic, 1);
        // `fromString` gives a null id for text that is not a UUID, so this checks that the
        // record's name is one.
        QVERIFY(!QUuid::fromString(sent.name).isNull());

        peer.writeDatagram(QByteArray("OK"), datagram.senderAddress(), datagram.senderPort());
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), 2, 5000);
        const Packet reply = rig.records.at(1);
        QCOMPARE(reply.toip, "You");
        QCOMPARE(reply.hexstring, "4f 4b");
        QCOMPARE(reply.fromport, peer.localPort());
        // A socket serving both IP versions reports an IPv4 sender in mapped form, as in
        // ::ffff:127.0.0.1. The record must show the plain address.
        QVERIFY(!reply.fromip.startsWith(u"::ffff:"));
        if (!peerAddress.isEmpty())
            QCOMPARE(reply.fromip, peerAddress);
        QCOMPARE(rig.stored().size(), 2);
    }

    // With the UDP server off a datagram still leaves, from a port of the system's choosing,
    // and nothing that comes back is recorded.
    void udpSendWithServerOff()
    {
        NetworkRig rig;
        // Set before `start`, so that the engine comes up without a UDP server.
        rig.settings->setBoolean(SettingsKey::UdpOn, false);
        PacketNetwork &engine = rig.start();
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        engine.sendPacket(makePacket(QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), peer.localPort(),
                                     QStringLiteral("01 02")));
        QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), 5000);
        const QNetworkDatagram datagram = peer.receiveDatagram();
        QCOMPARE(datagram.data(), QByteArray("\x01\x02"));
        peer.writeDatagram(QByteArray("back"), datagram.senderAddress(), datagram.senderPort());
        // Nothing is expected to happen, so there is no condition to wait for; the pause gives a
        // wrongly recorded answer time to appear.
        QTest::qWait(200);
        QCOMPARE(rig.records.size(), 1);
        // Port 0 stands for no bound server.
        QCOMPARE(engine.udpServerPort(), 0);
    }

    // One full exchange from send to retirement. The lower-case row shows that the sent record
    // keeps the method as typed, while the reply's record says "TCP" in both rows.
    void tcpExchange_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("method");
        QTest::newRow("IPv4") << "127.0.0.1" << "TCP";
        QTest::newRow("IPv6, lower case") << "::1" << "tcp";
    }
    void tcpExchange()
    {
        QFETCH(QString, address);
        QFETCH(QString, method);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress(address), 0));
        TcpPeer peer(&server, "OK");

        engine.sendPacket(makePacket(method, address, server.serverPort(), QStringLiteral("48 69")));
        // The entry exists as soon as `sendPacket` returns, but no record does: connecting and
        // writing need the event loop, which has not run yet.
        QCOMPARE(int(engine.connectionMap().size()), 1);
        QVERIFY(rig.records.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), 2, 5000);
        QCOMPARE(peer.received, QByteArray("Hi"));

        const Packet sent = rig.records.at(0);
        QCOMPARE(sent.fromip, "You");
        QCOMPARE(sent.toip, address);
        QCOMPARE(sent.tcporudp, method);
        QCOMPARE(sent.hexstring, "48 69");
        const Packet reply = rig.records.at(1);
        QCOMPARE(reply.fromip, address);
        QCOMPARE(reply.fromport, server.serverPort());
        // On a received record `port` is the engine's own end of the connection, which the peer
        // sees as its `peerPort`; `fromport` is the port the server listens on.
        QCOMPARE(reply.port, peer.sockets.at(0)->peerPort());
        QCOMPARE(reply.toip, "You");
        QCOMPARE(reply.tcporudp, "TCP");
        QCOMPARE(reply.hexstring, "4f 4b");
        QCOMPARE(reply.asciistring, "OK");
        QCOMPARE(reply.errorstring, "");
        QVERIFY(NetworkLog::has(QStringLiteral("Connected to host %1, port %2").arg(address).arg(server.serverPort())));
        QVERIFY(NetworkLog::has(QStringLiteral("Data from %1, port %2 ").arg(address).arg(server.serverPort())));
        QVERIFY(engine.connectionMap().at(0)->connected());

        // Looked at on six ticks, removed on the seventh; the connection closes with it.
        for (int tick = 1; tick <= 6; ++tick) {
            engine.checkSockets();
            QCOMPARE(int(engine.connectionMap().size()), 1);
            QCOMPARE(engine.connectionMap().at(0)->numChecked(), tick);
        }
        // Cleared so that the comparison below covers the seventh tick alone: a connection that
        // worked leaves one removal line and no failure line.
        NetworkLog::lines().clear();
        engine.checkSockets();
        QVERIFY(engine.connectionMap().empty());
        QCOMPARE(NetworkLog::lines(), QStringList{QStringLiteral("Removing connection to %1").arg(address)});
        QTRY_COMPARE_WITH_TIMEOUT(peer.closed, 1, 5000);
        QCOMPARE(rig.stored().size(), 2);
    }

    // The TCP sent record means the payload left: a peer that does not read holds it back.
    void tcpSentRecordWaitsForTheWrite()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TcpPeer peer(&server);
        peer.holdReads = true;

        // 8 << 20 is 8,388,608 bytes. It must be more than the socket buffers of both ends can
        // hold, or the write would finish although the peer reads nothing.
        constexpr qsizetype size = 8 << 20;
        const QString hex = bytesToHex(QByteArray(size, 'Z'));
        engine.sendPacket(makePacket(QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), server.serverPort(), hex));
        QTRY_VERIFY_WITH_TIMEOUT(!engine.connectionMap().empty() && engine.connectionMap().at(0)->connected(), 5000);
        // The connection is up by now, so a sent record written on connecting instead of after the
        // write would show during this pause.
        QTest::qWait(300);
        QVERIFY(rig.records.isEmpty());

        peer.release();
        // The sent record is looked for only after the peer has the whole payload; moving that
        // many bytes gets a generous limit.
        QTRY_COMPARE_WITH_TIMEOUT(peer.received.size(), size, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), 1, 5000);
        QCOMPARE(rig.records.at(0).fromip, "You");
    }

    // Retired while the peer still holds the payload back: a failure record with the cause,
    // and never a sent record.
    void tcpRetiredBeforeTheWriteEndsIsAFailure()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TcpPeer peer(&server);
        peer.holdReads = true;
        const QString hex = bytesToHex(QByteArray(8 << 20, 'Z'));
        engine.sendPacket(makePacket(QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), server.serverPort(), hex));
        QTRY_VERIFY_WITH_TIMEOUT(!engine.connectionMap().empty() && engine.connectionMap().at(0)->connected(), 5000);
        QTest::qWait(200);
        QVERIFY(rig.records.isEmpty());
        // Retirement writes the failure record within the seventh call, which is why the checks
        // below compare at once instead of waiting.
        for (int tick = 0; tick < 7; ++tick)
            engine.checkSockets();
        QVERIFY(engine.connectionMap().empty());
        QCOMPARE(rig.records.size(), 1);
        QCOMPARE(rig.records.at(0).fromip, QStringLiteral("You"));
        // The rest of the text is a duration that depends on how long the test ran, so only the
        // fixed start is compared.
        QVERIFY2(rig.records.at(0).errorstring.startsWith(u"Payload not written in full within "),
                 qPrintable(rig.records.at(0).errorstring));
        // The connection had been made and only the write was unfinished, so the log must not call
        // it a failed connect.
        QVERIFY(linesStartingWith(QStringLiteral("Failed to connect")).isEmpty());
        // Reading what is still buffered after retirement must not bring a late sent record.
        peer.release();
        QTest::qWait(200);
        QCOMPARE(rig.records.size(), 1);
    }

    // A refused connection settles as soon as the system reports it, but its entry and its failure
    // record wait for the watch. Six ticks change nothing visible; the seventh logs the failure,
    // then the removal, and writes the single record.
    void closedPortFailsAtRetirement()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        const ClosedTcpPort closed(QHostAddress::LocalHost);
        const quint16 port = closed.port();
        // Port 0 would end in the range check, with "Port out of range", and the refused
        // connection would not be tested.
        QVERIFY(port != 0);
        engine.sendPacket(makePacket(QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), port, QStringLiteral("48")));
        QTRY_VERIFY_WITH_TIMEOUT(!engine.hasOpenExchanges(), 5000);
        for (int tick = 1; tick <= 6; ++tick)
            engine.checkSockets();
        QCOMPARE(int(engine.connectionMap().size()), 1);
        QVERIFY(!engine.connectionMap().at(0)->connected());
        QVERIFY(rig.records.isEmpty());

        NetworkLog::lines().clear();
        engine.checkSockets();
        QVERIFY(engine.connectionMap().empty());
        QCOMPARE(NetworkLog::lines(), QStringList({QStringLiteral("Failed to connect: 127.0.0.1:%1").arg(port),
                                                   QStringLiteral("Removing connection to 127.0.0.1")}));
        QCOMPARE(rig.records.size(), 1);
        const Packet failed = rig.records.at(0);
        QCOMPARE(failed.errorstring, "Failed to connect");
        QCOMPARE(failed.fromip, "You");
        QCOMPARE(failed.toip, "127.0.0.1");
        QCOMPARE(failed.port, port);
        QCOMPARE(rig.stored().size(), 1);
    }

    // A lone exchange lives 6 to 7 s under the running watch. Started just before a whole
    // second of the monotonic clock, where a coarse timer would round its ticks to the next
    // second and retire the exchange up to 50 ms late.
    void watchRetiresALoneExchangeWithinSixToSevenSeconds()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        const ClosedTcpPort closed(QHostAddress::LocalHost);
        QVERIFY(closed.port() != 0);
        QElapsedTimer lived;
        const TickClock ticks(engine.timer(), lived);
        qint64 retiredAfter = -1;
        // Stores the time of the tick that led to the record, not the current time, so the work
        // done on that tick does not count. Only the first record sets it.
        connect(&engine, &PacketNetwork::trafficRecorded, this, [&](const Packet &) {
            if (retiredAfter < 0)
                retiredAfter = ticks.lastTick;
        });
        // The wanted phase comes round once a second, so 1.5 s covers at least one full window.
        // Running out fails the test instead of looping forever.
        const QDeadlineTimer phaseDeadline(1500);
        // The fraction of a second of the monotonic clock that Qt's timers run on.
        const auto phase = [] {
            using namespace std::chrono;
            return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() % 1000;
        };
        // Waits for a start 40 to 50 ms before a whole second. The window is 10 ms wide and is
        // looked at about every 0.2 ms, so it is hard to miss unless the machine stalls.
        for (auto now = phase(); now < 950 || now >= 960; now = phase()) {
            QVERIFY(!phaseDeadline.hasExpired());
            QThread::usleep(200);
        }
        // The timer starts at the chosen phase and the exchange is sent right after it, so the
        // first tick comes about 1 s later and the seventh at about 7 s, the upper end of the
        // allowed span.
        engine.timer().start();
        lived.start();
        engine.sendPacket(makePacket(QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), closed.port(), "48"));
        // The limit lies well above the bound checked below, so a late retirement is reported with
        // its measured time and not as a bare time-out.
        QTRY_VERIFY_WITH_TIMEOUT(retiredAfter >= 0, 9000);
        QCOMPARE(rig.records.at(0).errorstring, QStringLiteral("Failed to connect"));
        QVERIFY(engine.connectionMap().empty());
        // Time for the event loop to get to the tick on a busy machine. A coarse timer,
        // started where this one is, ticks its seventh time 53 to 57 ms late, so the bound
        // still tells the two apart.
        constexpr qint64 kDispatch = 40;
        // The upper bound is 7040 ms: a tick seen at 7005 ms passes, while a coarse timer's
        // seventh tick at 7053 ms or later fails.
        QVERIFY2(retiredAfter >= 6000 && retiredAfter <= 7000 + kDispatch,
                 qPrintable(QStringLiteral("retired after %1 ms").arg(retiredAfter)));
    }

    // With a connect time-out (the command line's --timeout) the watch waits as long as the
    // time-outs together: a 4 s reply wait is kept past the seventh tick. Ticks driven by hand.
    void watchKeepsALongerTimeoutAskedFor_data()
    {
        QTest::addColumn<int>("connectMs");
        QTest::addColumn<int>("retiredOnTick");
        QTest::newRow("no connect time-out: the seventh tick") << 0 << 7;
        // Three waits of 4 s make 12 s, so twelve ticks keep the entry and the thirteenth removes
        // it, just as six and the seventh do without a connect time-out.
        QTest::newRow("4 s each: connect, handshake, reply") << 4000 << 13;
    }
    void watchKeepsALongerTimeoutAskedFor()
    {
        QFETCH(int, connectMs);
        QFETCH(int, retiredOnTick);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        if (connectMs > 0) {
            const std::chrono::milliseconds timeout(connectMs);
            // The second argument is the wait for a reply and the third the wait for the
            // handshake. The 10 s of the first do not count towards the watch, or the entry would
            // outlive the thirteenth tick.
            engine.setReadTimeouts(std::chrono::milliseconds(10000), timeout, timeout);
            engine.setConnectTimeout(timeout);
        }
        // A peer that accepts and never answers: the exchange waits for its reply.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        engine.sendPacket(makePacket(QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), silent.serverPort(), "48"));
        QTRY_VERIFY(!engine.connectionMap().empty() && engine.connectionMap().front()->connected());
        int tick = 0;
        // The calls follow each other without the event loop, so no real time-out can fire in
        // between and only the tick count decides. The limit of 20 ends the loop if the entry is
        // not retired, and the comparison then fails.
        while (!engine.connectionMap().empty() && tick < 20) {
            engine.checkSockets();
            ++tick;
        }
        QCOMPARE(tick, retiredOnTick);
    }

    // At most one removal per tick; the entries behind it are not counted on that tick.
    void deadConnectionsRetireOnConsecutiveTicks()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        const ClosedTcpPort closedFirst(QHostAddress::LocalHost);
        const ClosedTcpPort closedSecond(QHostAddress::LocalHost);
        const quint16 first = closedFirst.port();
        const quint16 second = closedSecond.port();
        QVERIFY(first != 0 && second != 0);
        // Even with an empty payload, a connection that was not made leaves a failure record when
        // it is retired.
        engine.sendPacket(makePacket(QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), first, {}));
        engine.sendPacket(makePacket(QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), second, {}));
        for (int tick = 1; tick <= 6; ++tick)
            engine.checkSockets();
        QCOMPARE(int(engine.connectionMap().size()), 2);
        engine.checkSockets();
        QCOMPARE(int(engine.connectionMap().size()), 1);
        // Ticks one to six bring both entries to 6. The seventh removes the first and stops there,
        // so the second still stands at 6 and goes on the eighth tick.
        QCOMPARE(engine.connectionMap().at(0)->numChecked(), 6);
        QCOMPARE(rig.records.size(), 1);
        QCOMPARE(rig.records.at(0).port, first);
        engine.checkSockets();
        QVERIFY(engine.connectionMap().empty());
        QCOMPARE(rig.records.size(), 2);
        QCOMPARE(rig.records.at(1).port, second);
        // A tick on an empty map must not write another record.
        engine.checkSockets();
        QCOMPARE(rig.records.size(), 2);
    }

    // Which words of the method text send how: case is ignored, "udp" and "tcp" both send twice.
    void methodText_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("udp");
        QTest::addColumn<bool>("tcp");
        QTest::newRow("UDP") << "UDP" << true << false;
        QTest::newRow("uDp") << "uDp" << true << false;
        QTest::newRow("TCP") << "TCP" << false << true;
        // The words are looked for inside the text, so one packet can go both ways and leave two
        // sent records.
        QTest::newRow("udp and tcp") << "udp/TCP" << true << true;
        QTest::newRow("none") << "ftp" << false << false;
        QTest::newRow("empty") << "" << false << false;
    }
    void methodText()
    {
        QFETCH(QString, method);
        QFETCH(bool, udp);
        QFETCH(bool, tcp);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QTcpServer server;
        QUdpSocket udpPeer;
        // The packet carries a single port, so TCP and UDP need the same number. The system picks
        // a free TCP port and UDP tries to bind to it; if that is taken, the server closes and the
        // next round gets another.
        for (int attempt = 0; attempt < 20; ++attempt) {
            QVERIFY(server.listen(QHostAddress::LocalHost, 0));
            if (udpPeer.bind(QHostAddress::LocalHost, server.serverPort()))
                break;
            server.close();
        }
        // Tells a successful bind from a loop that ran out of attempts.
        QVERIFY(udpPeer.state() == QAbstractSocket::BoundState);
        TcpPeer peer(&server);

        NetworkLog::lines().clear();
        engine.sendPacket(makePacket(method, QStringLiteral("127.0.0.1"), server.serverPort(), QStringLiteral("41")));
        // The line is written once per call, even when the packet goes out both ways or not at
        // all.
        QCOMPARE(linesStartingWith(QStringLiteral("Sending")),
                 QStringList{QStringLiteral("Sending %1 to 127.0.0.1 %2").arg(method).arg(server.serverPort())});
        // The UDP sent record is written at once; the TCP one waits for its write.
        QCOMPARE(rig.records.size(), udp ? 1 : 0);
        QCOMPARE(int(engine.connectionMap().size()), tcp ? 1 : 0);
        if (tcp)
            QTRY_COMPARE_WITH_TIMEOUT(peer.received, QByteArray("A"), 5000);
        if (udp)
            QTRY_VERIFY_WITH_TIMEOUT(udpPeer.hasPendingDatagrams(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), int(udp) + int(tcp), 5000);
        // In the rows that send nothing, the wait above is met at once with zero records, so this
        // pause is what would expose an unwanted one.
        QTest::qWait(100);
        QCOMPARE(rig.records.size(), int(udp) + int(tcp));
        // The datagram was not read above, so it must still be pending when UDP was used.
        QCOMPARE(udpPeer.hasPendingDatagrams(), udp);
        QCOMPARE(peer.sockets.size(), tcp ? 1 : 0);
    }

    // SSL verifies the peer (test CA trusted in this process only). A handshake that fails
    // leaves one failed-send record and never a "Failed to connect".
    void ssl_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("error");
        QTest::newRow("trusted, by address") << "trusted" << "127.0.0.1" << "";
        QTest::newRow("trusted, by name") << "trusted" << "localhost" << "";
        QTest::newRow("trusted, IPv6") << "trusted" << "::1" << "";
        // "untrusted" is a marker, not a message. For this row only the start of the error is
        // compared, and its exact reason is left open.
        QTest::newRow("self-signed") << "self" << "127.0.0.1" << "untrusted";
        // The expected text is taken from Qt itself, so it follows Qt's wording.
        QTest::newRow("wrong host name") << "otherhost" << "127.0.0.1"
                                         << QSslError(QSslError::HostNameMismatch).errorString();
    }
    void ssl()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, host);
        QFETCH(QString, error);
        QString why;
        TestCa::Issued issued;
        // Each bad certificate is wrong in one way only. The self-signed one carries the right
        // names and address but no trusted issuer; the one for `otherhost` comes from the trusted
        // authority but does not name 127.0.0.1.
        if (certificate == "trusted")
            issued = m_ca.issue("localhost", {"localhost"}, {"127.0.0.1", "::1"}, &why);
        else if (certificate == "self")
            issued = m_ca.selfSigned("localhost", {"localhost"}, {"127.0.0.1", "::1"}, &why);
        else
            issued = m_ca.issue("otherhost", {"otherhost"}, {}, &why);
        QVERIFY2(!issued.isNull(), qPrintable(why));

        QSslServer server;
        server.setSslConfiguration(issued.serverConfiguration());
        // Only the "::1" row listens on IPv6; `localhost` is served on IPv4.
        QVERIFY(server.listen(host == "::1" ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, 0));
        TcpPeer peer(&server, "OK");

        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        engine.sendPacket(makePacket(QStringLiteral("SSL"), host, server.serverPort(), QStringLiteral("48 69")));
        if (error.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), 2, 10000);
            QCOMPARE(peer.received, QByteArray("Hi"));
            QCOMPARE(rig.records.at(0).fromip, "You");
            QCOMPARE(rig.records.at(0).errorstring, "");
            QCOMPARE(rig.records.at(1).tcporudp, "SSL");
            QCOMPARE(rig.records.at(1).hexstring, "4f 4b");
            QCOMPARE(rig.records.at(1).toip, "You");
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), 1, 10000);
            const Packet failed = rig.records.at(0);
            QCOMPARE(failed.fromip, "You");
            QCOMPARE(failed.toip, host);
            QCOMPARE(failed.port, server.serverPort());
            QVERIFY2(failed.errorstring.startsWith(u"TLS handshake failed: "), qPrintable(failed.errorstring));
            if (error != "untrusted")
                QCOMPARE(failed.errorstring, "TLS handshake failed: " + error);
            // Checks that a failed handshake is recorded once, and that the payload does not reach
            // a peer whose certificate was refused.
            QTest::qWait(200);
            QCOMPARE(rig.records.size(), 1);
            QVERIFY(peer.received.isEmpty());
        }
        // `connected()` speaks of the TCP connection, so it is true even when the handshake
        // failed. That is why retiring the entry neither logs "Failed to connect" nor adds a
        // record to the one already written.
        QCOMPARE(int(engine.connectionMap().size()), 1);
        QVERIFY(engine.connectionMap().at(0)->connected());
        for (int tick = 0; tick < 7; ++tick)
            engine.checkSockets();
        QVERIFY(engine.connectionMap().empty());
        QVERIFY(linesStartingWith(QStringLiteral("Failed to connect")).isEmpty());
        QCOMPARE(rig.records.size(), error.isEmpty() ? 2 : 1);
    }

    // A peer that takes the connection and closes it on the client hello fails the handshake.
    void sslPeerClosingDuringHandshake()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // A plain TCP server, so the first bytes to arrive are the client hello, and `abort` drops
        // the connection without answering it.
        connect(&server, &QTcpServer::pendingConnectionAvailable, this, [&server] {
            while (QTcpSocket *socket = server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->abort(); });
        });
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        engine.sendPacket(makePacket(QStringLiteral("SSL"), QStringLiteral("127.0.0.1"), server.serverPort(), "48"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), 1, 5000);
        QVERIFY2(rig.records.at(0).errorstring.startsWith(u"TLS handshake failed: "),
                 qPrintable(rig.records.at(0).errorstring));
        QTRY_VERIFY_WITH_TIMEOUT(!engine.hasOpenExchanges(), 5000);
        QTest::qWait(100);
        QCOMPARE(rig.records.size(), 1);
        // Retires the entry without the seven ticks. The handshake's failure is already on record,
        // so this must not write it a second time.
        engine.retireSettledConnections();
        QVERIFY(linesStartingWith(QStringLiteral("Failed to connect")).isEmpty());
        QCOMPARE(rig.records.size(), 1);
    }

    // A peer that accepts and never answers the client hello: the handshake's own time-out
    // ends the exchange with the failure record, and the peer sees the connection go.
    void sslPeerThatNeverSpeaksTimesOut()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        // Without a reply this peer reads the client hello and says nothing back.
        TcpPeer silent(&server);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        // Only the third value, the handshake's, is short. It also appears in the expected
        // message, where 300 ms is written as 0.3 s.
        engine.setReadTimeouts(std::chrono::milliseconds(10000), std::chrono::milliseconds(5000),
                               std::chrono::milliseconds(300));
        engine.sendPacket(makePacket(QStringLiteral("SSL"), QStringLiteral("127.0.0.1"), server.serverPort(), "48"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), 1, 5000);
        QCOMPARE(rig.records.at(0).errorstring, QStringLiteral("TLS handshake failed: no answer to the handshake within 0.3 s"));
        QCOMPARE(rig.records.at(0).fromip, QStringLiteral("You"));
        QVERIFY(!engine.hasOpenExchanges());
        // The engine has to close the connection when the time-out fires: the peer sees it go
        // before the entry is retired below.
        QTRY_COMPARE_WITH_TIMEOUT(silent.closed, 1, 5000);
        engine.retireSettledConnections();
        QVERIFY(linesStartingWith(QStringLiteral("Failed to connect")).isEmpty());
        QCOMPARE(rig.records.size(), 1);
    }

    // The same silent peer with the time-outs and the watch as shipped: the watch retires the
    // exchange (after 6 to 7 s) before the 10 s handshake time-out can fire, and the
    // retirement writes the handshake's failure.
    void sslPeerThatNeverSpeaksFailsWithShippedTimeouts()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TcpPeer silent(&server);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        // The real timer drives the watch here, so the test takes 6 to 7 s.
        engine.timer().start();
        engine.sendPacket(makePacket(QStringLiteral("SSL"), QStringLiteral("127.0.0.1"), server.serverPort(), "48"));
        QTRY_VERIFY_WITH_TIMEOUT(!engine.connectionMap().empty() && engine.connectionMap().at(0)->connected(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(engine.connectionMap().empty(), 12000);
        QCOMPARE(rig.records.size(), 1);
        const Packet failed = rig.records.at(0);
        QCOMPARE(failed.fromip, QStringLiteral("You"));
        QCOMPARE(failed.port, server.serverPort());
        // The message gives the time actually waited, which varies with the start of the
        // connection and the tick, hence the range of 5 to 7. Had the 10 s time-out ended the
        // exchange, its figure would not match.
        QVERIFY2(QRegularExpression(QStringLiteral("^TLS handshake failed: no answer to the handshake within [5-7]\\.\\d s$"))
                     .match(failed.errorstring)
                     .hasMatch(),
                 qPrintable(failed.errorstring));
        QCOMPARE(rig.stored().size(), 1);
        QVERIFY(linesStartingWith(QStringLiteral("Failed to connect")).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(silent.closed, 1, 5000);
        QTest::qWait(200);
        QCOMPARE(rig.records.size(), 1);
    }

    // A datagram never handed to the network is a failed send with the reason, instead of a
    // sent record.
    void udpSendTheSystemRefusesIsAFailure_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("reason");
        // A UDP datagram over IPv4 carries at most 65,507 bytes: 65,535 less 20 for the IP header
        // and 8 for the UDP header. 70,000 cannot be sent.
        QTest::newRow("larger than a datagram") << "127.0.0.1" << 70000 << "Datagram was too large to send";
        // The top-level name `invalid` is reserved and does not resolve. The wording of the lookup
        // error is not fixed here, so the empty reason asks only for some error text.
        QTest::newRow("name that does not resolve") << "no-such-host.invalid" << 2 << "";
    }
    void udpSendTheSystemRefusesIsAFailure()
    {
        QFETCH(QString, host);
        QFETCH(int, size);
        QFETCH(QString, reason);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        const QString hex = bytesToHex(QByteArray(size, 'x'));
        engine.sendPacket(makePacket(QStringLiteral("UDP"), host, 9, hex));
        // Waits because a failed name lookup is reported through the event loop.
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), 1, 10000);
        const Packet failed = rig.records.at(0);
        QCOMPARE(failed.fromip, QStringLiteral("You"));
        QCOMPARE(failed.toip, host);
        QVERIFY(!failed.errorstring.isEmpty());
        if (!reason.isEmpty())
            QCOMPARE(failed.errorstring, reason);
        QTest::qWait(50);
        QCOMPARE(rig.stored().size(), 1);
    }

    // What the command line waits on: every exchange settles (answered, failed, or its reply
    // time-out ran out), and settled entries can be retired at once.
    void exchangesSettleAndRetireAtOnce()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        // Cuts the reply wait to 300 ms, so the silent peer's exchange settles quickly.
        engine.setReadTimeouts(std::chrono::milliseconds(10000), std::chrono::milliseconds(300));
        QSignalSpy settled(&engine, &PacketNetwork::exchangesSettled);
        QTcpServer answering, silent;
        QVERIFY(answering.listen(QHostAddress::LocalHost, 0));
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        TcpPeer answer(&answering, "OK");
        TcpPeer quiet(&silent);
        const ClosedTcpPort closed(QHostAddress::LocalHost);
        const quint16 dead = closed.port();
        QVERIFY(dead != 0);

        // One exchange for each way to settle: answered, reply time-out, connection refused. The
        // payloads 31, 32 and 33 are the characters "1", "2" and "3", so the silent peer must
        // receive "2".
        engine.sendPacket(makePacket(QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), answering.serverPort(), "31"));
        engine.sendPacket(makePacket(QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), silent.serverPort(), "32"));
        engine.sendPacket(makePacket(QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), dead, "33"));
        QVERIFY(engine.hasOpenExchanges());
        QTRY_COMPARE_WITH_TIMEOUT(quiet.received, QByteArray("2"), 5000);
        // The payload has arrived but the wait for its reply is still running, which keeps the
        // exchange open.
        QVERIFY(engine.hasOpenExchanges());
        // The signal comes once, when the last of the three has settled, not once for each.
        QTRY_COMPARE_WITH_TIMEOUT(settled.size(), 1, 5000);
        QVERIFY(!engine.hasOpenExchanges());

        // A reply after the time-out is not read.
        quiet.sockets.at(0)->write("late");
        QTest::qWait(200);
        QCOMPARE(rig.records.size(), 3); // two sent records and one reply

        NetworkLog::lines().clear();
        // Unlike a tick, which removes at most one entry, this call removes all three. The refused
        // connection gets its failure record only now, which takes the count from 3 to 4.
        engine.retireSettledConnections();
        QVERIFY(engine.connectionMap().empty());
        QCOMPARE(linesStartingWith(QStringLiteral("Failed to connect")),
                 QStringList{QStringLiteral("Failed to connect: 127.0.0.1:%1").arg(dead)});
        QCOMPARE(linesStartingWith(QStringLiteral("Removing connection")).size(), 3);
        QCOMPARE(rig.records.size(), 4);
        QCOMPARE(rig.records.at(3).errorstring, "Failed to connect");
    }
};

// Runs the tests under a `QCoreApplication`: sockets and timers get their event loop, and no
// display is needed.
QTEST_GUILESS_MAIN(TestSending)
#include "tst_sending.moc"
