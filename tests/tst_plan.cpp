/*
 * Runs test plans against UDP and TCP peers in the same process and checks both the step results
 * and the packet records left in the rig's log. JSON text goes through readPlan to a TestPlan,
 * which run() hands to a PlanRunner; the results then come back for comparison, and the records
 * are read from the NetworkRig afterwards. Peers and runner share the test's event loop, so
 * nothing is answered until a test waits. The last group of tests runs no plan: it feeds malformed
 * ones to the reader and compares the start of the error text.
 */
#include "networkrig.h"
#include "support/closedport.h"
#include "support/turntakingdevice.h"

#include "packet/payload.h"
#include "packet/sessionmark.h"
#include "plan/planrunner.h"
#include "plan/testplan.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTcpSocket>

// Plans read from their JSON text and run by the runner in this process, over a temporary
// store, against peers of the test's own on 127.0.0.1.

namespace {

/// Answers "pong " + what it got, over UDP and over TCP (the first block of a connection);
/// a payload starting with "quiet" gets no answer at all.
class PongPeer : public QObject
{
public:
    // Both sockets bind to port 0, so the system picks free ports and tests never collide on a
    // fixed one; callers must ask port() for the real number. The handlers run on the event loop
    // of the thread that made the peer, which turns while run() waits.
    PongPeer()
    {
        m_udp.bind(QHostAddress::LocalHost, 0);
        connect(&m_udp, &QUdpSocket::readyRead, this, [this] {
            // Drains the queue before returning, because QUdpSocket does not emit readyRead again
            // for datagrams that arrive while an earlier one is still unread.
            while (m_udp.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = m_udp.receiveDatagram();
                if (!datagram.data().startsWith("quiet"))
                    m_udp.writeDatagram("pong " + datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
            }
        });
        m_tcp.listen(QHostAddress::LocalHost, 0);
        connect(&m_tcp, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_tcp.nextPendingConnection()) {
                // The socket is its own context object, so this handler goes away with the socket.
                // Each readyRead is answered separately: "ping" arriving in one block yields "pong
                // ping", 9 bytes, the length that several expectations rely on.
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    const QByteArray data = socket->readAll();
                    if (!data.startsWith("quiet"))
                        socket->write("pong " + data);
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // Only "udp" selects the UDP socket; any other text yields the TCP port. The two numbers are
    // chosen independently, so the method given here must match the one written into the plan.
    quint16 port(const QString &method) const { return method == u"udp" ? m_udp.localPort() : m_tcp.serverPort(); }

private:
    QUdpSocket m_udp;
    QTcpServer m_tcp;
};

/// `text` as a JSON string, quotes included.
QString jsonString(const QString &text)
{
    // Lets Qt do the escaping by wrapping the text in an object and cutting the wrapper off. For
    // ab the compact form is {"s":"ab"}, 10 bytes: the first 5 are dropped and 10 - 6 = 4 are
    // kept, which is "ab" with its quotes. A backslash in the text comes out doubled, so escapes
    // such as \n reach the plan as two characters.
    const QByteArray object = QJsonDocument(QJsonObject{{QStringLiteral("s"), text}}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(object.mid(5, object.size() - 6)); // {"s":…}
}

// For plans that are meant to be good. A read error ends the whole process through qFatal with the
// reader's message, so the std::get after it can only meet a TestPlan. Tests of bad plans call
// readPlan themselves.
TestPlan planOf(const QByteArray &json)
{
    auto read = readPlan(json, QStringLiteral("p.json"));
    if (const auto *error = std::get_if<PlanError>(&read))
        qFatal("plan does not read: %s", qPrintable(error->text()));
    return std::get<TestPlan>(read);
}

/// A session step of a plan: `text` sent by TCP to 127.0.0.1:`port` in the session "dev".
QString sessionStep(quint16 port, const QString &name, const QString &text, const QString &expect)
{
    // The last two values go in through a single arg() call, which fills %3 and %4 in one pass; a
    // percent sequence inside the payload is therefore not taken for a place marker. The
    // expectation must already be JSON, while the payload is quoted here. sessionTurns edits the
    // "within":3 part of this text, so its spelling matters there.
    return QStringLiteral(R"({"name":"%1","send":{"to":"127.0.0.1:%2","method":"tcp","ascii":%3},"expect":%4,)"
                          R"("within":3,"session":"dev"})")
        .arg(name)
        .arg(port)
        .arg(jsonString(text), expect);
}

// Each entry must be a complete JSON object, since the entries are only joined with commas. Wait
// steps can thus be mixed with those from sessionStep.
TestPlan sessionPlan(const QStringList &steps)
{
    return planOf(QStringLiteral(R"({"steps":[%1]})").arg(steps.join(u',')).toUtf8());
}

/// "passed: reason" of each result.
QStringList outcomes(const QList<PlanStepResult> &results)
{
    // Each line begins with the step's name, as in "two passed: Reply after", so a comparison
    // covers name, verdict and cause together. Tests match only the beginning of a line.
    QStringList lines;
    for (const PlanStepResult &result : results)
        lines << QStringLiteral("%1 %2: %3").arg(result.name, result.passed ? "passed" : "failed", result.reason);
    return lines;
}

/// The log's records, oldest first, with their session marks.
QList<std::pair<PacketEntityRef, SessionMark>> sessionRecords(NetworkRig &rig)
{
    QList<PacketEntityRef> records = rig.stored();
    // Sorting by store key gives the order that sessionTurns depends on when it matches each reply
    // to the send before it.
    std::sort(records.begin(), records.end(),
              [](const PacketEntityRef &a, const PacketEntityRef &b) { return a->storeKey() < b->storeKey(); });
    QList<std::pair<PacketEntityRef, SessionMark>> marked;
    // A record whose session text does not parse is kept, with a default mark, instead of being
    // dropped. Callers check that the mark's id is not empty, which would expose a record logged
    // outside a session.
    for (const PacketEntityRef &record : records)
        marked << std::pair(record, SessionMark::fromStoreText(record->session()).value_or(SessionMark{}));
    return marked;
}

/// Runs `plan` to its end; its results.
QList<PlanStepResult> run(NetworkRig &rig, const TestPlan &plan)
{
    // The runner lives only for this call, whereas the rig belongs to the caller, so the log can
    // still be read after the results are returned.
    PlanRunner runner(*rig.settings, rig.context());
    // The spy is attached before start() so that it catches the signal. Its wait() turns the event
    // loop that the peers also need, and counts only emissions made after it is called, so
    // finished has to arrive from the loop and not from inside start().
    QSignalSpy finished(&runner, &PlanRunner::finished);
    runner.start(plan);
    // Running out of the 30 seconds only warns; whatever results exist are still returned, and the
    // callers' checks on their number or content report the failure.
    if (!finished.wait(30000))
        qWarning("the plan did not finish");
    return runner.results();
}

} // namespace

// Qt Test calls the private slots as tests, in the order of declaration. A slot ending in _data is
// not a test: it fills the rows for the slot of the same name, which then runs once per row.
class TestPlanRun : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void expectations_data();
    void expectations();
    void repeatsAndWaits();
    void sessionTurns();
    void sessionExpectationFails();
    void sessionEnds_data();
    void sessionEnds();
    void badPlans_data();
    void badPlans();
    void missingFileIsABadPlan();
};

void TestPlanRun::expectations_data()
{
    // QFETCH looks columns up by name and type at run time, so a change here must be repeated in
    // expectations(). The reason column holds a fragment to be found anywhere in the result's
    // reason, not the full text.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QByteArray>("expect");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<QString>("reason");

    QTest::newRow("udp contains, holds") << "udp" << "ping" << QByteArray(R"({"contains":"pong ping"})") << true << "Reply after";
    QTest::newRow("udp contains, fails") << "udp" << "ping" << QByteArray(R"({"contains":"nope"})") << false
                                         << "the reply does not contain \"nope\" (Reply after";
    // Escapes pass through two layers. The JSON \\r\\n decodes to the characters \r\n, which the
    // expectation then turns into the two bytes CR and LF. The payload gets its extra JSON layer
    // from jsonString, so both sides end up as the same bytes.
    QTest::newRow("tcp contains with escapes, holds") << "tcp" << "a\\r\\n" << QByteArray(R"({"contains":"g a\\r\\n"})")
                                                      << true << "Reply after";
    QTest::newRow("tcp hex, holds") << "tcp" << "ping" << QByteArray(R"({"hex":"70 6f 6e 67"})") << true << "Reply after";
    QTest::newRow("tcp hex, fails") << "tcp" << "ping" << QByteArray(R"({"hex":"ff 00"})") << false
                                    << "the reply does not contain the bytes ff 00";
    QTest::newRow("udp regex, holds") << "udp" << "ping 42" << QByteArray(R"({"regex":"^pong p.ng \\d+$"})") << true
                                      << "Reply after";
    QTest::newRow("tcp regex on raw bytes, holds") << "tcp" << "x\\r\\n" << QByteArray(R"({"regex":"x\\r\\n$"})") << true
                                                   << "Reply after";
    QTest::newRow("tcp regex, fails") << "tcp" << "ping" << QByteArray(R"({"regex":"^PING"})") << false
                                      << "the reply does not match /^PING/";
    // Backtracks without end on a long reply: the bounded text and the engine's limit end it.
    QTest::newRow("tcp regex, pathological") << "tcp" << QString(20000, u'a')
                                             << QByteArray(R"({"regex":"^pong (a+)+b$"})") << false << "does not match";
    // The length counts the whole reply: "pong " is 5 bytes and "ping" 4, so 9 holds and the next
    // row's 3 does not.
    QTest::newRow("udp length, holds") << "udp" << "ping" << QByteArray(R"({"length":9})") << true << "Reply after";
    QTest::newRow("tcp length, fails") << "tcp" << "ping" << QByteArray(R"({"length":3})") << false
                                       << "the reply is 9 bytes long, not 3";
    // Every condition in an expectation has to hold. Here the text is found, but the 9 byte reply
    // is not 4 bytes long, so the step fails and the reason names the condition that broke.
    QTest::newRow("all of several, one fails") << "udp" << "ping" << QByteArray(R"({"contains":"pong","length":4})")
                                               << false << "not 4";
    // Silence can only be confirmed by letting the full 0.4 seconds pass, so a passing "none"
    // takes as long as a reply that never comes.
    QTest::newRow("udp none, holds") << "udp" << "quiet" << QByteArray(R"({"none":true})") << true
                                     << "no reply within 0.4 s, as expected";
    QTest::newRow("udp none, fails") << "udp" << "ping" << QByteArray(R"({"none":true})") << false
                                     << "a reply came (9 bytes) where none was expected";
    QTest::newRow("tcp none, holds") << "tcp" << "quiet" << QByteArray(R"({"none":true})") << true << "as expected";
    QTest::newRow("tcp no reply, fails") << "tcp" << "quiet" << QByteArray(R"({"contains":"pong"})") << false
                                         << "no reply within 0.4 s";
    // A send that fails does not count as silence: even with "none" expected, a refused connection
    // fails the step. The method "refused" is a marker for expectations(), not a method that plans
    // know.
    QTest::newRow("tcp refused, fails") << "refused" << "ping" << QByteArray(R"({"none":true})") << false
                                        << "the send failed: Failed to connect";
}

// Each expectation passes and fails against real peers; a reply's record answers the send.
void TestPlanRun::expectations()
{
    QFETCH(QString, method);
    QFETCH(QString, payload);
    QFETCH(QByteArray, expect);
    QFETCH(bool, passes);
    QFETCH(QString, reason);
    PongPeer peer;
    // Static, so one closed port serves all rows instead of being set up again for each.
    static const ClosedTcpPort closed;
    NetworkRig rig;
    const quint16 port = method == u"refused" ? closed.port() : peer.port(method);
    // The "refused" marker becomes plain tcp here, aimed at the closed port. The 0.4 seconds given
    // as "within" reappear in the expected "no reply within 0.4 s" texts, so the two must change
    // together.
    const QByteArray json = QStringLiteral(R"({"steps":[{"send":{"to":"127.0.0.1:%1","method":"%2","ascii":%3},)"
                                           R"("expect":%4,"within":0.4}]})")
                                .arg(port)
                                .arg(method == u"refused" ? QStringLiteral("tcp") : method)
                                .arg(jsonString(payload), QString::fromUtf8(expect))
                                .toUtf8();
    const QList<PlanStepResult> results = run(rig, planOf(json));
    QCOMPARE(results.size(), 1);
    const PlanStepResult &result = results.first();
    // The reason is compared before the verdict so that a mismatch prints what the runner said,
    // which tells more than a bare true or false.
    QVERIFY2(result.reason.contains(reason), qPrintable(result.reason));
    QCOMPARE(result.passed, passes);

    // The send and its reply are in the log, linked as every other send's.
    QVERIFY(!result.sentId.isNull());
    // The send must be stored in every row, the refused one included. The link from reply to send
    // is checked only where the result names a reply record.
    bool sentStored = false;
    for (const PacketEntityRef &record : rig.stored()) {
        sentStored = sentStored || record->id() == result.sentId;
        if (record->id() == result.replyId) {
            QCOMPARE(record->replyTo(), std::optional<QUuid>(result.sentId));
            QVERIFY(result.rttMs.has_value());
        }
    }
    QVERIFY(sentStored);
    // A reply is recorded whether or not it satisfied the step. A failed match still carries
    // "Reply after" in its reason and so must have a reply id; silence and a refused connection
    // must have none.
    QCOMPARE(!result.replyId.isNull(), result.reason.contains(u"Reply after") || result.reason.contains(u"a reply came"));
}

// A step repeats with its interval, and a wait step pauses; the results come in order.
void TestPlanRun::repeatsAndWaits()
{
    PongPeer peer;
    NetworkRig rig;
    // The port marker %1 occurs twice, and one arg() call fills both places. The last step expects
    // an answer to "quiet", which the peer never gives, so the plan ends with a failure after 0.2
    // seconds.
    const TestPlan plan = planOf(QStringLiteral(R"({"name":"r","steps":[)"
                                                R"({"name":"ping","send":{"to":"127.0.0.1:%1","method":"udp","hex":"01"},)"
                                                R"("expect":{"hex":"01"},"repeat":3,"interval":0.05},)"
                                                R"({"wait":0.1},)"
                                                R"({"name":"last","send":{"to":"127.0.0.1:%1","method":"udp","ascii":"quiet"},)"
                                                R"("expect":{"length":1},"within":0.2}]})")
                                     .arg(peer.port(QStringLiteral("udp")))
                                     .toUtf8());
    const QList<PlanStepResult> results = run(rig, plan);
    QStringList names;
    QList<bool> passed;
    for (const PlanStepResult &result : results) {
        names << result.name;
        passed << result.passed;
    }
    // Repeats are numbered from 1 after the step's name. The unnamed wait is called after its
    // place in the plan, "step 2", although it is the fourth result.
    QCOMPARE(names, (QStringList{"ping #1", "ping #2", "ping #3", "step 2", "last"}));
    QCOMPARE(passed, (QList<bool>{true, true, true, true, false}));
    // Allows 10 ms of slack below the 100 ms that were asked for.
    QVERIFY(results.at(3).durationMs >= 90);
    QCOMPARE(results.at(3).reason, QStringLiteral("waited 0.1 s"));
    // Each repeat is a send of its own with its own record, not one record used again.
    QVERIFY(results.at(1).sentId != results.at(0).sentId);
}

// Several turns in one session: each step's reply is the block answering its send, the
// session stays open across a wait and a repeat, and it is closed when the plan ends.
void TestPlanRun::sessionTurns()
{
    TurnTakingDevice device;
    QString error;
    const quint16 port = device.start(&error, false);
    // A port of 0 means the device did not start; the test then stops with the device's own
    // message.
    QVERIFY2(port, qPrintable(error));
    NetworkRig rig;
    // The second send is given its repeat by replacing text in the finished step, which works only
    // while sessionStep writes "within":3 exactly so. The anchored regex demands that a reply hold
    // nothing but its own turn, and the length 11 is "echo:" (5), "three" (5) and the newline (1).
    const TestPlan plan = sessionPlan({sessionStep(port, "one", "one\\n", R"({"contains":"echo:one"})"),
                                       QStringLiteral(R"({"wait":0.05})"),
                                       sessionStep(port, "two", "two\\n", R"({"regex":"^echo:two\\n$"})")
                                           .replace(QStringLiteral(R"("within":3)"), QStringLiteral(R"("within":3,"repeat":2)")),
                                       sessionStep(port, "three", "three\\n", R"({"length":11})")});
    const QList<PlanStepResult> results = run(rig, plan);
    // Five results from four steps: one, the wait, two twice, and three.
    QCOMPARE(outcomes(results).size(), 5);
    for (const PlanStepResult &result : results)
        QVERIFY2(result.passed, qPrintable(outcomes(results).join(u'\n')));
    // Polls, because the device learns of the closed connection only through the event loop,
    // possibly after run() has returned.
    QTRY_VERIFY(device.clientClosed());
    QCOMPARE(device.received(), QByteArray("one\ntwo\ntwo\nthree\n"));

    // One session in the log: opened, each send followed by the block that answers it, closed by us.
    const auto records = sessionRecords(rig);
    QStringList shape;
    QString sessionId;
    QList<QUuid> sentIds;
    // The mark's event is looked at first, so that the opening and closing records are not taken
    // for packets; among the rest, the address tells a received block from a send. A received
    // block must answer the latest send, which proves that replies are not credited to an earlier
    // turn.
    for (const auto &[record, mark] : records) {
        QVERIFY2(!mark.id.isEmpty(), "every record of the plan is one of its session");
        QVERIFY(sessionId.isEmpty() || mark.id == sessionId);
        sessionId = mark.id;
        if (mark.event == SessionMark::Event::Opened) {
            shape << "opened";
        } else if (mark.event == SessionMark::Event::Closed) {
            QCOMPARE(mark.by, SessionMark::Closer::You);
            shape << "closed";
        } else if (isReceivedAddress(record->toip().value_or(QString()))) {
            QVERIFY(!sentIds.isEmpty());
            QCOMPARE(record->replyTo(), std::optional<QUuid>(sentIds.last()));
            shape << "got " + record->asciistring().value_or(QString());
        } else {
            sentIds << *record->id();
            shape << "sent " + record->asciistring().value_or(QString());
        }
    }
    // The records hold the payload in its escaped form, a backslash and an n, whereas the device
    // above received real newline bytes.
    QCOMPARE(shape, (QStringList{"opened", "sent one\\n", "got echo:one\\n", "sent two\\n", "got echo:two\\n", "sent two\\n",
                                 "got echo:two\\n", "sent three\\n", "got echo:three\\n", "closed"}));
    // The results name the records of their send and reply.
    QList<QUuid> resultSends;
    // The wait has neither a send nor a reply id, so the comparison holds for it too; any step
    // that sent something must also name a reply. The send ids must then equal those from the log,
    // in the same order.
    for (const PlanStepResult &result : results) {
        if (!result.sentId.isNull())
            resultSends << result.sentId;
        QCOMPARE(result.replyId.isNull(), result.sentId.isNull());
    }
    QCOMPARE(resultSends, sentIds);
}

// An expectation that fails in a session fails its step only: the session stays open for the
// next step, and closes at the plan's end all the same.
void TestPlanRun::sessionExpectationFails()
{
    TurnTakingDevice device;
    QString error;
    const quint16 port = device.start(&error, false);
    QVERIFY2(port, qPrintable(error));
    NetworkRig rig;
    const QList<PlanStepResult> results = run(rig, sessionPlan({sessionStep(port, "one", "one\\n", R"({"contains":"nope"})"),
                                                                sessionStep(port, "two", "two\\n", R"({"contains":"echo:two"})")}));
    const QStringList lines = outcomes(results);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(0).startsWith(u"one failed: the reply does not contain \"nope\" (Reply after"), qPrintable(lines.at(0)));
    QVERIFY2(lines.at(1).startsWith(u"two passed: Reply after"), qPrintable(lines.at(1)));
    // The failed step still names its reply: the block arrived and was logged, only its content
    // was not what the plan wanted.
    QVERIFY(!results.at(0).replyId.isNull());
    QTRY_VERIFY(device.clientClosed());
    QCOMPARE(device.received(), QByteArray("one\ntwo\n"));
}

void TestPlanRun::sessionEnds_data()
{
    // Each row lists how the lines from outcomes() must begin, one per step and in order. The
    // "quiet" step expects no reply, yet it has to fail as well: silence from a session that is
    // gone does not satisfy "none".
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QStringList>("outcomes");
    QTest::newRow("closed by the peer") << false
                                        << QStringList{"bye passed: Reply after", "after failed: the session \"dev\" was closed by the peer",
                                                       "quiet failed: the session \"dev\" was closed by the peer"};
    QTest::newRow("does not open") << true
                                   << QStringList{"bye failed: the session \"dev\" did not open: ",
                                                  "after failed: the session \"dev\" did not open: ",
                                                  "quiet failed: the session \"dev\" did not open: "};
}

// A session that the peer closes, or that never opens, fails the step under way (its last
// reply still counts) and every later step of that session, with the cause.
void TestPlanRun::sessionEnds()
{
    QFETCH(bool, refused);
    QFETCH(QStringList, outcomes);
    TurnTakingDevice device;
    static const ClosedTcpPort closed;
    QString error;
    const quint16 port = refused ? closed.port() : device.start(&error, false);
    QVERIFY2(port, qPrintable(error));
    NetworkRig rig;
    const QList<PlanStepResult> results = run(rig, sessionPlan({sessionStep(port, "bye", "bye\\n", R"({"contains":"bye"})"),
                                                                sessionStep(port, "after", "x\\n", R"({"contains":"echo"})"),
                                                                sessionStep(port, "quiet", "y\\n", R"({"none":true})")}));
    // The fetched column hides the helper function of the same name, so the global qualifier is
    // needed to call it.
    const QStringList lines = ::outcomes(results);
    QCOMPARE(lines.size(), outcomes.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        QVERIFY2(lines.at(i).startsWith(outcomes.at(i)), qPrintable(lines.at(i)));
    // The later steps send nothing; the ended session is not reopened.
    QVERIFY(results.at(1).sentId.isNull());
    QVERIFY(results.at(2).sentId.isNull());
    // The ids are gathered into a set, so a size of 1 means that the later steps did not begin
    // another session. It also requires an attempt that was refused to leave at least one record
    // carrying a session id.
    QSet<QString> sessions;
    for (const auto &[record, mark] : sessionRecords(rig)) {
        QVERIFY(!mark.id.isEmpty());
        sessions << mark.id;
    }
    QCOMPARE(sessions.size(), 1);
    if (!refused)
        QCOMPARE(device.received(), QByteArray("bye\n"));
}

void TestPlanRun::badPlans_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    // A valid send shared by the rows. step() puts it before the fields under test, so the error
    // can only come from those fields. Nothing is ever sent to this address, as these plans are
    // read and not run.
    const QByteArray send = R"("send":{"to":"127.0.0.1:9","method":"udp","ascii":"x"})";
    const auto step = [&](const QByteArray &fields) { return R"({"steps":[{)" + send + ',' + fields + "}]}"; };

    // The stray bracket is on the third line of the text. The expected error stops before the
    // column number, which leaves that open.
    QTest::newRow("not JSON") << QByteArray("{\n  \"steps\": [\n    {]\n}") << "p.json: not JSON at line 3, column ";
    QTest::newRow("not an object") << QByteArray("[]") << "p.json: a plan is a JSON object with a list of steps.";
    QTest::newRow("no steps") << QByteArray("{}") << "p.json: field 'steps': is missing: a plan is a list of steps.";
    QTest::newRow("empty steps") << QByteArray(R"({"steps":[]})") << "p.json: field 'steps': holds no step.";
    QTest::newRow("steps not a list") << QByteArray(R"({"steps":{}})") << "p.json: field 'steps': takes a list of steps, not an object.";
    QTest::newRow("unknown field") << QByteArray(R"({"stpes":[]})") << "p.json: field 'stpes': not a field here; the fields are name, steps.";
    QTest::newRow("step not an object") << QByteArray(R"({"steps":[3]})") << "p.json: step 1: a step is an object, not a number.";
    QTest::newRow("neither packet nor send") << QByteArray(R"({"steps":[{"expect":{"none":true}}]})")
                                             << "p.json: step 1: give exactly one of packet";
    QTest::newRow("both packet and send") << step(R"("packet":"a","expect":{"none":true})") << "p.json: step 1: give exactly one of packet";
    // Built by hand because step() always adds a comma and further fields after the send.
    QTest::newRow("no expect") << QByteArray(R"({"steps":[{)" + send + "}]}") << "p.json: step 1, field 'expect': is missing";
    QTest::newRow("empty expect") << step(R"("expect":{})") << "p.json: step 1, field 'expect': give at least one of";
    // The first step is a valid wait, which shows that the number in the message is the step's
    // place in the plan, counted from 1.
    QTest::newRow("second step's port") << QByteArray(R"({"steps":[{"wait":1},{"send":{"to":"h:70000","method":"udp","ascii":"x"},"expect":{"none":true}}]})")
                                        << "p.json: step 2, field 'send.to': takes a port number from 1 to 65535, not '70000'.";
    QTest::newRow("no port") << QByteArray(R"({"steps":[{"send":{"to":"host","method":"udp","ascii":"x"},"expect":{"none":true}}]})")
                             << "p.json: step 1, field 'send.to': takes HOST:PORT, not 'host'.";
    // Without brackets the text is ambiguous: ::1:9 is itself a valid IPv6 address, so the 9
    // cannot be told from a port.
    QTest::newRow("bare ipv6") << QByteArray(R"({"steps":[{"send":{"to":"::1:9","method":"udp","ascii":"x"},"expect":{"none":true}}]})")
                               << "p.json: step 1, field 'send.to': an IPv6 address goes in brackets";
    QTest::newRow("bad method") << QByteArray(R"({"steps":[{"send":{"to":"h:9","method":"icmp","ascii":"x"},"expect":{"none":true}}]})")
                                << "p.json: step 1, field 'send.method': takes tcp, udp or ssl, not 'icmp'.";
    QTest::newRow("both payloads") << QByteArray(R"({"steps":[{"send":{"to":"h:9","method":"udp","ascii":"x","hex":"00"},"expect":{"none":true}}]})")
                                   << "p.json: step 1, field 'send': give exactly one of ascii and hex.";
    QTest::newRow("bad send hex") << QByteArray(R"({"steps":[{"send":{"to":"h:9","method":"udp","hex":"4g"},"expect":{"none":true}}]})")
                                  << "p.json: step 1, field 'send.hex': ";
    QTest::newRow("tls on udp") << QByteArray(R"({"steps":[{"send":{"to":"h:9","method":"udp","ascii":"x","tls":{"insecure":true}},"expect":{"none":true}}]})")
                                << "p.json: step 1, field 'send.tls': goes with the method ssl.";
    QTest::newRow("two trusts") << QByteArray(R"({"steps":[{"send":{"to":"h:9","method":"ssl","ascii":"x","tls":{"insecure":true,"cafile":"c"}},"expect":{"none":true}}]})")
                                << "p.json: step 1, field 'send.tls': give one of cafile, pin and insecure";
    QTest::newRow("bad pin") << QByteArray(R"({"steps":[{"send":{"to":"h:9","method":"ssl","ascii":"x","tls":{"pin":"AB"}},"expect":{"none":true}}]})")
                             << "p.json: step 1, field 'send.tls.pin': takes the SHA-256 fingerprint";
    QTest::newRow("unknown expect field") << step(R"("expect":{"contain":"x"})") << "p.json: step 1, field 'expect.contain': not a field here";
    // Here and in the hex rows the expected text ends at the colon, leaving the detail that
    // follows unchecked.
    QTest::newRow("regex does not compile") << step(R"("expect":{"regex":"(ab"})") << "p.json: step 1, field 'expect.regex': does not compile: ";
    QTest::newRow("bad expect hex") << step(R"("expect":{"hex":"zz"})") << "p.json: step 1, field 'expect.hex': ";
    QTest::newRow("contains not text") << step(R"("expect":{"contains":5})") << "p.json: step 1, field 'expect.contains': takes a text, not a number.";
    QTest::newRow("length negative") << step(R"("expect":{"length":-1})") << "p.json: step 1, field 'expect.length': takes a whole number from 0";
    QTest::newRow("length fraction") << step(R"("expect":{"length":1.5})") << "p.json: step 1, field 'expect.length': takes a whole number";
    QTest::newRow("none with contains") << step(R"("expect":{"none":true,"contains":"x"})") << "p.json: step 1, field 'expect.none': stands alone";
    QTest::newRow("none false") << step(R"("expect":{"none":false})") << "p.json: step 1, field 'expect.none': takes true";
    // The lower bounds differ: "within" must be above 0, while "wait" may be 0 and is refused only
    // when negative.
    QTest::newRow("within 0") << step(R"("expect":{"none":true},"within":0)") << "p.json: step 1, field 'within': takes a number of seconds above 0";
    QTest::newRow("within text") << step(R"("expect":{"none":true},"within":"2")") << "p.json: step 1, field 'within': takes a number of seconds above 0 up to 3600, not a text.";
    QTest::newRow("repeat 0") << step(R"("expect":{"none":true},"repeat":0)") << "p.json: step 1, field 'repeat': takes a whole number from 1 to 10000, not 0.";
    QTest::newRow("interval without repeat") << step(R"("expect":{"none":true},"interval":1)") << "p.json: step 1, field 'interval': is the pause between repeats";
    QTest::newRow("wait negative") << QByteArray(R"({"steps":[{"wait":-1}]})") << "p.json: step 1, field 'wait': takes a number of seconds from 0";
    // A step with "wait" has its own set of fields, so "packet" is reported as unknown there and
    // not as a second choice beside it.
    QTest::newRow("wait with send") << QByteArray(R"({"steps":[{"wait":1,"packet":"a"}]})") << "p.json: step 1, field 'packet': not a field here";
    QTest::newRow("session on udp") << step(R"("expect":{"none":true},"session":"s1")")
                                    << "p.json: step 1, field 'session': goes with the methods tcp and ssl; a udp send has no session.";
    QTest::newRow("session name empty") << step(R"("expect":{"none":true},"session":"")")
                                        << "p.json: step 1, field 'session': takes a text, not an empty one.";
    // Each argument is spliced into the middle of a JSON string and brings its own inner quotes:
    // h:9","method":"tcp becomes "to":"h:9","method":"tcp". The wait between the two sends makes
    // the second one step 3, the number the errors must give, while the session is still reported
    // as opened by step 1.
    const auto sessionSteps = [](const QByteArray &first, const QByteArray &second) {
        return R"({"steps":[{"send":{"to":")" + first + R"(","ascii":"x"},"expect":{"none":true},"session":"s"},{"wait":1},)"
            + R"({"send":{"to":")" + second + R"(","ascii":"y"},"expect":{"none":true},"session":"s"}]})";
    };
    QTest::newRow("session elsewhere: port") << sessionSteps(R"(h:9","method":"tcp)", R"(h:10","method":"tcp)")
                                             << "p.json: step 3, field 'session': session \"s\" goes to h:9 over tcp (opened by step 1); "
                                                "this step sends to h:10 over tcp.";
    // The two loopback addresses count as different destinations although the port and method
    // agree.
    QTest::newRow("session elsewhere: host") << sessionSteps(R"([::1]:9","method":"tcp)", R"(127.0.0.1:9","method":"tcp)")
                                             << "p.json: step 3, field 'session': session \"s\" goes to [::1]:9 over tcp";
    QTest::newRow("session elsewhere: method") << sessionSteps(R"(h:9","method":"tcp)", R"(h:9","method":"ssl)")
                                               << "p.json: step 3, field 'session': session \"s\" goes to h:9 over tcp (opened by step 1); "
                                                  "this step sends to h:9 over ssl.";
}

// A bad plan is refused with where it is wrong: the file, the step, the field.
void TestPlanRun::badPlans()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    auto read = readPlan(json, QStringLiteral("p.json"));
    // The pointer refers into the variant, so the variant has to stay in scope while the error is
    // read. If the plan was accepted the pointer is null, and QVERIFY leaves the test before it is
    // used.
    const auto *fault = std::get_if<PlanError>(&read);
    QVERIFY(fault);
    // Only the beginning is compared, so many rows can stop once the place and the kind of fault
    // are clear.
    QVERIFY2(fault->text().startsWith(error), qPrintable(fault->text()));
}

// A file that cannot be opened is reported through the same PlanError as bad content, with the
// path in front, so a caller needs only one way of handling failure.
void TestPlanRun::missingFileIsABadPlan()
{
    auto read = readPlanFile(QStringLiteral("/nonexistent/plan.json"));
    const auto *fault = std::get_if<PlanError>(&read);
    QVERIFY(fault);
    QVERIFY2(fault->text().startsWith(u"/nonexistent/plan.json: cannot be read: "), qPrintable(fault->text()));
}

// Supplies a main() with a QCoreApplication, which gives the sockets and timers their event loop
// without needing a display. The moc file is included below because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPlanRun)
#include "tst_plan.moc"
