/*
 * Runs a real PacketNetwork engine against loopback sockets and checks what its UDP and TCP
 * servers bind, log, write to the settings and record. A test builds a NetworkRig, adjusts its
 * settings, starts the engine and sends from plain sockets. It then waits with the QTRY macros,
 * which run the event loop the engine needs to read, group and commit. Results come from two
 * places, the rig's list of records and the rows read back from its store. The NetworkLog lines
 * are shared by the whole process, so a test that compares them exactly after a restart clears
 * them first.
 */
#include "networkrig.h"

#include "engine/udplistener.h"
#include "packet/payload.h"

#include <QNetworkDatagram>
#include <QSet>
#include <QTcpSocket>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The engine's two servers: start-up from the settings, restarts, bind failures, and what a
// received datagram or an accepted connection leaves in the store.
class TestListeners : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this once before the first test function, so log lines are collected before an
    // engine starts and the later checks on NetworkLog have something to read.
    void initTestCase() { NetworkLog::install(); }

    // With both port keys removed each server falls back to 5005. The exact list of log lines also
    // fixes the start order, UDP before TCP.
    void emptySettingsBindBothTo5005()
    {
        {
            // Probe sockets try the fixed port first, so a machine that already uses 5005 skips
            // the test and does not fail it. The inner scope matters: both probes must be closed
            // before the engine binds the same port.
            QUdpSocket udp;
            QTcpServer tcp;
            if (!udp.bind(QHostAddress::Any, 5005, QAbstractSocket::DontShareAddress)
                || !tcp.listen(QHostAddress::Any, 5005))
                QSKIP("port 5005 is in use on this machine");
        }
        NetworkRig rig;
        rig.settings->remove(SettingsKey::UdpPort);
        rig.settings->remove(SettingsKey::TcpPort);
        PacketNetwork &engine = rig.start();
        QCOMPARE(engine.udpServerPort(), 5005);
        QCOMPARE(engine.tcpServerPort(), 5005);
        QCOMPARE(NetworkLog::lines(), QStringList({"Enable UDP", "UDP bound to port 5005", "Enable TCP",
                                                   "TCP bound to port 5005"}));
        // A good start must leave no error key at all; settingExists would be the wrong check if
        // an empty text were acceptable here.
        QVERIFY(!rig.settings->settingExists(SettingsKey::UdpBindError));
        QVERIFY(!rig.settings->settingExists(SettingsKey::TcpBindError));
    }

    // Three outcomes: a usable number is taken as it is, an absent key or a number from 65000 to
    // 65535 gives 5005, and text that is no 16-bit number gives 0. So 64999 stays 64999, 65000
    // becomes 5005 and 65536 becomes 0.
    void readPortSetting_data()
    {
        // The optional keeps an absent key apart from a stored empty text, since the two differ:
        // absent reads as 5005, empty as 0.
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<int>("port");
        QTest::newRow("absent") << std::optional<QString>() << 5005;
        QTest::newRow("plain") << std::optional<QString>("1234") << 1234;
        QTest::newRow("64999") << std::optional<QString>("64999") << 64999;
        QTest::newRow("65000") << std::optional<QString>("65000") << 5005;
        QTest::newRow("65535") << std::optional<QString>("65535") << 5005;
        QTest::newRow("65536") << std::optional<QString>("65536") << 0;
        QTest::newRow("zero") << std::optional<QString>("0") << 0;
        QTest::newRow("plus sign") << std::optional<QString>("+80") << 80;
        QTest::newRow("minus") << std::optional<QString>("-1") << 0;
        QTest::newRow("empty") << std::optional<QString>("") << 0;
        QTest::newRow("letters") << std::optional<QString>("abc") << 0;
        QTest::newRow("trailing letters") << std::optional<QString>("80a") << 0;
        QTest::newRow("space") << std::optional<QString>(" 80") << 0;
        QTest::newRow("huge") << std::optional<QString>("99999999999999999999") << 0;
    }
    void readPortSetting()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(int, port);
        NetworkRig rig;
        // The engine is started before the key is changed, and no restart follows, so ports such
        // as 80 or 1234 are only read and not bound. The test needs neither privileges nor free
        // ports for its rows.
        PacketNetwork &engine = rig.start();
        if (stored)
            rig.settings->setText(SettingsKey::UdpPort, *stored);
        else
            rig.settings->remove(SettingsKey::UdpPort);
        QCOMPARE(int(engine.readPortSetting(SettingsKey::UdpPort)), port);
    }

    // These texts read as port 0, and binding to port 0 makes the system pick a free port.
    void unparsablePortBindsSystemChosenPort_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("letters") << "letters";
        QTest::newRow("empty") << "";
    }
    void unparsablePortBindsSystemChosenPort()
    {
        QFETCH(QString, text);
        NetworkRig rig;
        rig.settings->setText(SettingsKey::UdpPort, text);
        rig.settings->setText(SettingsKey::TcpPort, text);
        PacketNetwork &engine = rig.start();
        // The chosen port can't be known beforehand. The test asks only for a nonzero one, and
        // that the log names the port really bound, not the 0 that was requested.
        QVERIFY(engine.udpServerPort() != 0);
        QVERIFY(engine.tcpServerPort() != 0);
        QVERIFY(NetworkLog::has(QStringLiteral("UDP bound to port %1").arg(engine.udpServerPort())));
        QVERIFY(NetworkLog::has(QStringLiteral("TCP bound to port %1").arg(engine.tcpServerPort())));
    }

    void switchedOffServersStayClosed()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        // Both ports are kept now because the getters return 0 once the servers are closed, and
        // the sends below need the old numbers.
        const quint16 udpPort = engine.udpServerPort();
        const quint16 tcpPort = engine.tcpServerPort();
        QVERIFY(udpPort && tcpPort);

        rig.settings->setBoolean(SettingsKey::UdpOn, false);
        rig.settings->setBoolean(SettingsKey::TcpOn, false);
        // Dropping the lines of the first start leaves only those of the restart for the exact
        // comparison.
        NetworkLog::lines().clear();
        engine.restartListeners();
        QCOMPARE(NetworkLog::lines(), QStringList({"Disable UDP", "Disable TCP"}));
        QCOMPARE(engine.udpServerPort(), 0);
        QCOMPARE(engine.tcpServerPort(), 0);

        QUdpSocket sender;
        sender.writeDatagram("late", QHostAddress::LocalHost, udpPort);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, tcpPort);
        // Nothing listens on the old port any more, so the connection must not come about; two
        // seconds is the upper bound of the wait.
        QVERIFY(!client.waitForConnected(2000));
        // There is no event to wait for when nothing should happen. The pause runs the event loop
        // long enough for a stray datagram to show up as a record.
        QTest::qWait(100);
        QVERIFY(rig.records.isEmpty());

        // On again: settingExists now sees a stored true.
        rig.settings->setBoolean(SettingsKey::UdpOn, true);
        // Only the UDP switch was turned back on, so the restart must open that server and leave
        // TCP at port 0: each switch acts on its own server.
        engine.restartListeners();
        QVERIFY(engine.udpServerPort() != 0);
        QCOMPARE(engine.tcpServerPort(), 0);
    }

    // The first run lets the system choose ports, which are then stored as fixed ones. Each later
    // restart must release its own sockets before it binds again, or it would collide with itself
    // and leave a bind error.
    void restartTwiceKeepsPorts()
    {
        NetworkRig rig;
        PacketNetwork &first = rig.start();
        const QString udp = QString::number(first.udpServerPort());
        const QString tcp = QString::number(first.tcpServerPort());
        // Destroying the engine frees both ports for the next one. The reference to it is dead
        // from here on, which is why the ports were copied into strings before.
        rig.engine.reset();
        rig.settings->setText(SettingsKey::UdpPort, udp);
        rig.settings->setText(SettingsKey::TcpPort, tcp);
        PacketNetwork &engine = rig.start();
        engine.restartListeners();
        engine.restartListeners();
        QCOMPARE(QString::number(engine.udpServerPort()), udp);
        QCOMPARE(QString::number(engine.tcpServerPort()), tcp);
        QVERIFY(!rig.settings->settingExists(SettingsKey::UdpBindError));
    }

    // A port held by another socket: the failure is logged and stored under the server's own
    // key, the other server still starts, and the key is emptied by the next good start or by
    // switching that server off.
    void bindFailure_data()
    {
        QTest::addColumn<bool>("udp");
        QTest::newRow("UDP") << true;
        QTest::newRow("TCP") << false;
    }
    void bindFailure()
    {
        QFETCH(bool, udp);
        QUdpSocket udpHolder;
        QTcpServer tcpHolder;
        quint16 held = 0;
        if (udp) {
            // DontShareAddress makes the hold exclusive, so the engine's bind to this port must
            // fail. The holders live to the end of the function and keep the port taken for the
            // second failure below.
            QVERIFY(udpHolder.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress));
            held = udpHolder.localPort();
        } else {
            QVERIFY(tcpHolder.listen(QHostAddress::Any, 0));
            held = tcpHolder.serverPort();
        }
        const QString portKey = udp ? SettingsKey::UdpPort : SettingsKey::TcpPort;
        const QString errorKey = udp ? SettingsKey::UdpBindError : SettingsKey::TcpBindError;
        const QString otherKey = udp ? SettingsKey::TcpBindError : SettingsKey::UdpBindError;

        NetworkRig rig;
        rig.settings->setText(portKey, QString::number(held));
        PacketNetwork *engine = &rig.start();
        // A server that failed to bind reports port 0, while the other one must have a port of its
        // own.
        QCOMPARE(udp ? engine->udpServerPort() : engine->tcpServerPort(), 0);
        QVERIFY((udp ? engine->tcpServerPort() : engine->udpServerPort()) != 0);
        // An absent key becomes an empty text here, so the next check catches both a missing and
        // an empty error.
        const QString error = rig.settings->text(errorKey).value_or(QString());
        QVERIFY(!error.isEmpty());
        QVERIFY2(NetworkLog::has(error), qPrintable(error));
        QVERIFY(!rig.settings->settingExists(otherKey));

        // Port 0 can't collide with the holder, so this restart succeeds and must remove the key.
        rig.settings->setText(portKey, QStringLiteral("0"));
        engine->restartListeners();
        QVERIFY((udp ? engine->udpServerPort() : engine->tcpServerPort()) != 0);
        QVERIFY(!rig.settings->settingExists(errorKey));

        // The same failure is provoked again, because the key has to exist before switching the
        // server off can be shown to remove it.
        rig.settings->setText(portKey, QString::number(held));
        engine->restartListeners();
        QVERIFY(rig.settings->settingExists(errorKey));
        rig.settings->setBoolean(udp ? SettingsKey::UdpOn : SettingsKey::TcpOn, false);
        engine->restartListeners();
        QVERIFY(!rig.settings->settingExists(errorKey));
    }

    // The command line's engine: overrides win over the stored keys, and nothing is written.
    void overridesWriteNoSettings()
    {
        // The held port is passed as an override further down, so the engine fails to bind without
        // that port ever being in the settings.
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::Any, 0, QAbstractSocket::DontShareAddress));
        NetworkRig rig;
        rig.settings->setBoolean(SettingsKey::TcpOn, true);
        // A leftover error from an earlier run: it must survive both a failed and a good start of
        // an engine with overrides, which neither replaces nor clears it.
        rig.settings->setText(SettingsKey::UdpBindError, QStringLiteral("old failure"));
        const QFileInfo before(rig.settings->fileName());
        // The spy is attached after the test's own writes, so whatever it counts from here on
        // comes from the engines.
        QSignalSpy writes(rig.settings.get(), &Settings::valueChanged);

        ListenerOverrides overrides;
        overrides.udpPort = QString::number(holder.localPort());
        overrides.tcpOn = false;
        NetworkLog::lines().clear();
        PacketNetwork engine(*rig.settings, overrides);
        // The constructor already starts the servers, as the second engine below shows, so its
        // failure comes before a spy can be attached. The restart repeats the failure, and that
        // one signal is what gets counted.
        QSignalSpy failures(&engine, &PacketNetwork::listenerFailed);
        engine.restartListeners();
        QCOMPARE(failures.size(), 1);
        QVERIFY(NetworkLog::has(failures.at(0).at(0).toString()));
        QCOMPARE(engine.udpServerPort(), 0);
        QCOMPARE(engine.tcpServerPort(), 0);
        QVERIFY(NetworkLog::has("Disable TCP"));
        QCOMPARE(writes.size(), 0);
        QCOMPARE(rig.settings->text(SettingsKey::UdpBindError), std::optional<QString>("old failure"));

        // The opposite case, a start that succeeds. Here an engine that used the settings would
        // have removed the old error, so the count of writes must still be 0.
        ListenerOverrides ephemeral;
        ephemeral.udpPort = QStringLiteral("0");
        ephemeral.tcpOn = false;
        PacketNetwork sender(*rig.settings, ephemeral);
        QVERIFY(sender.udpServerPort() != 0);
        QCOMPARE(writes.size(), 0);
    }

    // Part of the received record's exact shape: an IPv4 sender is stored as plain IPv4.
    void datagramRecord_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QString>("ascii");
        QTest::newRow("IPv4") << "127.0.0.1" << QByteArray("Hi") << "48 69" << "Hi";
        QTest::newRow("IPv6") << "::1" << QByteArray("Hi") << "48 69" << "Hi";
        // The length is given because the first byte is zero and would otherwise end the text. The
        // empty last column means that no literal text is expected for this row.
        QTest::newRow("high bytes") << "127.0.0.1" << QByteArray("\x00\xff\x0a", 3) << "00 ff 0a" << "";
        // A datagram without payload is still a datagram and must give one record, with empty hex
        // and empty text.
        QTest::newRow("empty") << "127.0.0.1" << QByteArray() << "" << "";
    }
    void datagramRecord()
    {
        QFETCH(QString, address);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, hex);
        QFETCH(QString, ascii);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QUdpSocket sender;
        // Binding to the row's address fixes the source address of the datagram and gives the
        // sender a port before it sends, so both can be compared with the record.
        QVERIFY(sender.bind(QHostAddress(address), 0));
        QCOMPARE(sender.writeDatagram(bytes, QHostAddress(address), engine.udpServerPort()), bytes.size());
        QTRY_COMPARE_WITH_TIMEOUT(rig.stored().size(), 1, 5000);

        const PacketEntityRef record = rig.stored().constFirst();
        QCOMPARE(record->fromip(), std::optional<QString>(address));
        QCOMPARE(record->fromport(), sender.localPort());
        QCOMPARE(record->port(), engine.udpServerPort());
        QCOMPARE(record->toip(), std::optional<QString>("You"));
        QCOMPARE(record->tcporudp(), std::optional<QString>("UDP"));
        QCOMPARE(record->hexstring(), std::optional<QString>(hex));
        if (!ascii.isEmpty())
            QCOMPARE(record->asciistring(), std::optional<QString>(ascii));
        // Checked for every row, also those without a literal above: the stored text must be what
        // hexToAscii makes of the stored hex.
        QCOMPARE(record->asciistring(), std::optional<QString>(hexToAscii(hex)));
        // UDP records hold empty texts in these two fields, whereas records of an accepted TCP
        // connection hold none at all.
        QCOMPARE(record->errorstring(), std::optional<QString>(""));
        QCOMPARE(record->requestpath(), std::optional<QString>(""));
        QCOMPARE(record->traffic(), 1);
        QVERIFY(record->id().has_value());
        // The name starts out as the record's own id, written without braces.
        QCOMPARE(record->name(), std::optional<QString>(record->id()->toString(QUuid::WithoutBraces)));
        QVERIFY(record->timestamp().has_value());
        QVERIFY(NetworkLog::has(QStringLiteral("host:%1 port:%2").arg(address).arg(sender.localPort())));
        QCOMPARE(rig.records.size(), 1);
    }

    // A batched read takes each datagram whole, the largest either family carries among small
    // ones before and after it, in arrival order.
    void largestDatagramIsRecordedWhole_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("size");
        // An IPv4 packet is at most 65535 bytes with its 20-byte header and the 8 bytes of UDP,
        // which leaves 65507. The IPv6 length field doesn't count the fixed header, so only the 8
        // are taken off: 65527.
        QTest::newRow("IPv4") << "127.0.0.1" << 65507;
        QTest::newRow("IPv6") << "::1" << 65527;
    }
    void largestDatagramIsRecordedWhole()
    {
        QFETCH(QString, address);
        QFETCH(int, size);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress(address), 0));
        // The buffer is left unset because the loop fills each byte. The repeating alphabet (byte
        // 25 is z, byte 26 is a again) makes a cut or shifted payload differ from what was sent.
        QByteArray large(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            large[i] = char('a' + i % 26);
        const QList<QByteArray> sent{"before", large, "after"};
        for (const QByteArray &bytes : sent)
            QCOMPARE(sender.writeDatagram(bytes, QHostAddress(address), engine.udpServerPort()), bytes.size());
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), 3, 5000);
        for (int i = 0; i < 3; ++i) {
            // The hex is turned back into bytes, so length and content are both compared; the
            // small neighbours show that the large datagram neither spilled into them nor
            // displaced them.
            QCOMPARE(hexToData(rig.records[i].hexstring), sent[i]);
            QCOMPARE(rig.records[i].fromip, address);
        }
    }

    // A burst is taken in bounded batches: other work of the event loop runs between them.
    void datagramFloodLeavesTheEventLoopRunning()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        constexpr int total = 150;
        QUdpSocket sender;
        // The event loop doesn't run while this loop sends, so the datagrams pile up in the
        // server's socket and the first read finds a real burst.
        for (int i = 0; i < total; ++i)
            QVERIFY(sender.writeDatagram(QByteArray::number(i), QHostAddress::LocalHost, engine.udpServerPort()) > 0);

        bool sawPartial = false;
        QTimer probe;
        // A timer with interval 0 fires whenever the event loop gets a turn, so it can look at the
        // count between two batches.
        probe.setInterval(0);
        connect(&probe, &QTimer::timeout, this, [&] {
            // Records read but still being grouped count: they were taken in an earlier turn.
            const auto n = rig.records.size() + engine.recorder().pendingCount();
            // Neither 0 nor 150 proves anything. Only a count in between shows that the loop ran
            // while part of the burst was still unread.
            if (n > 0 && n < total)
                sawPartial = true;
        });
        probe.start();
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), total, 10000);
        probe.stop();
        QVERIFY(sawPartial);
        QCOMPARE(rig.stored().size(), total);
        // In arrival order: the last datagram sent is the newest record.
        QCOMPARE(rig.records.constLast().asciistring, QString::number(total - 1));
        // Every record has its own random RFC 4122 UUID.
        QSet<QUuid> ids;
        for (const PacketEntityRef &record : rig.stored()) {
            QVERIFY(record->id().has_value());
            QCOMPARE(record->id()->version(), QUuid::Random);
            QCOMPARE(record->id()->variant(), QUuid::DCE);
            ids.insert(*record->id());
        }
        // The set drops duplicates, so 150 entries mean 150 different ids.
        QCOMPARE(ids.size(), total);
    }

    // A flood faster than the commits: the server stops reading while the records not yet
    // committed reach the backlog limit, so they (and their memory) stay bounded, and reads
    // again as the commits catch up; the socket's buffer holds the rest meanwhile, and every
    // datagram is recorded, in order.
    void floodBeyondTheBacklogIsHeldInTheSocket()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        constexpr int limit = 100;
        constexpr int total = 3000;
        // The limit is set before the first datagram is sent, so it applies to the whole flood.
        engine.recorder().setBacklogLimit(limit);
        QUdpSocket sender;
        for (int i = 0; i < total; ++i)
            QVERIFY(sender.writeDatagram(QByteArray::number(i), QHostAddress::LocalHost, engine.udpServerPort()) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), total, 20000);
        // The flood did reach the limit, and one read past it at most.
        QVERIFY(engine.recorder().largestBacklog() >= limit);
        // The bound is strict: a read that begins with 99 records waiting may add a full batch,
        // which gives 99 + kBatch, still below 100 + kBatch.
        QVERIFY2(engine.recorder().largestBacklog() < limit + UdpListener::kBatch,
                 qPrintable(QString::number(engine.recorder().largestBacklog())));
        QCOMPARE(engine.recorder().pendingCount(), 0);
        for (int i = 0; i < total; ++i)
            QCOMPARE(rig.records.at(i).asciistring, QString::number(i));
        // The store is asked as well, since the list above shows only what the rig was told.
        QCOMPARE(rig.context().count(PacketQuery::Traffic), total);
    }

    // A burst is committed in groups, fewer commits than records, and still in arrival order.
    void burstIsCommittedInGroupsInOrder()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        constexpr int total = 600;
        int saves = 0;
        connect(&rig.context(), &ViewContext::saved, this, [&] { ++saves; });
        QUdpSocket sender;
        for (int i = 0; i < total; ++i)
            QVERIFY(sender.writeDatagram(QByteArray::number(i), QHostAddress::LocalHost, engine.udpServerPort()) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), total, 10000);
        // For 600 records the bound is 60, so at most 59 commits pass. A commit for each record
        // would give 600.
        QVERIFY2(saves < total / 10, qPrintable(QStringLiteral("%1 commits for %2 records").arg(saves).arg(total)));
        QCOMPARE(engine.recorder().pendingCount(), 0);
        // Newest first: the last datagram sent is on top, the first at the bottom.
        const QList<PacketEntityRef> stored = rig.stored();
        QCOMPARE(stored.size(), total);
        // Index 0 must hold 599 and index 599 must hold 0; the rig's own list, checked next, runs
        // the other way.
        for (int i = 0; i < total; ++i)
            QCOMPARE(stored.at(i)->asciistring(), std::optional<QString>(QString::number(total - 1 - i)));
        for (int i = 0; i < total; ++i)
            QCOMPARE(rig.records.at(i).asciistring, QString::number(i));
    }

    // A record waits in its group for the window at most; the engine commits what it still
    // holds when it goes.
    void openGroupIsCommittedByTheWindowAndAtTheEnd()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        // Neither limit can be reached here: a minute is longer than the waits of this test, and
        // one record is far from 1000. The group therefore stays open until the engine is
        // destroyed.
        engine.recorder().setGroupLimits(std::chrono::milliseconds(60000), 1000);
        QUdpSocket sender;
        QVERIFY(sender.writeDatagram("held", QHostAddress::LocalHost, engine.udpServerPort()) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(int(engine.recorder().pendingCount()), 1, 5000);
        QCOMPARE(rig.stored().size(), 0); // not visible before its commit
        // Destroying the engine must commit the held record; the store belongs to the rig and can
        // still be read afterwards.
        rig.engine.reset();
        QCOMPARE(rig.stored().size(), 1);

        rig.records.clear();
        PacketNetwork &second = rig.start();
        // The count limit stays out of reach with one record, so only the 20 ms window can commit
        // this one.
        second.recorder().setGroupLimits(std::chrono::milliseconds(20), 1000);
        QVERIFY(sender.writeDatagram("timed", QHostAddress::LocalHost, second.udpServerPort()) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), 1, 5000);
        QCOMPARE(rig.stored().size(), 2);
    }

    // A peer that sends and resets at once: its address comes from the accept, as the
    // connection has forgotten it by the time the engine reads.
    void peerThatSendsAndResetsKeepsItsAddress()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        constexpr int peers = 30;
        QList<quint16> ports;
        for (int i = 0; i < peers; ++i) {
            // Plain system calls don't run Qt's event loop. The kernel completes the connection on
            // the listening socket by itself, so each peer can send and reset before the engine
            // has accepted it.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            QVERIFY(fd >= 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(engine.tcpServerPort());
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
            // The system picks the local port during connect. Reading it back gives the number
            // that the record must name later.
            sockaddr_in local{};
            socklen_t length = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
            ports << ntohs(local.sin_port);
            QCOMPARE(::write(fd, "bye", 3), 3);
            const linger reset{1, 0}; // closing with a zero linger time sends a reset
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
        // Only now does the event loop run and the engine accept them.
        QTRY_COMPARE_WITH_TIMEOUT(rig.records.size(), peers, 10000);
        for (const Packet &record : std::as_const(rig.records)) {
            QCOMPARE(record.fromip, QStringLiteral("127.0.0.1"));
            // The check asks only that the port is one of the peers' ports and ties no record to a
            // position in the list.
            QVERIFY2(ports.contains(quint16(record.fromport)), qPrintable(QString::number(record.fromport)));
            QCOMPARE(record.hexstring, QStringLiteral("62 79 65"));
        }
    }

    // An accepted connection stays open while its client talks: each block is a record of
    // its own, with the peer's address from the accept; the client's close ends it.
    void acceptedConnectionRecordsEveryBlock_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("closeAtOnce");
        QTest::newRow("IPv4") << "127.0.0.1" << false;
        QTest::newRow("IPv6") << "::1" << false;
        QTest::newRow("client closes right after sending") << "127.0.0.1" << true;
    }
    void acceptedConnectionRecordsEveryBlock()
    {
        QFETCH(QString, address);
        QFETCH(bool, closeAtOnce);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QTcpSocket client;
        client.connectToHost(QHostAddress(address), engine.tcpServerPort());
        QVERIFY(client.waitForConnected(5000));
        client.write("Hi");
        if (closeAtOnce) {
            client.disconnectFromHost();
            QTRY_COMPARE_WITH_TIMEOUT(rig.stored().size(), 1, 5000);
        } else {
            // The second write waits until the first block is recorded. TCP keeps no message
            // borders, so two quick writes could be read as one block and give one record.
            QTRY_COMPARE_WITH_TIMEOUT(rig.stored().size(), 1, 5000);
            QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
            client.write("there");
            QTRY_COMPARE_WITH_TIMEOUT(rig.stored().size(), 2, 5000);
            QCOMPARE(engine.openServerConnections(), 1);
            client.disconnectFromHost();
        }
        QTRY_COMPARE_WITH_TIMEOUT(engine.openServerConnections(), 0, 5000);
        // The server only receives; it must have sent nothing back to the client.
        QCOMPARE(client.bytesAvailable(), 0);

        QList<PacketEntityRef> records = rig.stored();
        // The store returns the newest record first, so the list is sorted by ascending key to
        // bring the first block to the front.
        std::sort(records.begin(), records.end(), [](const auto &a, const auto &b) { return a->storeKey() < b->storeKey(); });
        QCOMPARE(records.size(), closeAtOnce ? 1 : 2);
        const PacketEntityRef record = records.constFirst();
        QCOMPARE(record->fromip(), std::optional<QString>(address));
        QCOMPARE(record->port(), engine.tcpServerPort());
        QCOMPARE(record->toip(), std::optional<QString>("You"));
        QCOMPARE(record->tcporudp(), std::optional<QString>("TCP"));
        QCOMPARE(record->hexstring(), std::optional<QString>("48 69"));
        QCOMPARE(record->asciistring(), std::optional<QString>("Hi"));
        QCOMPARE(record->errorstring(), std::nullopt);
        QCOMPARE(record->requestpath(), std::nullopt);
        QCOMPARE(record->traffic(), 1);
        QVERIFY(record->fromport() != 0);
        if (!closeAtOnce) {
            QCOMPARE(records.at(1)->asciistring(), std::optional<QString>("there"));
            // Both blocks came over one connection, so the peer's port must be the same in both
            // records.
            QCOMPARE(records.at(1)->fromport(), record->fromport());
        }
        QVERIFY(NetworkLog::has("Accepted socket"));
        QVERIFY(NetworkLog::has(QStringLiteral("Data from %1, port %2 ").arg(address).arg(record->fromport())));
        QVERIFY(NetworkLog::has(QStringLiteral("Connection from %1, port %2 closed by the client")
                                    .arg(address).arg(record->fromport())));
    }

    // Each byte becomes two upper-case digits with leading zeros kept, unlike the lower-case hex
    // in the records. No bytes give an empty list, not a list with one empty text.
    void hexBytes()
    {
        QCOMPARE(PacketNetwork::hexBytes(QByteArray("Hi")), QStringList({"48", "69"}));
        QCOMPARE(PacketNetwork::hexBytes(QByteArray("\x00\xff", 2)), QStringList({"00", "FF"}));
        QVERIFY(PacketNetwork::hexBytes({}).isEmpty());
    }

    void silentClientIsClosedAfterTheReadTimeout()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        // The short first limit applies to a client that has sent nothing yet; it is set before
        // the client connects.
        engine.setReadTimeouts(std::chrono::milliseconds(300), std::chrono::milliseconds(5000));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, engine.tcpServerPort());
        QVERIFY(client.waitForConnected(5000));
        // After 100 of the 300 ms the connection must still be open, which shows that it is the
        // timeout that closes it and not the accept.
        QTest::qWait(100);
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 5000);
        // A connection that never carried data leaves no record, though its accept was logged
        // once.
        QVERIFY(rig.records.isEmpty());
        QCOMPARE(NetworkLog::lines().count("Accepted socket"), 1);
    }
};

// Sockets and timers need an event loop but no window system, so the tests run on a
// QCoreApplication.
QTEST_GUILESS_MAIN(TestListeners)
#include "tst_listeners.moc"
