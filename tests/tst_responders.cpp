// Responder rules: the rules file, the bounded regular expression, and the servers answering
// real clients over UDP and TCP on loopback, recorded with replyTo; serve --respond's errors.

#include "networkrig.h"
#include "support/programhome.h"

#include "packet/payload.h"
#include "responder/boundedregex.h"
#include "responder/responder.h"
#include "responder/responderbook.h"
#include "responder/responderrule.h"
#include "controllers/respondercontroller.h"

#include <QAbstractItemModelTester>

#include <QNetworkDatagram>
#include <QTcpSocket>

namespace {

// Fields that are not parameters, such as enabled and fired, keep the defaults of ResponderRule.
// With server and delayMs left out, the rule serves both servers and answers at once.
ResponderRule rule(const QString &name, ResponderMatch match, const QString &matchValue, ResponderReply reply,
                   const QString &replyValue, ResponderServer server = ResponderServer::Both, int delayMs = 0)
{
    ResponderRule r;
    r.name = name;
    r.server = server;
    r.match = match;
    r.matchValue = matchValue;
    r.reply = reply;
    r.replyValue = replyValue;
    r.delayMs = delayMs;
    return r;
}

/// The datagram a UDP client hears back after sending `payload`, nothing within `waitMs`.
std::optional<QByteArray> udpExchange(QUdpSocket &client, quint16 port, const QByteArray &payload, int waitMs = 3000)
{
    client.writeDatagram(payload, QHostAddress::LocalHost, port);
    // qWaitFor keeps the event loop turning, so the engine in this same process can read the
    // datagram and answer it while the client waits. A blocking wait on the socket would give it
    // no chance to.
    if (!QTest::qWaitFor([&] { return client.hasPendingDatagrams(); }, waitMs))
        return std::nullopt;
    return client.receiveDatagram().data();
}

/// One server on: TCP for `tcp`, else UDP.
ListenerOverrides only(bool tcp)
{
    // Both switches are set, so the server that is not under test is turned off explicitly rather
    // than left to the settings.
    ListenerOverrides overrides;
    overrides.udpOn = !tcp;
    overrides.tcpOn = tcp;
    return overrides;
}

/// JSON written with single quotes, which read better inside a C++ string.
QByteArray json(const char *text)
{
    // Each single quote is replaced, so the text cannot hold an apostrophe. The other bytes pass
    // through as they are.
    return QByteArray(text).replace('\'', '"');
}

// Gives the first record with that name, or null when there is none, which lets a wait poll it.
// The pointer is borrowed: it stays good only while something, here the caller's list, still holds
// the record.
const PacketEntity *recordNamed(const QList<PacketEntityRef> &records, const QString &name)
{
    for (const PacketEntityRef &record : records) {
        if (record->name() == name)
            return record.get();
    }
    return nullptr;
}

} // namespace

// Each test that needs an engine starts a NetworkRig of its own, so fired counts and stored
// records begin empty and can be compared as exact numbers.
class TestResponders : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { NetworkLog::install(); }

    // Writes rules and reads them back as equal, then reads the shortest accepted form to pin the
    // defaults a reader fills in.
    void rulesFileRoundTrip()
    {
        // Between them the three rules use text, hex and regex matches, ascii, packet and hex
        // replies, and the udp, tcp and both servers. The doubled backslashes leave the typed
        // characters \r\n in the rule, not control bytes, so the escapes must survive as text.
        QList<ResponderRule> rules{
            rule(QStringLiteral("ping"), ResponderMatch::Text, QStringLiteral("PING\\r\\n"), ResponderReply::Ascii,
                 QStringLiteral("PONG"), ResponderServer::Udp, 250),
            rule(QStringLiteral("magic"), ResponderMatch::Hex, QStringLiteral("de ad"), ResponderReply::Packet,
                 QStringLiteral("Banner"), ResponderServer::Tcp),
            rule(QStringLiteral("get"), ResponderMatch::Regex, QStringLiteral("^GET /\\S+"), ResponderReply::Hex,
                 QStringLiteral("0d 0a")),
        };
        // A missing enabled field reads as true, so false comes back only if it was really
        // written.
        rules[1].enabled = false;
        rules[2].fired = 42;
        auto read = readRules(writeRules(rules));
        // Checked before std::get, which throws when the variant holds the other alternative, here
        // a RulesFileError.
        QVERIFY(std::holds_alternative<QList<ResponderRule>>(read));
        QCOMPARE(std::get<QList<ResponderRule>>(read), rules);

        // The shortest form: a bare array, the defaults filled in.
        read = readRules(json("[{'name': 'a', 'match': {'text': 'x'}, 'reply': {'ascii': 'y'}}]"));
        QVERIFY(std::holds_alternative<QList<ResponderRule>>(read));
        const ResponderRule one = std::get<QList<ResponderRule>>(read).constFirst();
        QVERIFY(one.enabled);
        QCOMPARE(one.server, ResponderServer::Both);
        QCOMPARE(one.delayMs, 0);
    }

    // The index is that of the faulty rule counted from 0, or -1 when the fault belongs to the
    // file as a whole. The field is a dotted path such as match.text, empty when no single field
    // is to blame, and the message is a fragment the error must contain.
    void badRulesFile_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("message");
        const QByteArray ok = json("{'name': 'ok', 'match': {'text': 'x'}, 'reply': {'ascii': 'y'}}");
        // Puts the bad rule after a good one, so the expected index is 1. A reader that always
        // reported 0, or stopped after the first rule, would fail these rows.
        auto second = [&](const QByteArray &bad) { return "[" + ok + ", " + bad + "]"; };
        QTest::newRow("not JSON") << QByteArray("[{") << -1 << "" << "Not JSON";
        // An object is accepted in place of a bare array, but it must carry the rules array. The
        // fault names that field and no rule, hence -1.
        QTest::newRow("no rules array") << json("{'rule': []}") << -1 << "rules" << "array";
        QTest::newRow("rule not an object") << second("7") << 1 << "" << "JSON object";
        // This rule also lacks match and reply, yet the unknown field is what gets reported: a
        // misspelt name is pointed out before the gap it leaves.
        QTest::newRow("unknown field") << second(json("{'name': 'b', 'colour': 1}")) << 1 << "colour" << "Unknown";
        QTest::newRow("no name") << second(json("{'match': {'text': 'x'}, 'reply': {'ascii': 'y'}}")) << 1 << "name"
                                 << "string";
        // The name is present and is a string, so this passes the type check of the row above and
        // fails because it holds nothing but a space.
        QTest::newRow("blank name") << second(json("{'name': ' ', 'match': {'text': 'x'}, 'reply': {'ascii': 'y'}}"))
                                    << 1 << "name" << "needs a name";
        QTest::newRow("server word")
            << second(json("{'name': 'b', 'server': 'sctp', 'match': {'text': 'x'}, 'reply': {'ascii': 'y'}}")) << 1
            << "server" << "\"udp\"";
        QTest::newRow("enabled text")
            << second(json("{'name': 'b', 'enabled': 'yes', 'match': {'text': 'x'}, 'reply': {'ascii': 'y'}}")) << 1
            << "enabled" << "true or false";
        QTest::newRow("no match") << second(json("{'name': 'b', 'reply': {'ascii': 'y'}}")) << 1 << "match" << "Missing";
        QTest::newRow("match kind") << second(json("{'name': 'b', 'match': {'glob': 'x'}, 'reply': {'ascii': 'y'}}"))
                                    << 1 << "match" << "\"regex\"";
        // The fault is laid on match itself, since neither text nor hex is wrong on its own.
        QTest::newRow("two match kinds")
            << second(json("{'name': 'b', 'match': {'text': 'x', 'hex': '00'}, 'reply': {'ascii': 'y'}}")) << 1
            << "match" << "exactly one";
        QTest::newRow("match value number") << second(json("{'name': 'b', 'match': {'text': 5}, 'reply': {'ascii': 'y'}}"))
                                            << 1 << "match.text" << "string";
        QTest::newRow("empty text") << second(json("{'name': 'b', 'match': {'text': ''}, 'reply': {'ascii': 'y'}}"))
                                    << 1 << "match.text" << "empty";
        // Three digits make one byte and a half.
        QTest::newRow("odd HEX") << second(json("{'name': 'b', 'match': {'hex': 'abc'}, 'reply': {'ascii': 'y'}}")) << 1
                                 << "match.hex" << "character";
        QTest::newRow("pattern does not compile")
            << second(json("{'name': 'b', 'match': {'regex': '(ab'}, 'reply': {'ascii': 'y'}}")) << 1 << "match.regex"
            << "does not compile";
        // BoundedRegex puts its own limit in front of the pattern, so a pattern that opens with a
        // limit setting is refused, though it would compile.
        QTest::newRow("pattern sets its limit")
            << second(json("{'name': 'b', 'match': {'regex': '(*LIMIT_MATCH=99999999)a'}, 'reply': {'ascii': 'y'}}"))
            << 1 << "match.regex" << "limits";
        QTest::newRow("non-ASCII reply")
            << second(json("{'name': 'b', 'match': {'text': 'x'}, 'reply': {'ascii': 'é'}}")) << 1 << "reply.ascii"
            << "ASCII";
        QTest::newRow("reply HEX") << second(json("{'name': 'b', 'match': {'text': 'x'}, 'reply': {'hex': 'zz'}}")) << 1
                                   << "reply.hex" << "character";
        // Only the empty name is a fault here. Whether a named packet exists is not checked while
        // reading the file: the round trip above reads a reply of Banner with no store at all. The
        // serve command's rows further down cover that check.
        QTest::newRow("reply packet unnamed")
            << second(json("{'name': 'b', 'match': {'text': 'x'}, 'reply': {'packet': ''}}")) << 1 << "reply.packet"
            << "Name the stored packet";
        // Negative, fractional and quoted delays are three ways to miss the same rule, so this row
        // and the next two share one message.
        QTest::newRow("negative delay")
            << second(json("{'name': 'b', 'match': {'text': 'x'}, 'reply': {'ascii': 'y'}, 'delayMs': -1}")) << 1
            << "delayMs" << "whole number";
        QTest::newRow("fractional delay")
            << second(json("{'name': 'b', 'match': {'text': 'x'}, 'reply': {'ascii': 'y'}, 'delayMs': 1.5}")) << 1
            << "delayMs" << "whole number";
        QTest::newRow("delay as text")
            << second(json("{'name': 'b', 'match': {'text': 'x'}, 'reply': {'ascii': 'y'}, 'delayMs': '100'}")) << 1
            << "delayMs" << "whole number";
    }
    void badRulesFile()
    {
        // From here on json is the fetched column and hides the helper function of the same name.
        QFETCH(QByteArray, json);
        QFETCH(int, index);
        QFETCH(QString, field);
        QFETCH(QString, message);
        const auto read = readRules(json);
        QVERIFY(std::holds_alternative<RulesFileError>(read));
        const RulesFileError error = std::get<RulesFileError>(read);
        QCOMPARE(error.index, index);
        QCOMPARE(error.field, field);
        // A fragment is compared, not the whole text, so the rest of the wording may change. The
        // full message is printed on failure.
        QVERIFY2(error.message.contains(message), qPrintable(error.message));
    }

    // The allowance is what stops a pattern, not the engine's own far larger default: this
    // pattern matches once the engine has backtracked about a million steps through the
    // first branch, which the bounded expression never does.
    void regexGivesUpWithinItsAllowance()
    {
        const QString pattern = QStringLiteral("(a|aa)+c|z$");
        // Thirty letters can be split into ones and twos in 1,346,269 ways, and the first branch
        // tries them looking for a c that is not there. The second branch can match only at the
        // final z, after the earlier starting places have failed.
        const QString subject = QString(30, QLatin1Char('a')) + QLatin1Char('z');
        // Shows that a match does exist, so the false result from the bounded expression below
        // means it gave up, not that there was nothing to find.
        QVERIFY(QRegularExpression(pattern).match(subject).hasMatch());
        const BoundedRegex bounded(pattern);
        QVERIFY(bounded.isValid());
        QVERIFY(!bounded.matches(subject));
        // The same pattern on two letters has only two splits to try, so it reaches the z well
        // within the allowance: the limit costs ordinary subjects nothing.
        QVERIFY(bounded.matches(QStringLiteral("aaz")));
        // A fault's place counts the characters the user typed, not the limit put before them.
        QVERIFY2(BoundedRegex(QStringLiteral("ab)c")).error().endsWith(u"at character 3"),
                 qPrintable(BoundedRegex(QStringLiteral("ab)c")).error()));
        // The missing bracket shows only once the pattern has run out, so there is no character to
        // number.
        QVERIFY(BoundedRegex(QStringLiteral("(ab")).error().endsWith(u"at the end"));
        // Only the first kMaxSubject characters are searched.
        QVERIFY(!BoundedRegex(QStringLiteral("END")).matches(QString(BoundedRegex::kMaxSubject, QLatin1Char('x')) + QStringLiteral("END")));
    }

    // Five rules, four datagrams. The first two rules would match PING but are disabled or for the
    // other server; the third and fourth both match it, and the earlier one must win. The order of
    // the list is therefore part of what is tested.
    void udpRulesInOrder()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start(only(false));
        ResponderRule off = rule(QStringLiteral("off"), ResponderMatch::Text, QStringLiteral("PING"),
                                 ResponderReply::Ascii, QStringLiteral("never"));
        off.enabled = false;
        engine.responder().setRules({
            off,
            rule(QStringLiteral("tcp only"), ResponderMatch::Text, QStringLiteral("PING"), ResponderReply::Ascii,
                 QStringLiteral("never"), ResponderServer::Tcp),
            rule(QStringLiteral("ping"), ResponderMatch::Text, QStringLiteral("PING"), ResponderReply::Ascii,
                 QStringLiteral("PONG\\r\\n"), ResponderServer::Udp),
            rule(QStringLiteral("any P"), ResponderMatch::Text, QStringLiteral("P"), ResponderReply::Hex,
                 QStringLiteral("01 02")),
            rule(QStringLiteral("magic"), ResponderMatch::Hex, QStringLiteral("00 ff"), ResponderReply::Ascii,
                 QStringLiteral("bytes")),
        });
        QUdpSocket client;
        // Bound before the first send, so the client has one known port that the answer's record
        // can be checked against.
        QVERIFY(client.bind(QHostAddress::LocalHost, 0));
        const quint16 port = engine.udpServerPort();
        // The first enabled rule of this server that matches answers, from the server's port.
        client.writeDatagram("xxPINGxx", QHostAddress::LocalHost, port);
        // Done by hand and not through udpExchange, which returns the data alone: the sender's
        // port is needed below.
        QVERIFY(QTest::qWaitFor([&] { return client.hasPendingDatagrams(); }, 3000));
        const QNetworkDatagram pong = client.receiveDatagram();
        QCOMPARE(pong.data(), QByteArray("PONG\r\n"));
        QCOMPARE(pong.senderPort(), int(port));
        // There is no PING in this payload, so the third rule passes it on and the broader fourth
        // rule answers.
        QCOMPARE(udpExchange(client, port, "Pxx"), QByteArray("\x01\x02"));
        // The length is given because the payload holds a zero byte. Without it the literal would
        // end there and only the a would be sent.
        QCOMPARE(udpExchange(client, port, QByteArray("a\x00\xff", 3)), QByteArray("bytes"));
        // A payload no rule matches is recorded and not answered.
        QCOMPARE(udpExchange(client, port, "nothing", 300), std::nullopt);

        // Only the rule that answers is counted. The fourth rule also fits xxPINGxx, but it stands
        // at 1, from Pxx alone.
        QCOMPARE(engine.responder().rules().at(0).fired, 0);
        QCOMPARE(engine.responder().rules().at(1).fired, 0);
        QCOMPARE(engine.responder().rules().at(2).fired, 1);
        QCOMPARE(engine.responder().rules().at(3).fired, 1);
        QCOMPARE(engine.responder().rules().at(4).fired, 1);

        // Records are gathered in a group before they are stored, so the open group is committed
        // first; otherwise the count below could come up short.
        engine.commitRecords();
        const QList<PacketEntityRef> records = rig.stored();
        // Four datagrams received, the unanswered one among them, and three answers sent.
        QCOMPARE(records.size(), 7);
        const PacketEntity *answer = recordNamed(records, QStringLiteral("Responder: ping"));
        QVERIFY(answer);
        QCOMPARE(answer->fromip(), QStringLiteral("You"));
        QCOMPARE(answer->toip(), QStringLiteral("127.0.0.1"));
        // An answer is recorded like a send: its port is the one it went to, the client's, not the
        // server's.
        QCOMPARE(answer->port(), qint32(client.localPort()));
        QCOMPARE(answer->tcporudp(), QStringLiteral("UDP"));
        // PONG followed by 0d 0a: the escapes typed in the rule have become real bytes.
        QCOMPARE(answer->hexstring(), QStringLiteral("50 4f 4e 47 0d 0a"));
        QVERIFY(answer->errorstring().value_or(QString()).isEmpty());
        // replyTo names the received record the answer was for.
        QVERIFY(answer->replyTo());
        const auto received = std::find_if(records.begin(), records.end(),
                                           [&](const PacketEntityRef &r) { return r->id() == answer->replyTo(); });
        QVERIFY(received != records.end());
        // The bytes of xxPINGxx. Four datagrams came in, so this tells the right one from the
        // others.
        QCOMPARE((*received)->hexstring(), QStringLiteral("78 78 50 49 4e 47 78 78"));
        QCOMPARE((*received)->toip(), QStringLiteral("You"));
    }

    // A pattern that backtracks without end, against the largest datagram, costs its
    // allowance only: the rule after it still answers, and every datagram is recorded.
    void catastrophicPatternDoesNotStall()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start(only(false));
        // The first rule can never match this payload: it holds no c, and the b at its end defeats
        // the second branch. The text rule finds its b in the very last byte, so a text match has
        // to look through the whole payload.
        engine.responder().setRules({
            rule(QStringLiteral("bad"), ResponderMatch::Regex, QStringLiteral("(a|aa)+c|(a+)+$"),
                 ResponderReply::Ascii, QStringLiteral("bad")),
            rule(QStringLiteral("tail"), ResponderMatch::Text, QStringLiteral("b"), ResponderReply::Ascii,
                 QStringLiteral("tail")),
        });
        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress::LocalHost, 0));
        // 65,001 bytes, a little under the 65,507 that a UDP datagram can carry over IPv4.
        const QByteArray payload = QByteArray(65000, 'a') + 'b';
        constexpr int kCount = 20;
        for (int i = 0; i < kCount; ++i)
            client.writeDatagram(payload, QHostAddress::LocalHost, engine.udpServerPort());
        QList<QByteArray> answers;
        // The condition collects as it polls, because several answers may arrive between two
        // calls. Twenty seconds for twenty datagrams allows a second each.
        QVERIFY(QTest::qWaitFor(
            [&] {
                while (client.hasPendingDatagrams())
                    answers << client.receiveDatagram().data();
                return answers.size() == kCount;
            },
            20000));
        QCOMPARE(answers, QList<QByteArray>(kCount, QByteArray("tail")));
        engine.commitRecords();
        // One received record and one answer for each datagram, 40 together.
        QCOMPARE(rig.stored().size(), 2 * kCount);
        QCOMPARE(engine.responder().rules().at(0).fired, 0);
    }

    // Over TCP the answer goes on the accepted connection, after the rule's delay; a stored
    // packet's payload is read when the answer leaves.
    void tcpDelayedStoredPacketAnswer()
    {
        // The packet is stored first, then the lookup and the rules are set, and then the packet
        // is edited. An answer of HELLO and not HI shows that the responder keeps the name and
        // looks the payload up late.
        NetworkRig rig;
        PacketNetwork &engine = rig.start(only(true));
        ViewContext &context = rig.context();
        const PacketEntityRef banner = context.createEntity();
        // The address and port 1 play no part in the answer, which goes back on the client's
        // connection; the record checked below carries the client's port.
        Packet stored = makePacket(QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), 1, QStringLiteral("48 49"));
        stored.name = QStringLiteral("Banner");
        fillEntity(stored, *banner);
        context.save();
        // The responder finds stored packets by name through this function, so it has to be set
        // before a packet reply can be answered.
        engine.responder().setPacketLookup(storedPacketLookup(context));
        engine.responder().setRules({
            rule(QStringLiteral("udp only"), ResponderMatch::Hex, QStringLiteral("de ad"), ResponderReply::Ascii,
                 QStringLiteral("never"), ResponderServer::Udp),
            rule(QStringLiteral("banner"), ResponderMatch::Hex, QStringLiteral("de ad"), ResponderReply::Packet,
                 QStringLiteral("Banner"), ResponderServer::Tcp, 300),
            rule(QStringLiteral("gone"), ResponderMatch::Text, QStringLiteral("gone"), ResponderReply::Packet,
                 QStringLiteral("Nobody")),
        });
        // The stored packet changes after the rules were set: its payload then is the answer.
        banner->setHexstring(QStringLiteral("48 45 4c 4c 4f"));
        context.save();

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, engine.tcpServerPort());
        // This blocks without turning the event loop, which works because the system completes the
        // connection for a listening socket before the engine accepts it.
        QVERIFY(client.waitForConnected(3000));
        const quint16 clientPort = client.localPort();
        QElapsedTimer sent;
        // The two bytes de ad stand in the middle, so a hex rule has to match anywhere in the
        // block.
        client.write(QByteArray::fromHex("00dead00"));
        sent.start();
        // TCP may deliver the answer in pieces, so the wait is for its full five bytes. The old
        // two-byte payload would never reach that and would time out.
        QVERIFY(QTest::qWaitFor([&] { return client.bytesAvailable() >= 5; }, 5000));
        // The bound is 20 ms under the rule's delay: a Qt timer of the default coarse kind may be
        // off by 5 %, which is 15 ms of 300.
        QVERIFY2(sent.elapsed() >= 280, qPrintable(QString::number(sent.elapsed())));
        QCOMPARE(client.readAll(), QByteArray("HELLO"));
        // The connection stays open after the answer, and its next block is answered too.
        client.write(QByteArray::fromHex("dead"));
        QVERIFY(QTest::qWaitFor([&] { return client.bytesAvailable() >= 5; }, 5000));
        QCOMPARE(client.readAll(), QByteArray("HELLO"));
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);

        // A stored packet that is gone makes a failed answer that says so, still linked.
        QTcpSocket second;
        second.connectToHost(QHostAddress::LocalHost, engine.tcpServerPort());
        QVERIFY(second.waitForConnected(3000));
        second.write("gone");
        QList<PacketEntityRef> records;
        // Nothing comes back to the client to wait for, so the store is polled, with a commit each
        // time round. The last fetch stays in records, and the pointers taken below lead into that
        // list, so it must not be fetched again while they are in use.
        QVERIFY(QTest::qWaitFor([&] {
            engine.commitRecords();
            records = rig.context().fetch(PacketQuery::Traffic);
            return recordNamed(records, QStringLiteral("Responder: gone")) != nullptr;
        }, 3000));
        // Two answers carry this name by now. They have the same payload and the same port, so
        // either will do.
        const PacketEntity *answer = recordNamed(records, QStringLiteral("Responder: banner"));
        QVERIFY(answer);
        QCOMPARE(answer->tcporudp(), QStringLiteral("TCP"));
        QCOMPARE(answer->hexstring(), QStringLiteral("48 45 4c 4c 4f"));
        QCOMPARE(answer->port(), qint32(clientPort));
        QVERIFY(answer->replyTo());
        const PacketEntity *failed = recordNamed(records, QStringLiteral("Responder: gone"));
        QVERIFY(failed);
        QCOMPARE(failed->errorstring(), QStringLiteral("No stored packet is named \"Nobody\""));
        // The failed answer is still tied to the block that asked for it, so the traffic shows
        // what went unanswered.
        QVERIFY(failed->replyTo());
        QCOMPARE(engine.responder().rules().at(0).fired, 0);
    }

    // A peer that goes before a delayed answer leaves a failed answer, and new rules drop
    // the answers the old ones still had waiting.
    void answersThatCannotLeave()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start(only(true));
        // The 400 ms delay leaves time to see the answer waiting and to close the connection
        // before it is due.
        engine.responder().setRules({rule(QStringLiteral("slow"), ResponderMatch::Text, QStringLiteral("x"),
                                          ResponderReply::Ascii, QStringLiteral("late"), ResponderServer::Tcp, 400)});
        {
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, engine.tcpServerPort());
            QVERIFY(client.waitForConnected(3000));
            client.write("x");
            // The payload must be out before the abort, which throws away what is still in the
            // write buffer.
            QVERIFY(client.waitForBytesWritten(3000));
            // One pending answer proves that the engine has read the block and matched it.
            // Aborting earlier could leave nothing to fail.
            QVERIFY(QTest::qWaitFor([&] { return engine.responder().pendingAnswers() == 1; }, 3000));
            client.abort();
        }
        QVERIFY(QTest::qWaitFor([&] { return engine.responder().pendingAnswers() == 0; }, 3000));
        engine.commitRecords();
        const QList<PacketEntityRef> records = rig.stored();
        const PacketEntity *failed = recordNamed(records, QStringLiteral("Responder: slow"));
        QVERIFY(failed);
        QVERIFY(!failed->errorstring().value_or(QString()).isEmpty());

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, engine.tcpServerPort());
        QVERIFY(client.waitForConnected(3000));
        client.write("x");
        QVERIFY(QTest::qWaitFor([&] { return engine.responder().pendingAnswers() == 1; }, 3000));
        // An empty list replaces the rules while an answer is waiting, and leaves the responder
        // inactive.
        engine.responder().setRules({});
        QVERIFY(!engine.responder().isActive());
        // Longer than the 400 ms delay, so an answer that had not been dropped would have arrived
        // by now.
        QTest::qWait(600);
        QCOMPARE(client.bytesAvailable(), 0);
    }

    // The window's rules live in the settings: read back by a second settings object, and
    // applied to the engine's responder as they are written.
    void rulesKeptInSettings()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start(only(false));
        // Ties the settings to the responder for as long as it lives. The settings are still
        // empty, so the responder stays inactive.
        ResponderBook book(*rig.settings, engine.responder());
        QVERIFY(!engine.responder().isActive());
        const QList<ResponderRule> rules{rule(QStringLiteral("ping"), ResponderMatch::Text, QStringLiteral("PING"),
                                              ResponderReply::Ascii, QStringLiteral("PONG"))};
        // This is given the settings alone, yet the next line finds the rules in the responder:
        // the book has carried the change over by the time the call returns.
        ResponderBook::storeRules(*rig.settings, rules);
        QCOMPARE(engine.responder().rules(), rules);

        QUdpSocket client;
        QVERIFY(client.bind(QHostAddress::LocalHost, 0));
        QCOMPARE(udpExchange(client, engine.udpServerPort(), "PING"), QByteArray("PONG"));
        // The rules were stored with a count of 0 and one PING has been answered since, so the 1
        // read back below has to come from the running responder.
        book.saveCounts();
        Settings again(rig.settings->fileName());
        const QList<ResponderRule> kept = ResponderBook::storedRules(again);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept.constFirst().fired, 1);
        QCOMPARE(kept.constFirst().matchValue, QStringLiteral("PING"));
    }

    // The screen's controller: every change of the list is an exact model change, runs at
    // once and is kept; a draft that cannot run names its field.
    void controllerEditsMovesAndKeeps()
    {
        NetworkRig rig;
        PacketNetwork &engine = rig.start(only(false));
        ResponderController screen;
        // Watches the model for the rest of the test and turns an inconsistent change signal into
        // a test failure.
        QAbstractItemModelTester tester(screen.rules(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        screen.setNetwork(&engine);
        screen.setSettings(rig.settings.get());
        screen.setViewContext(&rig.context());
        // Each round opens a draft, fills it in and saves it. The reply is left untouched, so the
        // draft's defaults must be enough to save.
        for (const char *name : {"one", "two", "three"}) {
            screen.addRule();
            screen.setDraftName(QString::fromLatin1(name));
            screen.setDraftMatchValue(QString::fromLatin1(name).toUpper());
            QVERIFY(screen.saveRule());
        }
        auto names = [](const QList<ResponderRule> &rules) {
            QStringList list;
            for (const ResponderRule &rule : rules)
                list << rule.name;
            return list;
        };
        // Created after the rules were added, so it counts the moves alone.
        QSignalSpy moved(screen.rules(), &QAbstractItemModel::rowsMoved);
        // Takes one, two, three to one, three, two.
        screen.moveRule(2, -1);
        screen.moveRule(0, -1); // already first: nothing
        screen.moveRule(2, 1);  // already last: nothing
        QCOMPARE(moved.size(), 1);
        const QStringList order{"one", "three", "two"};
        // The same order is checked in three places: the screen's model, the running responder and
        // the stored settings.
        QCOMPARE(names(screen.rules()->rules()), order);
        QCOMPARE(names(engine.responder().rules()), order);
        QCOMPARE(names(ResponderBook::storedRules(Settings(rig.settings->fileName()))), order);

        // The draft follows its rule when it moves.
        screen.editRule(1);
        // The draft is open on three at row 1. The move makes the list three, one, two, so the
        // draft must now point at row 0, or the save below would overwrite another rule.
        screen.moveRule(1, -1);
        QCOMPARE(screen.editIndex(), 0);
        screen.setDraftReplyValue(QStringLiteral("3"));
        QVERIFY(screen.saveRule());
        QCOMPARE(engine.responder().rules().at(0).replyValue, QStringLiteral("3"));

        screen.setRuleEnabled(2, false);
        QVERIFY(!engine.responder().rules().at(2).enabled);
        // Removes one, which the previous move left in the middle.
        screen.removeRule(1);
        QCOMPARE(names(engine.responder().rules()), (QStringList{"three", "two"}));
    }

    // The kinds are given as the numbers the screen uses: match 1 is HEX and 2 a pattern, reply 1
    // is HEX and 2 a stored packet. Each row has a single fault. The fields are the screen's own,
    // so a bad pattern is plain match here and not match.regex as in the file.
    void draftFaults_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("match");
        QTest::addColumn<QString>("matchValue");
        QTest::addColumn<int>("reply");
        QTest::addColumn<QString>("replyValue");
        QTest::addColumn<QString>("delay");
        QTest::addColumn<QString>("field");
        QTest::newRow("no name") << " " << 0 << "x" << 0 << "" << "0" << "name";
        QTest::newRow("empty text") << "a" << 0 << "" << 0 << "" << "0" << "match";
        QTest::newRow("bad HEX") << "a" << 1 << "0g" << 0 << "" << "0" << "match";
        // It repeats at least twice and at most once, which does not compile.
        QTest::newRow("bad pattern") << "a" << 2 << "a{2,1}" << 0 << "" << "0" << "match";
        QTest::newRow("bad reply HEX") << "a" << 0 << "x" << 1 << "abc" << "0" << "reply";
        // The rig's store holds no packets, so no name can be found.
        QTest::newRow("packet not stored") << "a" << 0 << "x" << 2 << "Nobody" << "0" << "reply";
        QTest::newRow("delay letters") << "a" << 0 << "x" << 0 << "" << "soon" << "delay";
        // One millisecond more than an hour.
        QTest::newRow("delay too long") << "a" << 0 << "x" << 0 << "" << "3600001" << "delay";
    }
    void draftFaults()
    {
        QFETCH(QString, name);
        QFETCH(int, match);
        QFETCH(QString, matchValue);
        QFETCH(int, reply);
        QFETCH(QString, replyValue);
        QFETCH(QString, delay);
        QFETCH(QString, field);
        // The engine is not started: checking a draft takes only the settings and the store.
        NetworkRig rig;
        ResponderController screen;
        screen.setSettings(rig.settings.get());
        screen.setViewContext(&rig.context());
        screen.addRule();
        screen.setDraftName(name);
        screen.setDraftMatch(match);
        screen.setDraftMatchValue(matchValue);
        screen.setDraftReply(reply);
        screen.setDraftReplyValue(replyValue);
        screen.setDraftDelay(delay);
        QVERIFY(!screen.saveRule());
        QCOMPARE(screen.draftErrorField(), field);
        QVERIFY(!screen.draftError().isEmpty());
        // A refused draft stays open for correction, and neither the list nor the settings gain a
        // rule.
        QVERIFY(screen.editing());
        QCOMPARE(screen.count(), 0);
        QVERIFY(ResponderBook::storedRules(*rig.settings).isEmpty());
    }

    // The expected text gives the file, the rule counted from 0, the field and the reason. The
    // first row has its fault in the second rule, hence rule 1.
    void serveRespondErrors_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("message");
        QTest::newRow("bad pattern")
            << json("{'rules': [{'name': 'a', 'match': {'text': 'x'}, 'reply': {'ascii': 'y'}},"
                                    "{'name': 'b', 'match': {'regex': '([a-'}, 'reply': {'ascii': 'y'}}]}")
            << "rules.json: rule 1, field match.regex: The regular expression does not compile";
        QTest::newRow("packet not stored")
            << json("[{'name': 'a', 'match': {'text': 'x'}, 'reply': {'packet': 'Nobody'}}]")
            << "rules.json: rule 0, field reply.packet: No stored packet is named \"Nobody\"";
        // Empty JSON stands for no file at all. Only the file's name is expected, as the reason
        // after it may differ between systems.
        QTest::newRow("missing file") << QByteArray() << "rules.json: ";
    }
    void serveRespondErrors()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, message);
        ProgramHome home;
        if (!json.isEmpty()) {
            // The file object ends with this block, which closes it and writes out its buffer
            // before the program is run.
            QFile file(home.path(QStringLiteral("rules.json")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(json);
        }
        // Port 0 is the usual way to ask for any free port, so the run does not depend on a fixed
        // one.
        const ProgramHome::Run run = home.run({QStringLiteral("serve"), QStringLiteral("--udp-port"), QStringLiteral("0"),
                                               QStringLiteral("--tcp-port"), QStringLiteral("0"),
                                               QStringLiteral("--respond"), QStringLiteral("rules.json")});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
        // Refused before the servers start.
        QVERIFY(!run.err.contains("bound to port"));
    }
};

// Runs without a GUI application: the sockets, the timers and even the screen's controller need
// just an event loop.
QTEST_GUILESS_MAIN(TestResponders)
#include "tst_responders.moc"
