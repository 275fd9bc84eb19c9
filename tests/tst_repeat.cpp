#include "networkrig.h"
#include "programhome.h"

#include "repeat/repeatrunner.h"
#include "repeat/rttstatistics.h"
#include "repeat/trafficstatistics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

/// A peer on loopback that drops every fifth packet it gets (the 5th, 10th, ...) and answers
/// the others with their own bytes after `delayMs`: over UDP per datagram, over TCP per
/// connection (the first block read on it).
class LossyPeer : public QObject
{
public:
    LossyPeer(const QString &method, int delayMs)
        : m_delayMs(delayMs)
    {
        if (method == u"UDP") {
            m_udp.bind(QHostAddress::LocalHost, 0);
            connect(&m_udp, &QUdpSocket::readyRead, this, [this] {
                while (m_udp.hasPendingDatagrams()) {
                    const QNetworkDatagram datagram = m_udp.receiveDatagram();
                    if (++m_received % 5 == 0)
                        continue;
                    QTimer::singleShot(m_delayMs, Qt::PreciseTimer, this, [this, datagram] {
                        m_udp.writeDatagram(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
                    });
                }
            });
        } else {
            m_tcp.listen(QHostAddress::LocalHost, 0);
            connect(&m_tcp, &QTcpServer::newConnection, this, [this] {
                while (QTcpSocket *socket = m_tcp.nextPendingConnection()) {
                    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                        const QByteArray bytes = socket->readAll();
                        if (socket->property("seen").toBool())
                            return;
                        socket->setProperty("seen", true);
                        if (++m_received % 5 == 0)
                            return;
                        QTimer::singleShot(m_delayMs, Qt::PreciseTimer, socket, [socket, bytes] { socket->write(bytes); });
                    });
                }
            });
        }
    }

    quint16 port() const { return m_udp.localPort() ? m_udp.localPort() : m_tcp.serverPort(); }
    int received() const { return m_received; }

private:
    int m_delayMs;
    int m_received = 0;
    QUdpSocket m_udp;
    QTcpServer m_tcp;
};

/// A UDP peer on loopback that answers every datagram with its own bytes at once, from a
/// thread of its own: it goes on while the test's thread is busy.
class ThreadEchoPeer
{
public:
    ThreadEchoPeer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        const timeval pollEvery{0, 50'000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &pollEvery, sizeof pollEvery);
        m_thread = std::thread([this] {
            char buffer[2048];
            while (!m_stop) {
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
                if (n > 0 && ::sendto(m_fd, buffer, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), fromLength) == n)
                    ++m_echoed;
            }
        });
    }
    ~ThreadEchoPeer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    quint16 port() const { return m_port; }
    int echoed() const { return m_echoed; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_echoed = 0;
    std::thread m_thread;
};

/// The system stamps arriving datagrams from a little after the first socket of the
/// machine asks for it (it turns stamping on in a deferred step); until then a datagram is
/// stamped as it is read, as if no stamps were asked for. A server that has just started waits
/// that long before a test relies on the stamps.
void awaitArrivalStamps()
{
    QTest::qWait(100);
}

/// A program home whose runs go on while this process's event loop turns (the peer answers).
class LiveHome : public ProgramHome
{
public:
    std::unique_ptr<QProcess> start(const QStringList &arguments)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_env);
        process->setWorkingDirectory(m_dir.path());
        process->start(QStringLiteral(WIRELARK_EXECUTABLE), arguments);
        return process;
    }
};

QJsonObject lastJsonLine(const QByteArray &out)
{
    const QList<QByteArray> lines = out.trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object();
}

} // namespace

// Repeated sends and their statistics: the percentiles, a run against a real peer on
// loopback, the figures of a stored log, and the command line's summary.
class TestRepeat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { NetworkLog::install(); }

    void percentiles_data()
    {
        QTest::addColumn<QList<double>>("values"); // in any order
        QTest::addColumn<double>("p");
        QTest::addColumn<double>("expected");
        QTest::newRow("one value") << QList<double>{7} << 0.95 << 7.0;
        QTest::newRow("median, odd count") << QList<double>{5, 1, 3} << 0.5 << 3.0;
        QTest::newRow("median, even count: mean of the middle two") << QList<double>{4, 1, 3, 2} << 0.5 << 2.5;
        QTest::newRow("p95 of 1..20 between 19 and 20") << [] {
            QList<double> v;
            for (int i = 20; i >= 1; --i)
                v << i;
            return v;
        }() << 0.95 << 19.05;
        QTest::newRow("p95 of 1..100") << [] {
            QList<double> v;
            for (int i = 1; i <= 100; ++i)
                v << i;
            return v;
        }() << 0.95 << 95.05;
        QTest::newRow("p0 is the minimum") << QList<double>{9, 2, 5} << 0.0 << 2.0;
        QTest::newRow("p100 is the maximum") << QList<double>{9, 2, 5} << 1.0 << 9.0;
        QTest::newRow("ties") << QList<double>{2, 2, 2, 8} << 0.5 << 2.0;
    }
    void percentiles()
    {
        QFETCH(QList<double>, values);
        QFETCH(double, p);
        QFETCH(double, expected);
        std::sort(values.begin(), values.end());
        const std::optional<double> got = percentile(values, p);
        QVERIFY(got);
        QVERIFY2(qAbs(*got - expected) < 1e-9, qPrintable(QString::number(*got)));
    }

    void summaryOfARun()
    {
        QCOMPARE(percentile({}, 0.5), std::nullopt);
        RttStatistics statistics;
        for (double rtt : {4.0, 1.0, 3.0, 2.0})
            statistics.addAnswered(rtt);
        statistics.addLost();
        statistics.addFailed();
        const RttSummary summary = statistics.summary();
        QCOMPARE(summary.sent, 5);
        QCOMPARE(summary.answered, 4);
        QCOMPARE(summary.lost, 1);
        QCOMPARE(summary.failed, 1);
        QCOMPARE(summary.minMs, 1.0);
        QCOMPARE(summary.medianMs, 2.5);
        QCOMPARE(summary.maxMs, 4.0);
        QCOMPARE(summary.lossPercent(), 20.0);
        const QJsonObject json = summary.toJson();
        QCOMPARE(json.value(u"lost").toInt(), 1);
        QCOMPARE(json.value(u"rttMs").toObject().value(u"median").toDouble(), 2.5);
        // Nothing answered: the round trips are null, not 0.
        RttStatistics none;
        none.addLost();
        QVERIFY(none.summary().toJson().value(u"rttMs").toObject().value(u"min").isNull());
        QCOMPARE(none.summary().lossPercent(), 100.0);
    }

    // A run against a peer that drops every fifth packet and answers the rest after a known
    // delay: the dropped ones are lost, the others answered with a round trip of at least
    // the delay. With the delay longer than the interval each reply comes after the next
    // sends went out; it still counts for its own send, not for a later one.
    void runAgainstALossyPeer_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("intervalMs");
        QTest::newRow("UDP, reply before the next send") << "UDP" << 10 << 40;
        QTest::newRow("UDP, reply after the next sends") << "UDP" << 50 << 25;
        QTest::newRow("TCP, reply before the next send") << "TCP" << 10 << 40;
        QTest::newRow("TCP, reply after the next sends") << "TCP" << 50 << 25;
    }
    void runAgainstALossyPeer()
    {
        QFETCH(QString, method);
        QFETCH(int, delayMs);
        QFETCH(int, intervalMs);
        LossyPeer peer(method, delayMs);
        QVERIFY(peer.port() != 0);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        constexpr int waitMs = 600;
        engine.setUdpReplyWait(std::chrono::milliseconds(waitMs));
        const Packet packet = makePacket(method, QStringLiteral("127.0.0.1"), peer.port(), QStringLiteral("52 50"));
        QCOMPARE(RepeatRunner::refusal(packet), std::nullopt);
        RepeatPlan plan = RepeatPlan::byCount(20, intervalMs);
        plan.wait = std::chrono::milliseconds(waitMs);
        RepeatRunner runner(engine, rig.context(), packet, plan);
        QSignalSpy finished(&runner, &RepeatRunner::finished);
        runner.start();
        QVERIFY(finished.wait(20000));
        QVERIFY(!runner.isRunning());

        const RttSummary summary = runner.summary();
        QCOMPARE(peer.received(), 20);
        QCOMPARE(summary.sent, 20);
        QCOMPARE(summary.failed, 0);
        QCOMPARE(summary.answered, 16);
        QCOMPARE(summary.lost, 4);
        for (int i = 0; i < 20; ++i) {
            const RepeatRunner::Outcome &outcome = runner.outcomes().at(size_t(i));
            const bool dropped = (i + 1) % 5 == 0;
            QCOMPARE(outcome.state, dropped ? RepeatRunner::Outcome::State::Lost : RepeatRunner::Outcome::State::Answered);
            if (!dropped)
                QVERIFY2(outcome.rttMs >= delayMs - 1 && outcome.rttMs < waitMs,
                         qPrintable(QStringLiteral("send %1: %2 ms").arg(i).arg(outcome.rttMs)));
        }
        QVERIFY(*summary.minMs >= delayMs - 1);
        QVERIFY(*summary.minMs <= *summary.medianMs && *summary.medianMs <= *summary.p95Ms
                && *summary.p95Ms <= *summary.maxMs);
        // Every sent record of the run is in the log, and every answer names one of them.
        const QList<PacketEntityRef> stored = rig.stored();
        QCOMPARE(std::count_if(stored.cbegin(), stored.cend(),
                               [](const PacketEntityRef &r) { return r->fromip() == QStringLiteral("You"); }),
                 20);
        // A stream repeat retires its answered exchanges as it goes: only the four that wait
        // for a reply that never comes are still watched.
        if (method == u"TCP")
            QVERIFY2(engine.connectionMap().size() <= 4, qPrintable(QString::number(engine.connectionMap().size())));
    }

    // A reader that is busy for a while (a window drawing, a slow disk) reads the replies
    // that came meanwhile in one go, after the sends that fell due: each still answers its
    // own send, with the round trip it really had. The peer answers at once from a thread of
    // its own, so it goes on while this one stalls.
    void udpRepliesReadLateKeepTheirSends()
    {
        ThreadEchoPeer peer;
        QVERIFY(peer.port() != 0);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        awaitArrivalStamps();
        constexpr int sends = 60;
        RepeatPlan plan = RepeatPlan::byCount(sends, 20);
        plan.wait = std::chrono::milliseconds(1000);
        RepeatRunner runner(engine, rig.context(),
                            makePacket(QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), peer.port(), "52"), plan);
        // Every 45 ms this thread does nothing for 30.
        QTimer stall;
        stall.setTimerType(Qt::PreciseTimer);
        connect(&stall, &QTimer::timeout, &stall, [] { QThread::msleep(30); });
        QSignalSpy finished(&runner, &RepeatRunner::finished);
        runner.start();
        stall.start(45);
        QVERIFY(finished.wait(20000));
        stall.stop();

        const RttSummary summary = runner.summary();
        QCOMPARE(summary.sent, sends);
        QCOMPARE(summary.answered, sends);
        QCOMPARE(summary.lost, 0);
        // Loopback and a peer that answers at once: far less than a stall, though most replies
        // came while this thread stood still.
        QVERIFY2(*summary.medianMs < 3, qPrintable(QStringLiteral("%1 ms").arg(*summary.medianMs)));
        // In the log every send has exactly one reply.
        QHash<QUuid, int> repliesTo;
        for (const PacketEntityRef &record : rig.stored()) {
            if (record->fromip() != QStringLiteral("You"))
                ++repliesTo[record->replyTo().value_or(QUuid())];
        }
        QCOMPARE(repliesTo.size(), sends);
        QVERIFY(!repliesTo.contains(QUuid()));
        for (auto it = repliesTo.cbegin(); it != repliesTo.cend(); ++it)
            QCOMPARE(it.value(), 1);
    }

    // Outside a run too, a datagram that came before the newest send went out answers the
    // send before it, however late it is read.
    void udpReplyReadAfterTheNextSendAnswersTheOneBefore()
    {
        ThreadEchoPeer peer;
        QVERIFY(peer.port() != 0);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        awaitArrivalStamps();
        engine.sendPacket(makePacket(QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), peer.port(), "41"));
        // The echo is back before the second send, which goes out before this thread reads:
        // no event is handled in between.
        for (int i = 0; i < 2500 && peer.echoed() < 1; ++i)
            QThread::msleep(2);
        QCOMPARE(peer.echoed(), 1);
        engine.sendPacket(makePacket(QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), peer.port(), "42"));
        QTRY_COMPARE_WITH_TIMEOUT(peer.echoed(), 2, 5000);
        QHash<QString, QUuid> sent;
        QHash<QString, std::optional<QUuid>> answers;
        QTRY_VERIFY_WITH_TIMEOUT(rig.stored().size() == 4, 5000);
        for (const PacketEntityRef &record : rig.stored()) {
            if (record->fromip() == QStringLiteral("You"))
                sent[record->hexstring().value_or(QString())] = record->id().value_or(QUuid());
            else
                answers[record->hexstring().value_or(QString())] = record->replyTo();
        }
        QCOMPARE(answers.value(QStringLiteral("41")), std::optional(sent.value(QStringLiteral("41"))));
        QCOMPARE(answers.value(QStringLiteral("42")), std::optional(sent.value(QStringLiteral("42"))));
    }

    // Stop ends the sends at once: what still waits counts as lost, nothing more goes out.
    void stopEndsTheRun()
    {
        LossyPeer peer(QStringLiteral("UDP"), 1);
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        RepeatPlan plan = RepeatPlan::byCount(1000, 20);
        RepeatRunner runner(engine, rig.context(), makePacket(QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), peer.port(), "01"), plan);
        QSignalSpy finished(&runner, &RepeatRunner::finished);
        runner.start();
        QTRY_VERIFY_WITH_TIMEOUT(runner.summary().answered >= 3, 5000);
        runner.stop();
        QCOMPARE(finished.size(), 1);
        const qint64 issued = runner.issued();
        QVERIFY(issued < 1000);
        QCOMPARE(runner.summary().sent, issued);
        QTest::qWait(100);
        QCOMPARE(runner.issued(), issued);
        QCOMPARE(peer.received(), int(issued));
    }

    // While a UDP run goes its destination's replies are taken in the order of the sends: a
    // reply to the first send that comes after the second went out answers the first. Once
    // the run is over (finished, stopped, its runner gone) a datagram answers the newest send
    // again, so of two sends by hand the second takes the reply.
    void udpRunMatchesByOrderOnlyWhileItGoes_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("ending");
        QTest::newRow("by address, finished") << "127.0.0.1" << "finished";
        QTest::newRow("by address, stopped") << "127.0.0.1" << "stopped";
        QTest::newRow("by address, runner destroyed while running") << "127.0.0.1" << "destroyed";
        QTest::newRow("by name, finished") << "localhost" << "finished";
    }
    void udpRunMatchesByOrderOnlyWhileItGoes()
    {
        QFETCH(QString, destination);
        QFETCH(QString, ending);
        QUdpSocket peer;
        QVERIFY(peer.bind(QHostAddress::Any, 0)); // both families: a name may resolve to either
        QList<QNetworkDatagram> got;
        connect(&peer, &QUdpSocket::readyRead, &peer, [&] {
            while (peer.hasPendingDatagrams()) {
                got << peer.receiveDatagram();
                if (got.size() == 2)
                    peer.writeDatagram("OK", got.first().senderAddress(), quint16(got.first().senderPort()));
            }
        });
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        RepeatPlan plan = RepeatPlan::byCount(ending == u"finished" ? 3 : 1000, 30);
        plan.wait = std::chrono::milliseconds(500);
        auto runner = std::make_unique<RepeatRunner>(
            engine, rig.context(), makePacket(QStringLiteral("UDP"), destination, peer.localPort(), "52"), plan);
        QSignalSpy finished(runner.get(), &RepeatRunner::finished);
        runner->start();
        QTRY_VERIFY_WITH_TIMEOUT(!runner->outcomes().empty()
                                     && runner->outcomes().front().state != RepeatRunner::Outcome::State::Waiting,
                                 5000);
        QCOMPARE(runner->outcomes().front().state, RepeatRunner::Outcome::State::Answered);
        if (ending == u"finished")
            QVERIFY(finished.wait(5000));
        else if (ending == u"stopped")
            runner->stop();
        else
            runner.reset();
        if (runner)
            QVERIFY(!runner->isRunning());

        const qsizetype seen = got.size();
        engine.sendPacket(makePacket(QStringLiteral("UDP"), destination, peer.localPort(), "41"));
        engine.sendPacket(makePacket(QStringLiteral("UDP"), destination, peer.localPort(), "42"));
        QTRY_COMPARE_WITH_TIMEOUT(got.size(), seen + 2, 5000);
        QCOMPARE(got.last().data(), QByteArray("B"));
        peer.writeDatagram("OK", got.last().senderAddress(), quint16(got.last().senderPort()));
        auto replies = [&] {
            QList<PacketEntityRef> list;
            for (const PacketEntityRef &record : rig.stored()) {
                if (record->fromip() != QStringLiteral("You"))
                    list << record;
            }
            std::sort(list.begin(), list.end(),
                      [](const PacketEntityRef &a, const PacketEntityRef &b) { return a->storeKey() < b->storeKey(); });
            return list;
        };
        QTRY_COMPARE_WITH_TIMEOUT(replies().size(), 2, 5000);
        std::optional<QUuid> byHand;
        for (const PacketEntityRef &record : rig.stored()) {
            if (record->fromip() == QStringLiteral("You") && record->hexstring() == QStringLiteral("42"))
                byHand = record->id();
        }
        QVERIFY(byHand);
        QCOMPARE(replies().last()->replyTo(), byHand);
    }

    void plansThatCannotRun_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<double>("intervalMs");
        QTest::addColumn<bool>("runs");
        QTest::newRow("one send") << qint64(1) << 0.0 << true;
        QTest::newRow("no send") << qint64(0) << 10.0 << false;
        QTest::newRow("too many") << RepeatPlan::kMaxCount + 1 << 10.0 << false;
        QTest::newRow("too fast") << qint64(10) << 0.001 << false;
        QTest::newRow("fastest allowed") << qint64(10) << 0.01 << true;
    }
    void plansThatCannotRun()
    {
        QFETCH(qint64, count);
        QFETCH(double, intervalMs);
        QFETCH(bool, runs);
        QCOMPARE(!RepeatPlan::byCount(count, intervalMs).problem().has_value(), runs);
        QCOMPARE(RepeatPlan::byRate(1000, 2.5).count, 2500);
        QCOMPARE(RepeatPlan::byRate(1000, 2.5).interval, std::chrono::milliseconds(1));
    }

    // The figures of a stretch of a stored log, per destination: a send in the stretch is
    // answered when a reply names it (its first reply's round trip), a failed send counts
    // apart, sends outside the stretch and to other hosts are left out.
    void statisticsOfAStoredLog()
    {
        NetworkRig rig;
        ViewContext &context = rig.context();
        const QDateTime base = QDateTime::fromString(QStringLiteral("2026-12-19T10:00:00Z"), Qt::ISODate);
        auto sent = [&](const QString &method, const QString &host, int port, int atSecond, bool failed = false) {
            const PacketEntityRef record = context.createEntity();
            record->setId(QUuid::createUuid());
            record->setTraffic(1);
            record->setFromip(QStringLiteral("You"));
            record->setToip(host);
            record->setPort(port);
            record->setTcporudp(method);
            record->setErrorstring(failed ? QStringLiteral("Connection refused") : QString());
            record->setTimestamp(base.addSecs(atSecond));
            return *record->id();
        };
        auto reply = [&](const QUuid &answers, double rttMs, int atSecond) {
            const PacketEntityRef record = context.createEntity();
            record->setId(QUuid::createUuid());
            record->setTraffic(1);
            record->setFromip(QStringLiteral("127.0.0.1"));
            record->setToip(QStringLiteral("You"));
            record->setTcporudp(QStringLiteral("UDP"));
            record->setTimestamp(base.addSecs(atSecond));
            record->setReplyTo(answers);
            record->setRttMs(rttMs);
        };
        const QUuid before = sent(QStringLiteral("UDP"), QStringLiteral("10.0.0.1"), 7, -60);
        reply(before, 1, -60);
        const QUuid a1 = sent(QStringLiteral("UDP"), QStringLiteral("10.0.0.1"), 7, 1);
        const QUuid a2 = sent(QStringLiteral("UDP"), QStringLiteral("10.0.0.1"), 7, 2);
        sent(QStringLiteral("UDP"), QStringLiteral("10.0.0.1"), 7, 3); // lost
        const QUuid a4 = sent(QStringLiteral("UDP"), QStringLiteral("10.0.0.1"), 7, 4);
        reply(a1, 2.0, 1);
        reply(a1, 9.0, 1); // a second reply: the first one's round trip counts
        reply(a2, 6.0, 2);
        reply(a4, 4.0, 5); // after the stretch, answering a send within it
        sent(QStringLiteral("TCP"), QStringLiteral("10.0.0.2"), 80, 2, true);
        sent(QStringLiteral("TCP"), QStringLiteral("10.0.0.2"), 80, 3);
        sent(QStringLiteral("UDP"), QStringLiteral("10.0.0.1"), 7, 30); // after the stretch
        context.save();

        TrafficStatistics statistics(base, base.addSecs(4));
        for (const PacketEntityRef &record : context.readPage(PacketQuery::Traffic, std::nullopt, 100))
            statistics.add(*record);
        const QList<TrafficStatistics::Destination> destinations = statistics.destinations();
        QCOMPARE(destinations.size(), 2);
        QCOMPARE(destinations.at(0).method, QStringLiteral("TCP"));
        QCOMPARE(destinations.at(0).summary.failed, 1);
        QCOMPARE(destinations.at(0).summary.sent, 1);
        QCOMPARE(destinations.at(0).summary.lost, 1);
        const RttSummary udp = destinations.at(1).summary;
        QCOMPARE(destinations.at(1).host, QStringLiteral("10.0.0.1"));
        QCOMPARE(destinations.at(1).port, 7);
        QCOMPARE(udp.sent, 4);
        QCOMPARE(udp.answered, 3);
        QCOMPARE(udp.lost, 1);
        QCOMPARE(udp.minMs, 2.0);
        QCOMPARE(udp.medianMs, 4.0);
        QCOMPARE(udp.maxMs, 6.0);
        QCOMPARE(statistics.total().sent, 5);

        TrafficStatistics onlyTcp(base, base.addSecs(4));
        onlyTcp.setDestinationFilter(QStringLiteral("10.0.0.2"), 80);
        for (const PacketEntityRef &record : context.readPage(PacketQuery::Traffic, std::nullopt, 100))
            onlyTcp.add(*record);
        QCOMPARE(onlyTcp.destinations().size(), 1);
        QCOMPARE(onlyTcp.total().failed, 1);
    }

    // A real `send --count` process stopped with Ctrl-C prints its summary; `stats` over the
    // same log gives the same sends.
    void interruptedSendPrintsItsSummary()
    {
        LossyPeer peer(QStringLiteral("UDP"), 2);
        LiveHome home;
        const QString to = QStringLiteral("127.0.0.1:%1").arg(peer.port());
        std::unique_ptr<QProcess> send = home.start({QStringLiteral("send"), QStringLiteral("--to"), to,
                                                     QStringLiteral("--method"), QStringLiteral("udp"),
                                                     QStringLiteral("--ascii"), QStringLiteral("ping"),
                                                     QStringLiteral("--count"), QStringLiteral("1000"),
                                                     QStringLiteral("--interval"), QStringLiteral("10")});
        QVERIFY(send->waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(peer.received() >= 12, 15000);
        QVERIFY(::kill(pid_t(send->processId()), SIGINT) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(send->state(), QProcess::NotRunning, 10000);
        QCOMPARE(send->exitStatus(), QProcess::NormalExit);
        QCOMPARE(send->exitCode(), 0);
        const QString out = QString::fromUtf8(send->readAllStandardOutput());
        const QString err = QString::fromUtf8(send->readAllStandardError());
        QVERIFY2(err.contains(QStringLiteral("Stopped after ")) && err.contains(QStringLiteral(" of 1000 sends.")),
                 qPrintable(err));
        const QRegularExpression summary(QStringLiteral("--- UDP %1: (\\d+) sends in [0-9.]+ s ---\\n(\\d+) sent, (\\d+) answered, "
                                                        "(\\d+) lost \\([0-9.]+ %\\)\\nround trip min [0-9.]+ / median [0-9.]+ / "
                                                        "p95 [0-9.]+ / max [0-9.]+ ms\\n$")
                                             .arg(QRegularExpression::escape(to)));
        const QRegularExpressionMatch match = summary.match(out);
        QVERIFY2(match.hasMatch(), qPrintable(out.right(400)));
        const int sentCount = match.captured(2).toInt();
        QVERIFY(sentCount >= 12 && sentCount < 1000);
        QCOMPARE(match.captured(3).toInt() + match.captured(4).toInt(), sentCount);
        QVERIFY(match.captured(3).toInt() >= 1);

        // The same stretch of the log, read back by `stats`.
        std::unique_ptr<QProcess> stats = home.start({QStringLiteral("stats"), QStringLiteral("--since"),
                                                      QStringLiteral("1h"), QStringLiteral("--to"), to,
                                                      QStringLiteral("--json")});
        QTRY_COMPARE_WITH_TIMEOUT(stats->state(), QProcess::NotRunning, 15000);
        QCOMPARE(stats->exitCode(), 0);
        const QJsonObject object = lastJsonLine(stats->readAllStandardOutput());
        const QJsonArray destinations = object.value(u"destinations").toArray();
        QCOMPARE(destinations.size(), 1);
        const QJsonObject entry = destinations.at(0).toObject();
        QCOMPARE(entry.value(u"host").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(entry.value(u"port").toInt(), int(peer.port()));
        QCOMPARE(entry.value(u"sent").toInt(), sentCount);
        QVERIFY(entry.value(u"answered").toInt() >= match.captured(3).toInt());
        QVERIFY(entry.value(u"rttMs").toObject().value(u"min").toDouble() >= 2 - 1);
    }

    // --json gives one object; the options' mistakes are usage errors before anything goes.
    void commandLineRepeat()
    {
        LossyPeer peer(QStringLiteral("UDP"), 1);
        LiveHome home;
        const QString to = QStringLiteral("127.0.0.1:%1").arg(peer.port());
        const QStringList base{QStringLiteral("send"), QStringLiteral("--to"), to, QStringLiteral("--method"),
                               QStringLiteral("udp"), QStringLiteral("--hex"), QStringLiteral("01")};
        std::unique_ptr<QProcess> send =
            home.start(base + QStringList{"--count", "10", "--interval", "30", "--wait", "0.3", "--json"});
        QTRY_COMPARE_WITH_TIMEOUT(send->state(), QProcess::NotRunning, 15000);
        QCOMPARE(send->exitCode(), 0);
        const QByteArray out = send->readAllStandardOutput();
        QCOMPARE(out.trimmed().count('\n'), 0);
        const QJsonObject object = QJsonDocument::fromJson(out).object();
        QCOMPARE(object.value(u"sent").toInt(), 10);
        QCOMPARE(object.value(u"answered").toInt(), 8);
        QCOMPARE(object.value(u"lost").toInt(), 2);
        QCOMPARE(object.value(u"lossPercent").toDouble(), 20.0);
        QCOMPARE(object.value(u"stopped").toBool(), false);
        QCOMPARE(object.value(u"destination").toString(), to);

        const QList<QStringList> wrong{
            {"--count", "0"},
            {"--count", "3", "--rate", "10"},
            {"--rate", "10"},
            {"--interval", "5"},
            {"--rate", "-1", "--duration", "1"},
            {"--count", "2", "--interval", "soon"},
        };
        for (const QStringList &options : wrong) {
            std::unique_ptr<QProcess> bad = home.start(base + options);
            QTRY_COMPARE_WITH_TIMEOUT(bad->state(), QProcess::NotRunning, 15000);
            QVERIFY2(bad->exitCode() == 2, qPrintable(options.join(u' ')));
        }
        QCOMPARE(peer.received(), 10);
    }
};

QTEST_GUILESS_MAIN(TestRepeat)
#include "tst_repeat.moc"
