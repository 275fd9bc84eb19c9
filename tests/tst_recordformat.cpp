/*
 * Compares the plain and JSON forms in which a traffic record is printed with expected texts and
 * with two slower reference builders. Qt Test runs each method ending in _data first, and the
 * method of the same name then fetches that table's columns by name, once per row. The early tests
 * build one record in memory and check single lines, while the later ones compare whole outputs
 * byte for byte. The last group fills a store file, walks its raw rows against records read from
 * those rows, and repeats that in child processes under other time zones. The tests share no
 * fields, so each stands by itself.
 */
#include "recordformat.h"
#include "packet/delivery.h"
#include "packet/sessionmark.h"
#include "packet/packet.h"
#include "packet/tls.h"
#include "packet/trafficlines.h"
#include "store/certificatetrust.h"
#include "store/packetentity.h"
#include "store/trafficlogreader.h"
#include "support/teststore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The record as QJsonDocument writes it: the form `log --json` has always printed, which
// the direct writer must reproduce byte for byte.
static QByteArray referenceJson(const PacketEntity &record)
{
    // An absent text becomes null, while a present but empty one stays the JSON string "", so
    // readers of the output can tell the two apart.
    auto text = [](const std::optional<QString> &t) { return t ? QJsonValue(*t) : QJsonValue(QJsonValue::Null); };
    auto uuid = [](const std::optional<QUuid> &id) {
        return id ? QJsonValue(id->toString(QUuid::WithoutBraces)) : QJsonValue(QJsonValue::Null);
    };
    QJsonObject object;
    // QJsonObject keeps its keys sorted, so the order of these inserts has no effect: the line
    // starts with asciistring, delivery, direction. The direct writer has to emit its keys in that
    // sorted order to match.
    object.insert(u"id", uuid(record.id()));
    object.insert(u"name", text(record.name()));
    object.insert(u"asciistring", text(record.asciistring()));
    object.insert(u"errorstring", text(record.errorstring()));
    object.insert(u"fromip", text(record.fromip()));
    object.insert(u"fromport", record.fromport());
    object.insert(u"hexstring", text(record.hexstring()));
    object.insert(u"port", record.port());
    object.insert(u"requestpath", text(record.requestpath()));
    object.insert(u"tcporudp", text(record.tcporudp()));
    // Converted to UTC first, so the text ends in Z and does not depend on the local zone:
    // 14:05:09 and 7 ms on 12 March 2024 gives 2024-03-12T14:05:09.007Z.
    object.insert(u"timestamp", record.timestamp() ? QJsonValue(record.timestamp()->toUTC().toString(Qt::ISODateWithMs))
                                                   : QJsonValue(QJsonValue::Null));
    object.insert(u"toip", text(record.toip()));
    object.insert(u"traffic", record.traffic());
    object.insert(u"replyTo", uuid(record.replyTo()));
    object.insert(u"rttMs", record.rttMs() ? QJsonValue(*record.rttMs()) : QJsonValue(QJsonValue::Null));
    const TlsOptions options = TlsOptions::fromStoreText(record.tls());
    // Options that are all at their defaults are written as null, not as an object, so a record
    // without TLS settings and one with default settings look alike here.
    object.insert(u"tls", options.isDefault() ? QJsonValue(QJsonValue::Null) : QJsonValue(options.toJson()));
    // From here on a stored text that does not parse gives an empty optional and so null, the same
    // as a text that is absent.
    const std::optional<TlsDetails> details = TlsDetails::fromStoreText(record.tlsDetails());
    object.insert(u"tlsDetails", details ? QJsonValue(details->toJson()) : QJsonValue(QJsonValue::Null));
    const std::optional<DeliveryDetails> delivery = DeliveryDetails::fromStoreText(record.delivery());
    object.insert(u"delivery", delivery ? QJsonValue(delivery->toJson()) : QJsonValue(QJsonValue::Null));
    const std::optional<SessionMark> session = SessionMark::fromStoreText(record.session());
    object.insert(u"session", session ? QJsonValue(session->toJson()) : QJsonValue(QJsonValue::Null));
    // A traffic record's direction as log --direction reads it; a stored packet has none.
    QJsonValue direction(QJsonValue::Null);
    // The order of the tests matters: toip is looked at before the error, so a record addressed to
    // "you" counts as received even if it carries an error text. Zero and negative traffic leave
    // the direction null.
    if (record.traffic() > 0) {
        if (record.toip().value_or(QString()).compare(u"you", Qt::CaseInsensitive) == 0)
            direction = QStringLiteral("received");
        else if (!record.errorstring().value_or(QString()).isEmpty())
            direction = QStringLiteral("failed");
        else
            direction = QStringLiteral("sent");
    }
    object.insert(u"direction", direction);
    // Compact JSON escapes line breaks inside texts, so the newline added here is the one real
    // line break and each record stays on one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// The plain text as it was made from the record's Packet, the reference for the direct form.
static QString referencePlain(const PacketEntity &record, std::optional<RenderMode> mode)
{
    const Packet packet = fromEntity(record);
    // The direction and time lines are unconditional. What follows appears just when its value
    // exists, in a fixed order: reply, id, error, delivery, session, TLS, payload.
    QString text = directionLine(packet) + u'\n' + timeLine(packet.timestamp) + u'\n';
    // The line depends on rttMs alone; replyTo is not consulted, and an absent round trip gives an
    // empty text and no line.
    if (const QString reply = replyLine(record.rttMs()); !reply.isEmpty())
        text += reply + u'\n';
    if (const auto id = record.id())
        text += QStringLiteral("id ") + id->toString(QUuid::WithoutBraces) + u'\n';
    if (!packet.errorstring.isEmpty())
        text += packet.errorstring + u'\n';
    if (const std::optional<DeliveryDetails> delivery = DeliveryDetails::fromStoreText(record.delivery()))
        text += delivery->line() + u'\n';
    if (const std::optional<SessionMark> session = SessionMark::fromStoreText(record.session()))
        text += session->line() + u'\n';
    for (const QString &line : recordTlsLines(record))
        text += line + u'\n';
    // A mode adds the payload line even when the payload text is empty; it is the missing mode,
    // not a missing payload, that leaves the line out.
    if (mode)
        text += payloadText(packet, *mode) + u'\n';
    return text;
}


// The command line's record output: the traffic row's lines and the JSON form.
class TestRecordFormat : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // "From" goes with fromip and fromport, "To" with toip and port, and the two ports differ so
    // that a mix-up shows. The younger.example row makes sure the whole of toip is compared with
    // "you", not its beginning. An IPv6 address is printed without brackets.
    void directionLine_data()
    {
        QTest::addColumn<QString>("toip");
        QTest::addColumn<QString>("expected");
        QTest::newRow("received") << "You" << "From 192.168.1.20:5006";
        QTest::newRow("received, other case") << "yOU" << "From 192.168.1.20:5006";
        QTest::newRow("host name containing you") << "younger.example" << "To younger.example:5005";
        QTest::newRow("sent") << "10.0.0.1" << "To 10.0.0.1:5005";
        QTest::newRow("sent to IPv6") << "::1" << "To ::1:5005";
    }
    void directionLine()
    {
        QFETCH(QString, toip);
        QFETCH(QString, expected);
        Packet packet;
        packet.toip = toip;
        packet.fromip = QStringLiteral("192.168.1.20");
        packet.fromport = 5006;
        packet.port = 5005;
        // The leading :: reaches the free function; without it the name would mean this test
        // method, which hides it.
        QCOMPARE(::directionLine(packet), expected);
    }

    // The year and day are written out and the milliseconds end the line, padded to three
    // digits.
    void timeLineHasTheDateAndMilliseconds()
    {
        // TZ is UTC under CTest, so local time is the UTC time here.
        const QDateTime stamp(QDate(2024, 3, 12), QTime(14, 5, 9, 123), Qt::UTC);
        QCOMPARE(timeLine(stamp), QStringLiteral("2024-03-12 14:05:09.123"));
        // 123 ms less 120 leaves 3, which has to print as .003 and not as .3.
        QCOMPARE(timeLine(stamp.addMSecs(-120)), QStringLiteral("2024-03-12 14:05:09.003"));
        // The last millisecond of a year: any rounding up would carry through seconds, hours and
        // day into 2027.
        QCOMPARE(timeLine(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999), Qt::UTC)),
                 QStringLiteral("2026-12-31 23:59:59.999"));
    }

    // An invalid QVariant stands for "no mode", which the test compares with whether the word
    // parsed. The packet holds the two bytes ff 0a: ascii gives their escaped text, hex the
    // digits, and raw the decoded text, where ff is not valid UTF-8 and becomes U+FFFD while 0a
    // becomes a real line break.
    void payloadByRenderMode_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("ascii") << "ascii" << QVariant(QStringLiteral("\\ff\\n"));
        QTest::newRow("hex") << "hex" << QVariant(QStringLiteral("ff 0a"));
        QTest::newRow("raw") << "raw" << QVariant(QStringLiteral("\ufffd\n"));
        QTest::newRow("other text shows nothing") << "ASCII" << QVariant();
    }
    void payloadByRenderMode()
    {
        QFETCH(QString, mode);
        QFETCH(QVariant, expected);
        Packet packet;
        packet.asciistring = QStringLiteral("\\ff\\n");
        packet.hexstring = QStringLiteral("ff 0a");
        const std::optional<RenderMode> renderMode = renderModeFromRawValue(mode);
        QCOMPARE(renderMode.has_value(), expected.isValid());
        if (renderMode)
            QCOMPARE(payloadText(packet, *renderMode), expected.toString());
    }

    // The settings and --mode hold these words; each reads back as its mode, and the
    // button's steps visit every mode once before coming back.
    void renderModeRawValues_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("mode"); // -1 for none
        QTest::addColumn<int>("next");
        QTest::newRow("ascii") << "ascii" << int(RenderMode::Ascii) << int(RenderMode::Hex);
        QTest::newRow("hex") << "hex" << int(RenderMode::Hex) << int(RenderMode::Raw);
        QTest::newRow("raw") << "raw" << int(RenderMode::Raw) << int(RenderMode::Ascii);
        // This row and the two after it must not parse: the word has to match in case and without
        // spaces around it. Their value for next is not compared, since the test returns once it
        // has seen that there is no mode.
        QTest::newRow("case counts") << "Hex" << -1 << -1;
        QTest::newRow("empty") << "" << -1 << -1;
        QTest::newRow("padded") << " raw" << -1 << -1;
    }
    void renderModeRawValues()
    {
        QFETCH(QString, text);
        QFETCH(int, mode);
        QFETCH(int, next);
        const std::optional<RenderMode> parsed = renderModeFromRawValue(text);
        QCOMPARE(parsed.has_value(), mode >= 0);
        if (!parsed)
            return;
        QCOMPARE(int(*parsed), mode);
        // Writing the mode back must give the very word that was read, or a saved setting could
        // not be read again.
        QCOMPARE(rawValue(*parsed), text);
        QCOMPARE(int(nextRenderMode(*parsed)), next);
    }

    // The round trip shows with one decimal and a point, whatever the user's locale; the
    // plain log prints it under the time line, and JSON gives the link as it is stored.
    void replyLine_data()
    {
        QTest::addColumn<double>("rttMs");
        QTest::addColumn<QString>("expected");
        QTest::newRow("rounded down") << 12.34 << "Reply after 12.3 ms";
        QTest::newRow("rounded up") << 12.36 << "Reply after 12.4 ms";
        QTest::newRow("whole") << 7.0 << "Reply after 7.0 ms";
        // 0.04 rounds to 0.0, yet the line stays: a round trip that is present counts as a reply
        // however short it is.
        QTest::newRow("under a tenth") << 0.04 << "Reply after 0.0 ms";
        // 4321.06 rounds to 4321.1, which German formatting with grouping would write as 4.321,1.
        QTest::newRow("seconds, no group separator") << 4321.06 << "Reply after 4321.1 ms";
    }
    void replyLine()
    {
        QFETCH(double, rttMs);
        QFETCH(QString, expected);
        const QLocale previous;
        // German uses a comma for decimals and a point for groups, so a formatter that follows the
        // default locale gives a different text and fails.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // A failing QCOMPARE leaves the method by return, so the guard restores the locale on that
        // way out too; otherwise the tests after this one would run under the German default.
        const auto restore = qScopeGuard([&] { QLocale::setDefault(previous); });

        QCOMPARE(::replyLine(rttMs), expected);
        const QUuid sentId = QUuid::createUuid();
        PacketEntity record;
        record.setName(QStringLiteral("r"));
        record.setToip(QStringLiteral("You"));
        record.setFromip(QStringLiteral("127.0.0.1"));
        record.setFromport(9);
        record.setTimestamp(QDateTime(QDate(2024, 3, 12), QTime(14, 5, 9, 123), Qt::UTC));
        record.setAsciistring(QStringLiteral("ok"));
        record.setReplyTo(sentId);
        record.setRttMs(rttMs);
        QCOMPARE(formatTrafficPlain(record, RenderMode::Ascii),
                 "From 127.0.0.1:9\n2024-03-12 14:05:09.123\n" + expected + "\nok\n");
        const QJsonObject object = QJsonDocument::fromJson(formatRecordJson(record)).object();
        QCOMPARE(object.value(u"replyTo").toString(), sentId.toString(QUuid::WithoutBraces));
        QVERIFY(object.value(u"rttMs").isDouble());
        // JSON carries the unrounded number: 12.34 where the plain line says 12.3.
        QCOMPARE(object.value(u"rttMs").toDouble(), rttMs);

        // A record that answers nothing has no reply line at all.
        record.setReplyTo(std::nullopt);
        record.setRttMs(std::nullopt);
        QVERIFY(::replyLine(std::nullopt).isEmpty());
        QCOMPARE(formatTrafficPlain(record, RenderMode::Ascii), QStringLiteral("From 127.0.0.1:9\n2024-03-12 14:05:09.123\nok\n"));
        // Without a mode (the settings name none) the payload line is left out.
        QCOMPARE(formatTrafficPlain(record, std::nullopt), QStringLiteral("From 127.0.0.1:9\n2024-03-12 14:05:09.123\n"));
    }

    // A broadcast or multicast record says so after its direction and time, in both forms.
    void deliveryLineAndJson()
    {
        PacketEntity record;
        record.setName(QStringLiteral("r"));
        record.setToip(QStringLiteral("You"));
        record.setFromip(QStringLiteral("192.168.1.20"));
        record.setFromport(5353);
        record.setTimestamp(QDateTime(QDate(2026, 12, 19), QTime(11, 0), Qt::UTC));
        record.setAsciistring(QStringLiteral("hello"));
        record.setDelivery(DeliveryDetails{DeliveryDetails::Kind::Multicast, QStringLiteral("239.255.0.1"), std::nullopt}
                               .toStoreText());
        QCOMPARE(formatTrafficPlain(record, RenderMode::Ascii),
                 QStringLiteral("From 192.168.1.20:5353\n2026-12-19 11:00:00.000\nMulticast to group 239.255.0.1\nhello\n"));
        // The whole object is compared, so the value passed as nullopt must not leave a key of its
        // own behind.
        QCOMPARE(QJsonDocument::fromJson(formatRecordJson(record)).object().value(u"delivery").toObject(),
                 (QJsonObject{{"kind", "multicast"}, {"group", "239.255.0.1"}}));

        // The same record now gets a broadcast with an empty group. The object compared below
        // shows that an empty group leaves its key out and is not written as "".
        record.setDelivery(DeliveryDetails{DeliveryDetails::Kind::Broadcast, QString(), std::nullopt}.toStoreText());
        // Without a mode there is no payload line, so the delivery line is the last one and can be
        // matched at the end.
        QVERIFY(formatTrafficPlain(record, std::nullopt).endsWith(u"\nBroadcast\n"));
        QCOMPARE(QJsonDocument::fromJson(formatRecordJson(record)).object().value(u"delivery").toObject(),
                 (QJsonObject{{"kind", "broadcast"}}));
    }

    // A record of a session names it (the id's first 8 characters) and what it marks there,
    // in the line and in the JSON object; an unreadable session text reads as none.
    void sessionLineAndJson_data()
    {
        QTest::addColumn<int>("event");
        QTest::addColumn<int>("by");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QJsonObject>("json");
        const QString id = QStringLiteral("5f0c2a9e-0d3b-4c1e-9a57-3f6e2b8d1c40");
        // json is taken by value because the shared id is added to each row's own copy before the
        // row is stored. The enums travel as ints and are cast back in the test.
        auto row = [&](const char *name, SessionMark::Event event, SessionMark::Closer by, const char *line,
                       QJsonObject json) {
            json.insert(u"id", id);
            QTest::newRow(name) << int(event) << int(by) << QString::fromUtf8(line) << json;
        };
        using E = SessionMark::Event;
        using C = SessionMark::Closer;
        // The closer has a meaning for Closed alone: this row and the next two pass You, and
        // neither their line nor their JSON mentions it.
        row("traffic", E::Traffic, C::You, "Session 5f0c2a9e", {{"event", "traffic"}});
        row("opened", E::Opened, C::You, "Session 5f0c2a9e opened", {{"event", "opened"}});
        row("failed", E::Failed, C::You, "Session 5f0c2a9e failed", {{"event", "failed"}});
        row("closed by you", E::Closed, C::You, "Session 5f0c2a9e closed by you", {{"event", "closed"}, {"by", "you"}});
        row("closed by the peer", E::Closed, C::Peer, "Session 5f0c2a9e closed by the peer",
            {{"event", "closed"}, {"by", "peer"}});
        row("closed when idle", E::Closed, C::Idle, "Session 5f0c2a9e closed after 0.25 s idle",
            {{"event", "closed"}, {"by", "idle"}, {"idleSeconds", 0.25}});
    }
    void sessionLineAndJson()
    {
        QFETCH(int, event);
        QFETCH(int, by);
        QFETCH(QString, line);
        QFETCH(QJsonObject, json);
        // An idle close carries its seconds, 0.25 here, and the other marks 0. The rows expect
        // idleSeconds for the idle close and nowhere else.
        const SessionMark mark{QStringLiteral("5f0c2a9e-0d3b-4c1e-9a57-3f6e2b8d1c40"), SessionMark::Event(event),
                               SessionMark::Closer(by), SessionMark::Closer(by) == SessionMark::Closer::Idle ? 0.25 : 0};
        // The round trip through the stored text is checked first, because the rest of the test
        // reads the mark from that text.
        QCOMPARE(SessionMark::fromStoreText(mark.toStoreText()), std::optional<SessionMark>(mark));
        PacketEntity record;
        record.setName(QStringLiteral("r"));
        record.setToip(QStringLiteral("You"));
        record.setFromip(QStringLiteral("192.168.1.20"));
        record.setFromport(7000);
        record.setTimestamp(QDateTime(QDate(2026, 12, 19), QTime(11, 0), Qt::UTC));
        record.setSession(mark.toStoreText());
        QCOMPARE(formatTrafficPlain(record, std::nullopt),
                 QStringLiteral("From 192.168.1.20:7000\n2026-12-19 11:00:00.000\n") + line + u'\n');
        QCOMPARE(QJsonDocument::fromJson(formatRecordJson(record)).object().value(u"session").toObject(), json);

        // Four ways to be unreadable: no JSON at all, no id, an unknown event, and a close by an
        // unknown closer. One bad part discards the whole mark, even where the id could be read.
        for (const char *unreadable : {"not json", "{\"event\":\"opened\"}", "{\"id\":\"x\",\"event\":\"paused\"}",
                                       "{\"id\":\"x\",\"event\":\"closed\",\"by\":\"nobody\"}"}) {
            record.setSession(QString::fromUtf8(unreadable));
            QVERIFY2(!formatTrafficPlain(record, std::nullopt).contains(u"Session"), unreadable);
            // A missing key would read as undefined, for which isNull() is false, so this also
            // demands that the session key is still written.
            QVERIFY2(QJsonDocument::fromJson(formatRecordJson(record)).object().value(u"session").isNull(), unreadable);
        }
    }

    // Every kind of value a record holds, written by the direct writer exactly as
    // QJsonDocument writes it: text needing escapes, text beyond ASCII, extreme numbers and
    // the nested objects.
    void jsonLineMatchesQJsonDocument_data()
    {
        QTest::addColumn<int>("kind");
        // A name's position here is the number the switch below tests: 0 is the bare record, 1 the
        // shared values alone, and 2 to 8 each change something more. Add new kinds at the end, or
        // the case numbers no longer fit.
        const char *kinds[] = {"all absent", "plain sent record", "control characters and escapes",
                               "unicode, emoji and a lone surrogate", "extreme numbers", "rtt values",
                               "tls, tlsDetails, delivery and session", "empty texts", "timestamp before 1970"};
        for (int i = 0; i < int(std::size(kinds)); ++i)
            QTest::newRow(kinds[i]) << i;
    }
    void jsonLineMatchesQJsonDocument()
    {
        QFETCH(int, kind);
        // The round trips a reply can carry; the other kinds write one record.
        QList<double> rtts{0.0};
        // Values at the edges of number formatting: negative zero, small and large exponents, and
        // whole numbers past what a double or a qint64 holds exactly. 9007199254740993 is 2^53 + 1
        // and is rounded to 9007199254740992; 9.2233720368547758e18 is 2^63, one above the largest
        // qint64. JSON has no infinity or NaN, and QJsonDocument writes null for them.
        if (kind == 5)
            rtts = {0.0, -0.0, 0.5, 12.345678901234567, 1e-7, 3.0, 1e15, 9007199254740993.0, 1e20, -2.5e300,
                    9.2233720368547758e18, std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::quiet_NaN()};
        for (const double rtt : rtts) {
        PacketEntity base;
        if (kind > 0) {
            base.setId(QUuid::fromString(u"1b4e28ba-2fa1-11d2-883f-0016d3cca427"));
            base.setName(QStringLiteral("probe"));
            base.setToip(QStringLiteral("10.0.0.1"));
            base.setFromip(QStringLiteral("You"));
            base.setFromport(40000);
            base.setPort(5005);
            base.setTcporudp(QStringLiteral("udp"));
            base.setAsciistring(QStringLiteral("hello"));
            base.setHexstring(QStringLiteral("68 65 6c 6c 6f"));
            // Seven milliseconds, so both forms have to pad to 007.
            base.setTimestamp(QDateTime(QDate(2024, 3, 12), QTime(14, 5, 9, 7), Qt::UTC));
            base.setTraffic(1);
        }
        switch (kind) {
        case 2: {
            QString control;
            // Starts at the null character: QString stores its length, so a writer that stops at a
            // zero would lose the rest of the text. JSON requires an escape for each of these 32
            // characters.
            for (char16_t c = 0; c < 0x20; ++c)
                control += QChar(c);
            // The quotes and the backslashes need escapes too, while the slash and 0x7f need none;
            // a writer that escapes too much fails as well.
            base.setAsciistring(control + QStringLiteral("\"quoted\" back\\slash /slash \x7f end"));
            base.setErrorstring(QStringLiteral("line one\nline two\ttab\r"));
            base.setRequestpath(QStringLiteral("/a?b=\"c\"&d=\\e"));
            break;
        }
        case 3: {
            // Covers each length of UTF-8: one byte for the plain letters, two for U+00E9, three
            // for the Chinese characters and U+0800, the first code point that needs three, and
            // four for U+1F600, which QString holds as two surrogates.
            base.setAsciistring(QStringLiteral("caf\u00e9 \u4e2d\u6587 \u0800 \U0001F600 end"));
            QString lone = QStringLiteral("x");
            // A high surrogate followed by a letter, then a low one with nothing before it to pair
            // with. Neither is valid text, and the reference decides what has to be written.
            lone += QChar(0xd800);
            lone += QStringLiteral("y");
            lone += QChar(0xdc00);
            base.setErrorstring(lone);
            // A text that ends in a high surrogate: a writer looking for the second half must
            // check the length before it reads on.
            base.setName(QString(QChar(0xdbff)));
            break;
        }
        case 4:
            // The ports go to 2147483647 and -2147483648, so the sign and all ten digits are
            // needed. The negative traffic of -32768 is not above zero, so the direction becomes
            // null.
            base.setFromport(std::numeric_limits<qint32>::max());
            base.setPort(std::numeric_limits<qint32>::min());
            base.setTraffic(std::numeric_limits<qint16>::min());
            break;
        case 5:
            base.setReplyTo(QUuid::fromString(u"6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
            base.setRttMs(rtt);
            break;
        case 6: {
            TlsOptions options;
            // Texts inside the nested objects need the same care as those outside: a quote here, a
            // letter beyond ASCII in the server name and a line break in the certificate's
            // subject.
            options.caFile = QStringLiteral("/etc/ca \"one\".pem");
            options.serverName = QStringLiteral("d\u00e9vice.example");
            options.insecure = true;
            base.setTls(options.toStoreText());
            TlsDetails details;
            details.protocol = QStringLiteral("TLS 1.3");
            details.subject = QStringLiteral("CN=device, O=Maker\n");
            details.fingerprint = QStringLiteral("AB:CD");
            details.verified = true;
            base.setTlsDetails(details.toStoreText());
            base.setDelivery(DeliveryDetails{DeliveryDetails::Kind::Multicast, QStringLiteral("239.255.0.1"),
                                             std::nullopt}.toStoreText());
            base.setSession(SessionMark{QStringLiteral("5f0c2a9e-0d3b-4c1e-9a57-3f6e2b8d1c40"),
                                        SessionMark::Event::Closed, SessionMark::Closer::Idle, 2.5}
                                .toStoreText());
            break;
        }
        case 7:
            // Empty texts, not absent ones. An empty toip is not "you" and an empty error is no
            // failure, so with traffic 1 the direction is still sent.
            for (auto setter : {&PacketEntity::setName, &PacketEntity::setAsciistring, &PacketEntity::setErrorstring,
                                &PacketEntity::setRequestpath, &PacketEntity::setToip})
                (base.*setter)(QString());
            break;
        case 8:
            // Counted in milliseconds since 1970 this time is negative. Division that truncates
            // towards zero would give a negative remainder and the wrong second, where the text
            // must end in 40.999.
            base.setTimestamp(QDateTime(QDate(1969, 7, 20), QTime(20, 17, 40, 999), Qt::UTC));
            break;
        }
        const QByteArray expected = referenceJson(base);
        QCOMPARE(formatRecordJson(base), expected);
        // The appending form must leave what the buffer already holds and add exactly the same
        // bytes after it.
        QByteArray appended = "before\n";
        appendRecordJson(appended, base);
        QCOMPARE(appended, "before\n" + expected);
        // The plain form over the same records (a nameless record is stamped now: left out).
        if (kind > 0) {
            // The first mode is the empty optional, so the form without a payload line is compared
            // as well.
            for (const std::optional<RenderMode> mode :
                 {std::optional<RenderMode>(), std::optional(RenderMode::Ascii), std::optional(RenderMode::Hex),
                  std::optional(RenderMode::Raw)})
                QCOMPARE(formatTrafficPlain(base, mode), referencePlain(base, mode));
        }
        }
    }

    void jsonDirection_data()
    {
        QTest::addColumn<int>("traffic");
        QTest::addColumn<QString>("toip");
        QTest::addColumn<QString>("errorstring");
        QTest::addColumn<QJsonValue>("direction");
        QTest::newRow("sent") << 1 << "10.0.0.1" << "" << QJsonValue("sent");
        QTest::newRow("received") << 1 << "You" << "" << QJsonValue("received");
        QTest::newRow("received, any case") << 1 << "you" << "" << QJsonValue("received");
        // Both rows repeat the values of the sent row but for one: here the error text turns sent
        // into failed, and below traffic 0 turns it into null.
        QTest::newRow("failed send") << 1 << "10.0.0.1" << "Failed to connect" << QJsonValue("failed");
        QTest::newRow("stored packet") << 0 << "10.0.0.1" << "" << QJsonValue(QJsonValue::Null);
    }

    // The direction is a field of its own; fromip and toip stay as stored.
    void jsonDirection()
    {
        QFETCH(int, traffic);
        QFETCH(QString, toip);
        QFETCH(QString, errorstring);
        QFETCH(QJsonValue, direction);
        PacketEntity record;
        record.setName(QStringLiteral("r"));
        record.setTraffic(traffic);
        record.setToip(toip);
        record.setFromip(QStringLiteral("You"));
        record.setErrorstring(errorstring);
        const QJsonObject object = QJsonDocument::fromJson(formatRecordJson(record)).object();
        QCOMPARE(object.value(u"direction"), direction);
        QCOMPARE(object.value(u"toip").toString(), toip);
        QCOMPARE(object.value(u"fromip").toString(), QStringLiteral("You"));
    }

    // The whole log is printed from the rows as they lie in the file: the lines must be the
    // ones the records themselves give, byte for byte, in every form, and in the log's order.
    void rowFormsMatchRecordForms()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("log.sqlite"));
        QList<qint64> logOrder;
        {
            // Just the list of keys leaves this block: the store handle goes out of scope before
            // walkTrafficRows is given the path.
            auto store = openStore(path);
            QVERIFY(store);
            QFile fixture(QStringLiteral(WIRELARK_TEST_FIXTURES "/every-kind-of-record.sql"));
            QVERIFY(fixture.open(QIODevice::ReadOnly));
            char *error = nullptr;
            // sqlite3_exec runs all statements of the script in one call; when one fails it stops
            // and sets error to the message shown here.
            QVERIFY2(sqlite3_exec(store->container().viewContext().database(), fixture.readAll().constData(), nullptr,
                                  nullptr, &error)
                         == SQLITE_OK,
                     error);
            // Reads page by page, each one starting after the sort key of the last record before
            // it; no key means the start. 29 records come as 7, 7, 7, 7 and 1, and the short page
            // ends the loop. Were the last page full, an empty one would follow and end it before
            // last() is called. The 7 in the call and the 7 in the test must stay equal.
            std::optional<PacketEntity::SortKey> after;
            for (;;) {
                const QList<PacketEntityRef> page =
                    store->container().viewContext().readPage(PacketQuery::Traffic, after, 7);
                for (const PacketEntityRef &record : page)
                    logOrder << record->storeKey();
                if (page.size() < 7)
                    break;
                after = page.last()->storedSortKey();
            }
        }
        QCOMPARE(logOrder.size(), 29); // every record but the stored packet

        QList<qint64> walked;
        const std::optional<StoreError> failure = walkTrafficRows(path, [&](const TrafficRow &row) {
            // The record is filled from the very row being written, so a difference below comes
            // from the writers and not from the data.
            PacketEntity record;
            row.read(record);
            walked << row.storeKey();
            const QByteArray what = record.name().value_or(QStringLiteral("(nameless)")).toUtf8();
            QByteArray json;
            appendRecordJson(json, row);
            QByteArray expected;
            appendRecordJson(expected, record);
            // QCOMPARE cannot be used in this lambda, because it leaves by a return without a
            // value and the lambda must give a bool. Differences are printed as warnings and
            // gathered in same.
            if (json != expected)
                qWarning().noquote() << what << "\n" << json << "\n" << expected;
            // Three outputs have to agree: the one written from the row, the one written from the
            // record, and the one from QJsonDocument.
            bool same = json == expected && expected == referenceJson(record);
            for (const std::optional<RenderMode> mode :
                 {std::optional<RenderMode>(), std::optional(RenderMode::Ascii), std::optional(RenderMode::Hex),
                  std::optional(RenderMode::Raw)}) {
                QByteArray plain = "before\n";
                appendTrafficPlain(plain, row, mode);
                QByteArray reference = "before\n" + formatTrafficPlain(record, mode).toUtf8();
                // An untimed or nameless record reads as stamped now: not the same instant twice.
                if (!record.timestamp() || !record.name()) {
                    QList<QByteArray> lines = plain.split('\n'), referenceLines = reference.split('\n');
                    lines.removeAt(2);
                    referenceLines.removeAt(2);
                    plain = lines.join('\n');
                    reference = referenceLines.join('\n');
                }
                if (plain != reference)
                    qWarning().noquote() << what << "\n" << plain << "\n" << reference;
                // A mismatch is remembered but does not end the loop, so each mode that differs is
                // printed.
                same = same && plain == reference;
            }
            if (!same)
                qWarning().noquote() << "differs:" << what;
            return same;
        });
        QVERIFY(!failure);
        // Checks the order, and also that the walk was complete: had it ended early, walked would
        // be shorter than logOrder.
        QCOMPARE(walked, logOrder);
    }

    // The same under the time zones of the world's odd rules (a half-hour daylight saving, a
    // half-hour offset), each in a process of its own: the zone's rules are read once.
    void rowFormsMatchInEveryTimeZone_data()
    {
        QTest::addColumn<QString>("zone");
        for (const char *zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"})
            QTest::newRow(zone) << QString::fromLatin1(zone);
    }
    void rowFormsMatchInEveryTimeZone()
    {
        QFETCH(QString, zone);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Replaces TZ in a copy of this process's environment, so the child keeps all other
        // settings and this process keeps its own zone.
        environment.insert(QStringLiteral("TZ"), zone);
        process.setProcessEnvironment(environment);
        // The warnings about differing rows and the test results arrive in one output, which is
        // shown if the child fails.
        process.setProcessChannelMode(QProcess::MergedChannels);
        // Starts this same program with the name of a single test function, so the child does not
        // reach this test and start children of its own.
        process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("rowFormsMatchRecordForms")});
        QVERIFY(process.waitForFinished(60000));
        const QByteArray output = process.readAll();
        // A child that crashed has no meaningful exit code, so the exit status is checked as well.
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output.constData());
        // An exit code of 0 does not show that the test ran, as a skipped one gives 0 too, so the
        // PASS line is looked for. The class and method names in it must follow any renaming.
        QVERIFY2(output.contains("PASS   : TestRecordFormat::rowFormsMatchRecordForms()"), output.constData());
    }

    void absentAttributesAreJsonNull()
    {
        const PacketEntity record;
        const QByteArray line = formatRecordJson(record);
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1);
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        // 17 keys that can be null and 3 numbers, all listed below. A new key changes this count
        // and needs its place in referenceJson too.
        QCOMPARE(object.size(), 20);
        for (const char *key : {"id", "name", "asciistring", "errorstring", "fromip", "hexstring", "requestpath",
                                "tcporudp", "timestamp", "toip", "replyTo", "rttMs", "tls", "tlsDetails",
                                "delivery", "direction", "session"})
            QVERIFY2(object.value(QString::fromLatin1(key)).isNull(), key);
        // The numbers have no absent state: a record in which they were not set gives 0, not null.
        for (const char *key : {"port", "fromport", "traffic"}) {
            QVERIFY2(object.value(QString::fromLatin1(key)).isDouble(), key);
            QCOMPARE(object.value(QString::fromLatin1(key)).toInt(), 0);
        }
    }
};

// Creates a QCoreApplication without a GUI, so no display is needed; the time zone test relies on
// it for applicationFilePath().
QTEST_GUILESS_MAIN(TestRecordFormat)
#include "tst_recordformat.moc"
