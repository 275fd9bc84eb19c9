// Broadcast and multicast through the real engine: a server that joins groups (IPv4 on lo,
// IPv6 on a veth pair) and records the group as the destination, sends to a group with the
// TTL asked for, broadcast sends that say so, and joins that fail while the server keeps
// running. The suite runs in a network namespace of its own (tests/in-netns), so nothing it
// sends can leave the machine; without one the cases that would send to a group skip.

#include "networkrig.h"

#include "packet/delivery.h"
#include "packet/payload.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QtTest>

namespace {

QString netns()
{
    return qEnvironmentVariable("WIRELARK_NETNS");
}

/// Skips unless the suite runs in its own namespace with the network `what` ("lo", "veth").
#define REQUIRE_NETNS(what)                                                                        \
    do {                                                                                           \
        if (!netns().split(u' ').contains(QStringLiteral(what)))                                   \
            QSKIP(qPrintable(QStringLiteral("needs the test's own network namespace with " what    \
                                            " (tests/in-netns); WIRELARK_NETNS is \"%1\"")        \
                                 .arg(netns())));                                                  \
    } while (false)

/// The records of the store that `toip` matches ("You" for received ones), newest first.
QList<PacketEntityRef> recordsTo(NetworkRig &rig, const QString &toip)
{
    QList<PacketEntityRef> found;
    for (const PacketEntityRef &record : rig.stored()) {
        if (record->toip() == toip)
            found << record;
    }
    return found;
}

std::optional<DeliveryDetails> deliveryOf(const PacketEntityRef &record)
{
    return DeliveryDetails::fromStoreText(record->delivery());
}

} // namespace

class TestMulticast : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { NetworkLog::install(); }

    // Parsing is where a wrong group or interface is refused; the message names it.
    void groupTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("group");     // the join's text when it reads
        QTest::addColumn<QString>("refusal");   // a part of the error otherwise

        QTest::newRow("ipv4") << "239.1.2.3" << "239.1.2.3" << "";
        QTest::newRow("ipv4 on lo") << " 224.0.0.251%lo " << "224.0.0.251%lo" << "";
        QTest::newRow("ipv6 on lo") << "ff02::fb%lo" << "ff02::fb%lo" << "";
        QTest::newRow("ipv4 written as mapped ipv6") << "::ffff:239.1.2.3" << "239.1.2.3" << "";
        QTest::newRow("ipv4 unicast") << "192.168.1.255" << "" << "192.168.1.255 is not a multicast group";
        QTest::newRow("ipv6 unicast") << "fe80::1%lo" << "" << "fe80::1 is not a multicast group";
        QTest::newRow("just below the range") << "223.255.255.255" << "" << "not a multicast group";
        QTest::newRow("not an address") << "printers" << "" << "\"printers\" is not an IP address";
        QTest::newRow("ipv4 written short") << "239.1.2" << "" << "\"239.1.2\" is not an IP address";
        QTest::newRow("two scopes") << "ff02::1%lo%lo" << "" << "is not an IP address";
        QTest::newRow("no interface") << "239.1.2.3%no-such-if" << "" << "No interface \"no-such-if\"";
        QTest::newRow("empty interface") << "239.1.2.3%" << "" << "names no interface";
        QTest::newRow("empty") << "  " << "" << "No multicast group";
    }
    void groupTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, group);
        QFETCH(QString, refusal);
        const auto parsed = parseMulticastJoin(text);
        const QString *error = std::get_if<QString>(&parsed);
        if (refusal.isEmpty()) {
            QVERIFY2(!error, error ? qPrintable(*error) : "");
            QCOMPARE(std::get<MulticastJoin>(parsed).text(), group);
        } else {
            QVERIFY2(error, error ? "" : qPrintable(std::get<MulticastJoin>(parsed).text()));
            QVERIFY2(error->contains(refusal), qPrintable(*error));
        }
    }

    void groupListOfTheSettings()
    {
        const auto joins = parseMulticastJoins(u"239.1.2.3, ff02::fb%lo 239.1.2.3\n224.0.0.251");
        QVERIFY(std::holds_alternative<QList<MulticastJoin>>(joins));
        QStringList texts;
        for (const MulticastJoin &join : std::get<QList<MulticastJoin>>(joins))
            texts << join.text();
        // The same group twice is joined once.
        QCOMPARE(texts, (QStringList{"239.1.2.3", "ff02::fb%lo", "224.0.0.251"}));
        const auto refused = parseMulticastJoins(u"239.1.2.3, 10.1.1.1");
        QVERIFY(std::holds_alternative<QString>(refused));
        QVERIFY(std::get<QString>(refused).contains(u"10.1.1.1"));
        QVERIFY(std::get<QList<MulticastJoin>>(parseMulticastJoins(u"")).isEmpty());
    }

    // A server that joined a group records what is sent to it with the group, what is sent
    // to its own address without; the sender's record names the group and the TTL, and the
    // datagram carries that TTL, or the system's 1 again once none is given.
    void multicastSenderAndReceiver_data()
    {
        QTest::addColumn<QString>("network");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("joinText");
        QTest::addColumn<QString>("unicast");

        QTest::newRow("ipv4 on lo") << "lo" << "239.1.2.3" << "239.1.2.3%lo" << "127.0.0.1";
        QTest::newRow("ipv4, interface by route") << "lo" << "239.7.7.7" << "239.7.7.7" << "127.0.0.1";
        QTest::newRow("ipv6 on veth") << "veth" << "ff15::5741" << "ff15::5741%wlmc0" << "::1";
    }
    void multicastSenderAndReceiver()
    {
        QFETCH(QString, network);
        QFETCH(QString, group);
        QFETCH(QString, joinText);
        QFETCH(QString, unicast);
        if (network == u"lo")
            REQUIRE_NETNS("lo");
        else
            REQUIRE_NETNS("veth");

        NetworkRig server;
        server.settings->setText(SettingsKey::UdpGroups, joinText);
        PacketNetwork &receiver = server.start({});
        QCOMPARE(receiver.udpJoinErrors(), QStringList());
        QCOMPARE(receiver.joinedGroups().size(), 1);
        QVERIFY(!server.settings->settingExists(SettingsKey::UdpJoinError));
        const quint16 port = receiver.udpServerPort();
        QVERIFY(port != 0);

        // The sender is another engine, as a second program would be; it joins nothing.
        NetworkRig client;
        ListenerOverrides sendOnly;
        sendOnly.udpPort = QStringLiteral("0");
        sendOnly.tcpOn = false;
        sendOnly.udpGroups = QList<MulticastJoin>();
        PacketNetwork &sender = client.start(sendOnly);
        sender.setMulticastTtl(4);
        sender.sendPacket(makePacket(QStringLiteral("UDP"), group, port, QStringLiteral("61 6e 6e 6f 75 6e 63 65")));
        sender.sendPacket(makePacket(QStringLiteral("UDP"), unicast, port, QStringLiteral("64 69 72 65 63 74")));

        QTRY_COMPARE_WITH_TIMEOUT(recordsTo(server, QStringLiteral("You")).size(), 2, 5000);
        for (const PacketEntityRef &record : recordsTo(server, QStringLiteral("You"))) {
            const std::optional<DeliveryDetails> delivery = deliveryOf(record);
            if (record->hexstring() == u"61 6e 6e 6f 75 6e 63 65") {
                QVERIFY2(delivery, "the datagram to the group names no group");
                QCOMPARE(delivery->kind, DeliveryDetails::Kind::Multicast);
                QCOMPARE(delivery->group, group);
                QCOMPARE(delivery->ttl, std::nullopt);
            } else {
                QCOMPARE(record->hexstring(), QStringLiteral("64 69 72 65 63 74"));
                QVERIFY2(!delivery, "a datagram to the server's own address was recorded as multicast");
            }
        }
        sender.commitRecords();
        const QList<PacketEntityRef> sent = recordsTo(client, group);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(deliveryOf(sent.first()), (DeliveryDetails{DeliveryDetails::Kind::Multicast, group, 4}));
        QVERIFY(!deliveryOf(recordsTo(client, unicast).value(0)));

        // The TTL on the wire, read by a plain socket that joined the group on another port.
        QUdpSocket probe;
        const bool v6 = QHostAddress(group).protocol() == QAbstractSocket::IPv6Protocol;
        QVERIFY(probe.bind(v6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4, 0));
        const QString interfaceName = joinText.section(u'%', 1);
        QVERIFY(interfaceName.isEmpty() ? probe.joinMulticastGroup(QHostAddress(group))
                                        : probe.joinMulticastGroup(QHostAddress(group),
                                                                   QNetworkInterface::interfaceFromName(interfaceName)));
        auto hopLimitOfNext = [&]() -> int {
            if (!QTest::qWaitFor([&] { return probe.hasPendingDatagrams(); }, 5000))
                return -2;
            return probe.receiveDatagram().hopLimit();
        };
        sender.sendPacket(makePacket(QStringLiteral("UDP"), group, probe.localPort(), QStringLiteral("01")));
        QCOMPARE(hopLimitOfNext(), 4);
        sender.setMulticastTtl(std::nullopt);
        sender.sendPacket(makePacket(QStringLiteral("UDP"), group, probe.localPort(), QStringLiteral("02")));
        QCOMPARE(hopLimitOfNext(), 1);
    }

    // The loopback network's broadcast address is sent to (the socket allows broadcast) and
    // the record says so; an address of the network that is not its last stays unicast.
    void broadcastSends_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("broadcast");
        QTest::newRow("loopback broadcast") << "127.255.255.255" << true;
        QTest::newRow("loopback host") << "127.0.0.1" << false;
        QTest::newRow("inside the network") << "127.0.0.255" << false;
    }
    void broadcastSends()
    {
        QFETCH(QString, address);
        QFETCH(bool, broadcast);
        NetworkRig rig;
        PacketNetwork &engine = rig.start({});
        const quint16 port = engine.udpServerPort();
        QVERIFY(port != 0);
        engine.sendPacket(makePacket(QStringLiteral("UDP"), address, port, QStringLiteral("62 63")));
        // The server hears it: the datagram went out, to every host of the network.
        QTRY_COMPARE_WITH_TIMEOUT(recordsTo(rig, QStringLiteral("You")).size(), 1, 5000);
        const QList<PacketEntityRef> sent = recordsTo(rig, address);
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first()->errorstring(), QString());
        const std::optional<DeliveryDetails> delivery = deliveryOf(sent.first());
        QCOMPARE(delivery.has_value(), broadcast);
        if (broadcast)
            QCOMPARE(delivery->kind, DeliveryDetails::Kind::Broadcast);
    }

    // A group that cannot be joined costs that group only: the port is served, the others
    // are joined, and the settings say which one failed and why, until a start joins all.
    void failedJoinsKeepTheServerRunning_data()
    {
        QTest::addColumn<bool>("needsNetns");
        QTest::addColumn<QString>("groups");
        QTest::addColumn<int>("joined");
        QTest::addColumn<QString>("error");

        QTest::newRow("text that does not read") << false << "239.1.2.3, bogus" << 0
                                                 << "Multicast groups: \"bogus\" is not an IP address";
        QTest::newRow("interface of another machine") << false << "239.1.2.3%eth-nowhere" << 0
                                                      << "No interface \"eth-nowhere\"";
        // The system takes a limited number of IPv4 groups per socket; one more is refused.
        QFile limitFile(QStringLiteral("/proc/sys/net/ipv4/igmp_max_memberships"));
        const int limit = limitFile.open(QIODevice::ReadOnly) ? limitFile.readAll().trimmed().toInt() : 0;
        if (limit > 0 && limit < 250) {
            QStringList many;
            for (int n = 1; n <= limit + 1; ++n)
                many << QStringLiteral("239.1.1.%1%lo").arg(n);
            QTest::newRow("one group past the system's limit")
                << true << many.join(u' ') << limit
                << QStringLiteral("Could not join 239.1.1.%1%lo: No buffer space available").arg(limit + 1);
        }
    }
    void failedJoinsKeepTheServerRunning()
    {
        QFETCH(bool, needsNetns);
        QFETCH(QString, groups);
        QFETCH(int, joined);
        QFETCH(QString, error);
        if (needsNetns)
            REQUIRE_NETNS("lo");
        NetworkRig rig;
        rig.settings->setText(SettingsKey::UdpGroups, groups);
        PacketNetwork &engine = rig.start({});
        QVERIFY(engine.udpServerPort() != 0);
        QCOMPARE(engine.joinedGroups().size(), joined);
        QCOMPARE(engine.udpJoinErrors().size(), 1);
        QVERIFY2(engine.udpJoinErrors().first().contains(error), qPrintable(engine.udpJoinErrors().first()));
        QCOMPARE(rig.settings->udpJoinError(), engine.udpJoinErrors().first());
        QVERIFY(NetworkLog::has(engine.udpJoinErrors().first()));

        // The server still records what comes to its port.
        QUdpSocket peer;
        peer.writeDatagram("still here", QHostAddress::LocalHost, engine.udpServerPort());
        QTRY_COMPARE_WITH_TIMEOUT(rig.stored().size(), 1, 5000);

        rig.settings->setText(SettingsKey::UdpGroups, QString());
        engine.restartListeners();
        QVERIFY(engine.udpJoinErrors().isEmpty());
        QVERIFY(!rig.settings->settingExists(SettingsKey::UdpJoinError));
    }

    // The detail's one line and the store's text keep what the record says.
    void deliveryTexts()
    {
        const DeliveryDetails broadcast{DeliveryDetails::Kind::Broadcast, QString(), std::nullopt};
        const DeliveryDetails sent{DeliveryDetails::Kind::Multicast, QStringLiteral("ff15::5741"), 8};
        QCOMPARE(broadcast.line(), QStringLiteral("Broadcast"));
        QCOMPARE(sent.line(), QStringLiteral("Multicast to group ff15::5741, TTL 8"));
        QCOMPARE(DeliveryDetails::fromStoreText(sent.toStoreText()), sent);
        QCOMPARE(DeliveryDetails::fromStoreText(broadcast.toStoreText()), broadcast);
        QCOMPARE(DeliveryDetails::fromStoreText(std::nullopt), std::nullopt);
        QCOMPARE(DeliveryDetails::fromStoreText(QStringLiteral("{\"kind\":\"anycast\"}")), std::nullopt);
        QCOMPARE(DeliveryDetails::fromStoreText(QStringLiteral("not json")), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestMulticast)
#include "tst_multicast.moc"
