#include "networkrig.h"
#include "testca.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QSslServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {

using namespace std::chrono_literals;

/// The rig's traffic records in the order they were made.
QList<PacketEntityRef> inRecordingOrder(const NetworkRig &rig)
{
    QList<PacketEntityRef> records = rig.stored();
    std::sort(records.begin(), records.end(),
              [](const PacketEntityRef &a, const PacketEntityRef &b) { return a->storeKey() < b->storeKey(); });
    return records;
}

bool isSent(const PacketEntityRef &record)
{
    return record->fromip() == QStringLiteral("You");
}

} // namespace

// Which traffic record answers which send, and after how long, over real loopback
// exchanges through the engine.
class TestReplies : public QObject
{
    Q_OBJECT

    TestCa m_ca;
    TestCa::Issued m_certificate;

private Q_SLOTS:
    void initTestCase()
    {
        NetworkLog::install();
        QString error;
        QVERIFY2(m_ca.create(&error), qPrintable(error));
        m_ca.trustInThisProcess();
        m_certificate = m_ca.issue("localhost", {"localhost"}, {"127.0.0.1", "::1"}, &error);
        QVERIFY2(!m_certificate.isNull(), qPrintable(error));
    }

    // The reply read on a send's own connection answers it, timed from the write to the
    // read. The group is held open: the link is made before the sent record is committed.
    void streamReplyAnswersItsSend_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("host");
        QTest::newRow("TCP, IPv4") << "TCP" << "127.0.0.1";
        QTest::newRow("TCP, IPv6") << "TCP" << "::1";
        QTest::newRow("SSL, by name") << "SSL" << "localhost";
    }
    void streamReplyAnswersItsSend()
    {
        QFETCH(QString, method);
        QFETCH(QString, host);
        constexpr int replyDelayMs = 150;
        QSslServer server;
        server.setSslConfiguration(m_certificate.serverConfiguration());
        const bool secure = method == u"SSL";
        QTcpServer plain;
        QTcpServer &listening = secure ? server : plain;
        QVERIFY(listening.listen(host == u"::1" ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, 0));
        // The peer answers a while after the payload arrived, so the round trip is known to
        // be at least that long.
        QObject::connect(&listening, &QTcpServer::pendingConnectionAvailable, &listening, [&listening] {
            while (QTcpSocket *socket = listening.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    socket->readAll();
                    QTimer::singleShot(replyDelayMs, socket, [socket] { socket->write("OK"); });
                });
            }
        });

        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        engine.recorder().setGroupLimits(60s, 1000);
        QElapsedTimer sinceSend;
        sinceSend.start();
        engine.sendPacket(makePacket(method, host, listening.serverPort(), QStringLiteral("48 69")));
        QTRY_COMPARE_WITH_TIMEOUT(engine.recorder().pendingCount(), 2, 10000);
        const double bound = double(sinceSend.nsecsElapsed()) / 1e6;
        QVERIFY(rig.stored().isEmpty());
        engine.commitRecords();

        const QList<PacketEntityRef> records = inRecordingOrder(rig);
        QCOMPARE(records.size(), 2);
        const PacketEntityRef sent = records.at(0);
        const PacketEntityRef reply = records.at(1);
        QVERIFY(isSent(sent));
        QCOMPARE(reply->hexstring(), QStringLiteral("4f 4b"));
        QCOMPARE(reply->tcporudp(), method);
        QVERIFY(sent->id());
        QCOMPARE(reply->replyTo(), sent->id());
        QVERIFY(reply->rttMs());
        QVERIFY2(*reply->rttMs() >= replyDelayMs && *reply->rttMs() <= bound,
                 qPrintable(QStringLiteral("%1 ms, at most %2").arg(*reply->rttMs()).arg(bound)));
        QVERIFY(!sent->replyTo() && !sent->rttMs());
    }

    // A datagram answers a UDP send to its sender's address and port, within that send's
    // wait, the first reply the oldest send (replies come back in the order of the sends); addresses compare as addresses (the engine's dual-stack socket hears an
    // IPv4 peer as ::ffff:a.b.c.d; a host name is matched by the address it resolved to).
    void datagramAnswersASendToItsSender_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("peerAddress");
        QTest::addColumn<int>("sends");
        QTest::addColumn<int>("replyDelayMs");
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<bool>("fromOtherPort");
        QTest::addColumn<int>("answers"); ///< which send the reply answers, -1 for none
        QTest::newRow("IPv4, on time") << "127.0.0.1" << "127.0.0.1" << 1 << 100 << 2000 << false << 0;
        QTest::newRow("IPv6, on time") << "::1" << "::1" << 1 << 0 << 2000 << false << 0;
        QTest::newRow("v4-mapped destination") << "::ffff:127.0.0.1" << "127.0.0.1" << 1 << 0 << 2000 << false << 0;
        QTest::newRow("host name") << "localhost" << "" << 1 << 0 << 2000 << false << 0;
        QTest::newRow("too late") << "127.0.0.1" << "127.0.0.1" << 1 << 400 << 150 << false << -1;
        QTest::newRow("from another port") << "127.0.0.1" << "127.0.0.1" << 1 << 0 << 2000 << true << -1;
        QTest::newRow("two sends, the first reply answers the first") << "127.0.0.1" << "127.0.0.1" << 2 << 0 << 2000 << false << 0;
    }
    void datagramAnswersASendToItsSender()
    {
        QFETCH(QString, destination);
        QFETCH(QString, peerAddress);
        QFETCH(int, sends);
        QFETCH(int, replyDelayMs);
        QFETCH(int, waitMs);
        QFETCH(bool, fromOtherPort);
        QFETCH(int, answers);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        engine.setUdpReplyWait(std::chrono::milliseconds(waitMs));
        QUdpSocket peer, otherPort;
        const QHostAddress bindTo = peerAddress.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(peerAddress);
        QVERIFY(peer.bind(bindTo, 0));
        QVERIFY(otherPort.bind(bindTo, 0));

        QElapsedTimer sinceFirstSend;
        sinceFirstSend.start();
        for (int i = 0; i < sends; ++i) {
            engine.sendPacket(makePacket(QStringLiteral("UDP"), destination, peer.localPort(),
                                         QStringLiteral("%1").arg(i, 2, 16, QLatin1Char('0'))));
        }
        QNetworkDatagram datagram;
        for (int i = 0; i < sends; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), 5000);
            datagram = peer.receiveDatagram();
        }
        QCOMPARE(datagram.data(), QByteArray(1, char(sends - 1)));
        if (replyDelayMs > 0)
            QTest::qWait(replyDelayMs);
        QUdpSocket &replying = fromOtherPort ? otherPort : peer;
        QCOMPARE(replying.writeDatagram(QByteArray("OK"), datagram.senderAddress(), datagram.senderPort()), 2);
        QTRY_COMPARE_WITH_TIMEOUT(rig.stored().size(), sends + 1, 5000);
        const double bound = double(sinceFirstSend.nsecsElapsed()) / 1e6;

        const QList<PacketEntityRef> records = inRecordingOrder(rig);
        const PacketEntityRef reply = records.last();
        QVERIFY(!isSent(reply));
        QCOMPARE(reply->hexstring(), QStringLiteral("4f 4b"));
        for (int i = 0; i < sends; ++i) {
            QVERIFY(isSent(records.at(i)));
            QVERIFY(!records.at(i)->replyTo() && !records.at(i)->rttMs());
        }
        if (answers < 0) {
            QCOMPARE(reply->replyTo(), std::nullopt);
            QCOMPARE(reply->rttMs(), std::nullopt);
            return;
        }
        QCOMPARE(reply->replyTo(), records.at(answers)->id());
        QVERIFY(reply->rttMs());
        QVERIFY2(*reply->rttMs() >= replyDelayMs && *reply->rttMs() <= bound,
                 qPrintable(QStringLiteral("%1 ms, at most %2").arg(*reply->rttMs()).arg(bound)));
    }

    // Every datagram within the wait answers the send; after the wait, none does.
    void everyDatagramWithinTheWaitAnswers()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        engine.setUdpReplyWait(800ms);
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        engine.sendPacket(makePacket(QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), peer.localPort(), "41"));
        QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), 5000);
        const QNetworkDatagram datagram = peer.receiveDatagram();
        peer.writeDatagram(QByteArray("1"), datagram.senderAddress(), datagram.senderPort());
        peer.writeDatagram(QByteArray("2"), datagram.senderAddress(), datagram.senderPort());
        QTRY_COMPARE_WITH_TIMEOUT(rig.stored().size(), 3, 5000);
        QTest::qWait(1000);
        peer.writeDatagram(QByteArray("3"), datagram.senderAddress(), datagram.senderPort());
        QTRY_COMPARE_WITH_TIMEOUT(rig.stored().size(), 4, 5000);

        const QList<PacketEntityRef> records = inRecordingOrder(rig);
        const std::optional<QUuid> sentId = records.at(0)->id();
        QVERIFY(sentId);
        QCOMPARE(records.at(1)->replyTo(), sentId);
        QCOMPARE(records.at(2)->replyTo(), sentId);
        QVERIFY(records.at(1)->rttMs() && records.at(2)->rttMs());
        QVERIFY(*records.at(2)->rttMs() >= *records.at(1)->rttMs());
        QCOMPARE(records.at(3)->hexstring(), QStringLiteral("33"));
        QCOMPARE(records.at(3)->replyTo(), std::nullopt);
    }

    // With the UDP server off nothing that comes back is heard, so no send waits for it.
    void noReplyWithTheServerOff()
    {
        NetworkRig rig;
        rig.settings->setBoolean(SettingsKey::UdpOn, false);
        PacketNetwork &engine = rig.start();
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
        engine.sendPacket(makePacket(QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), peer.localPort(), "41"));
        QTRY_VERIFY_WITH_TIMEOUT(peer.hasPendingDatagrams(), 5000);
        const QNetworkDatagram datagram = peer.receiveDatagram();
        peer.writeDatagram(QByteArray("back"), datagram.senderAddress(), datagram.senderPort());
        QTest::qWait(200);
        QCOMPARE(rig.stored().size(), 1);
        // Once the server is on, that peer was never sent to from its port: what it sends
        // there, within the send's wait, answers nothing.
        rig.settings->setBoolean(SettingsKey::UdpOn, true);
        engine.restartListeners();
        QVERIFY(engine.udpServerPort() != 0);
        peer.writeDatagram(QByteArray("hi"), QHostAddress::LocalHost, engine.udpServerPort());
        QTRY_COMPARE_WITH_TIMEOUT(rig.stored().size(), 2, 5000);
        QCOMPARE(inRecordingOrder(rig).at(1)->replyTo(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestReplies)
#include "tst_replies.moc"
