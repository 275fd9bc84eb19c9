/*
 * Pins down how a Packet behaves as a value and how loose text becomes a method, an icon name, a
 * sending plan or a port number, then checks that the named icons load as SVG. Most tests are
 * table driven: Qt Test runs the `_data` slot to fill the rows, then calls the slot of the same
 * base name once per row, where QFETCH reads the columns by name and type. Each test builds its
 * own values, so the tests share no state.
 */
#include "packet/packet.h"

#include <QFile>
#include <QSet>
#include <QSvgRenderer>
#include <QTest>

#include <functional>
#include <limits>
#include <optional>

class TestPacket : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void equalityAndHashCoverEveryField_data();
    void equalityAndHashCoverEveryField();
    void packetMethod_data();
    void packetMethod();
    void trafficImage_data();
    void trafficImage();
    void methodWordsRuleSending_data();
    void methodWordsRuleSending();
    void portNumbers_data();
    void portNumbers();
    void sendablePort_data();
    void sendablePort();
    void methodRawValues();
    void methodFromRawValue_data();
    void methodFromRawValue();
    void iconsAreValidSvg_data();
    void iconsAreValidSvg();
};

void TestPacket::defaults()
{
    // The default timestamp is the moment of construction, so it can't be compared with a fixed
    // value; two clock readings around the constructor bound it instead.
    const QDateTime before = QDateTime::currentDateTime();
    const Packet p;
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY(!p.id.isNull());
    QVERIFY(p.name.isEmpty());
    QVERIFY(p.asciistring.isEmpty());
    QVERIFY(p.errorstring.isEmpty());
    QVERIFY(p.fromip.isEmpty());
    QVERIFY(p.hexstring.isEmpty());
    QCOMPARE(p.port, 0);
    QCOMPARE(p.fromport, 0);
    QVERIFY(p.requestpath.isEmpty());
    QVERIFY(p.tcporudp.isEmpty());
    QVERIFY(p.toip.isEmpty());
    QVERIFY(p.timestamp >= before && p.timestamp <= after);
    QCOMPARE(p.isFavorite, false);
    QCOMPARE(p.traffic, qint16(0));
    QVERIFY(p.imageName.isEmpty());
    // Missing method text counts as TCP for packetMethod(), yet the icon name gets no suffix:
    // plain "tx", not "tx_tcp". The "tx" follows from the empty toip, which is not "you".
    QCOMPARE(p.packetMethod(), PacketMethod::TCP);
    QCOMPARE(p.trafficImage(), QStringLiteral("tx"));

    // Every fresh value gets its own identity, so two defaults are unequal.
    const Packet q;
    QVERIFY(p.id != q.id);
    QVERIFY(!(p == q));
}

using Mutation = std::function<void(Packet &)>;
Q_DECLARE_METATYPE(Mutation)

void TestPacket::equalityAndHashCoverEveryField_data()
{
    // Each row changes a single field to something other than its default, so a failing row names
    // the field that equality or the hash passes over. The table can't discover fields by itself:
    // a field added to Packet needs a row here.
    QTest::addColumn<Mutation>("mutate");
    QTest::newRow("id") << Mutation([](Packet &p) { p.id = QUuid::createUuid(); });
    QTest::newRow("name") << Mutation([](Packet &p) { p.name = "n"; });
    QTest::newRow("asciistring") << Mutation([](Packet &p) { p.asciistring = "a"; });
    QTest::newRow("errorstring") << Mutation([](Packet &p) { p.errorstring = "e"; });
    QTest::newRow("fromip") << Mutation([](Packet &p) { p.fromip = "1.2.3.4"; });
    QTest::newRow("hexstring") << Mutation([](Packet &p) { p.hexstring = "41"; });
    QTest::newRow("port") << Mutation([](Packet &p) { p.port = 5005; });
    QTest::newRow("fromport") << Mutation([](Packet &p) { p.fromport = 5006; });
    QTest::newRow("requestpath") << Mutation([](Packet &p) { p.requestpath = "/x"; });
    QTest::newRow("tcporudp") << Mutation([](Packet &p) { p.tcporudp = "UDP"; });
    QTest::newRow("toip") << Mutation([](Packet &p) { p.toip = "You"; });
    QTest::newRow("timestamp") << Mutation([](Packet &p) { p.timestamp = p.timestamp.addSecs(1); });
    QTest::newRow("isFavorite") << Mutation([](Packet &p) { p.isFavorite = true; });
    QTest::newRow("traffic") << Mutation([](Packet &p) { p.traffic = 1; });
    QTest::newRow("imageName") << Mutation([](Packet &p) { p.imageName = "rx"; });
}

void TestPacket::equalityAndHashCoverEveryField()
{
    QFETCH(Mutation, mutate);
    Packet original;
    original.timestamp = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
    const Packet copy = original;
    QVERIFY(copy == original);
    // All hashes here use seed 7, because qHash results can be compared only under the same seed.
    // The id is random, so no fixed hash value could be expected.
    const size_t originalHash = qHash(original, 7);
    QCOMPARE(qHash(copy, 7), originalHash);

    Packet changed = original;
    mutate(changed);
    QVERIFY(!(changed == original));
    // Unequal values may share a hash by contract, so this asks for more than a hash table needs.
    // It is what reveals a field that operator== compares but qHash leaves out.
    QVERIFY(qHash(changed, 7) != originalHash);

    // A copy is a value of its own: changing it leaves the original's value alone.
    QCOMPARE(qHash(original, 7), originalHash);
}

void TestPacket::packetMethod_data()
{
    // The words are searched for anywhere in the text, and ssl outranks udp: "udp+ssl" gives SSL,
    // "tcp/udp" gives UDP. TCP is the fallback, so empty text and "http" land there too.
    QTest::addColumn<QString>("tcporudp");
    QTest::addColumn<PacketMethod>("method");
    QTest::newRow("udp") << "udp" << PacketMethod::UDP;
    QTest::newRow("UDP") << "UDP" << PacketMethod::UDP;
    QTest::newRow("Udp") << "Udp" << PacketMethod::UDP;
    QTest::newRow("SSL") << "SSL" << PacketMethod::SSL;
    QTest::newRow("TCP") << "TCP" << PacketMethod::TCP;
    QTest::newRow("empty") << "" << PacketMethod::TCP;
    QTest::newRow("other text") << "http" << PacketMethod::TCP;
    QTest::newRow("ssl beats udp") << "udp+ssl" << PacketMethod::SSL;
    QTest::newRow("udp beats tcp") << "tcp/udp" << PacketMethod::UDP;
    QTest::newRow("surrounded") << "[sSl]" << PacketMethod::SSL;
    // Only ASCII letters fold, as in the store's SQL: a long s is no "s".
    QTest::newRow("long s is no s") << "\u017F\u017Fl" << PacketMethod::TCP;
    QTest::newRow("long s beside udp") << "\u017Fsl/udp" << PacketMethod::UDP;
}

void TestPacket::packetMethod()
{
    QFETCH(QString, tcporudp);
    QFETCH(PacketMethod, method);
    Packet p;
    p.tcporudp = tcporudp;
    QCOMPARE(p.packetMethod(), method);
}

void TestPacket::trafficImage_data()
{
    // The name is "rx" when toip is "you" in any letter case, otherwise "tx", followed by a suffix
    // for the first method word found. The order of search differs from packetMethod(): "ssl/udp"
    // gives "tx_udp" here, while "udp+ssl" counts as SSL there.
    QTest::addColumn<QString>("toip");
    QTest::addColumn<QString>("tcporudp");
    QTest::addColumn<QString>("image");
    QTest::newRow("received UDP") << "You" << "UDP" << "rx_udp";
    QTest::newRow("sent SSL") << "192.168.1.20" << "SSL" << "tx_ssl";
    QTest::newRow("received, no method") << "you" << "" << "rx";
    QTest::newRow("received TCP") << "YOU" << "tcp" << "rx_tcp";
    QTest::newRow("received SSL") << "You" << "SSL" << "rx_ssl";
    QTest::newRow("sent TCP") << "::1" << "TCP" << "tx_tcp";
    QTest::newRow("sent UDP") << "127.0.0.1" << "Udp" << "tx_udp";
    QTest::newRow("sent, other method") << "127.0.0.1" << "http" << "tx";
    QTest::newRow("tcp tested before ssl") << "You" << "ssl over tcp" << "rx_tcp";
    QTest::newRow("udp tested before ssl") << "x" << "ssl/udp" << "tx_udp";
    // The whole of toip has to be "you"; a prefix test would show this sent packet as received.
    QTest::newRow("you as part of a name is a destination") << "Yourdevice.local" << "UDP" << "tx_udp";
}

void TestPacket::trafficImage()
{
    QFETCH(QString, toip);
    QFETCH(QString, tcporudp);
    QFETCH(QString, image);
    Packet p;
    p.toip = toip;
    p.tcporudp = tcporudp;
    QCOMPARE(p.trafficImage(), image);
}

void TestPacket::methodWordsRuleSending_data()
{
    // udp asks for a datagram, tcp or ssl for a stream, and ssl makes that stream secure. tcp and
    // ssl together still mean one connection, so "tcp+ssl" sends once and "UDP/TCP" twice. Text
    // without a method word sends nothing, although packetMethod() falls back to TCP for it.
    QTest::addColumn<QString>("tcporudp");
    QTest::addColumn<bool>("datagram");
    QTest::addColumn<bool>("stream");
    QTest::addColumn<bool>("secure");
    QTest::newRow("UDP") << "UDP" << true << false << false;
    QTest::newRow("tcp") << "tcp" << false << true << false;
    QTest::newRow("Ssl") << "Ssl" << false << true << true;
    QTest::newRow("udp and tcp send twice") << "UDP/TCP" << true << true << false;
    QTest::newRow("tcp with ssl is one secured connection") << "tcp+ssl" << false << true << true;
    QTest::newRow("no method word") << "http" << false << false << false;
    QTest::newRow("long s is no ssl") << "\u017F\u017Fl" << false << false << false;
    QTest::newRow("empty") << "" << false << false << false;
}

void TestPacket::methodWordsRuleSending()
{
    QFETCH(QString, tcporudp);
    QFETCH(bool, datagram);
    QFETCH(bool, stream);
    QFETCH(bool, secure);
    const MethodWords words = methodWords(tcporudp);
    QCOMPARE(words.sendsDatagram(), datagram);
    QCOMPARE(words.sendsStream(), stream);
    // Where no stream is sent, the `secure` column is only filler and is not compared.
    if (stream)
        QCOMPARE(words.streamIsSecure(), secure);
    QCOMPARE(words.sendCount(), int(datagram) + int(stream));
}

void TestPacket::portNumbers_data()
{
    // `parsed` is empty when the text as a whole is not a signed 64-bit decimal number. A number
    // can parse and still be no listener port: "65536" gives 65536 but listener port 0, since it
    // doesn't fit in 16 bits, and "-1" likewise gives 0.
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<qint64>>("parsed");
    QTest::addColumn<int>("listenerPort");
    using P = std::optional<qint64>;
    QTest::newRow("plain") << "8080" << P(8080) << 8080;
    QTest::newRow("plus sign") << "+80" << P(80) << 80;
    QTest::newRow("minus zero") << "-0" << P(0) << 0;
    QTest::newRow("negative") << "-1" << P(-1) << 0;
    QTest::newRow("above 16 bits") << "65536" << P(65536) << 0;
    QTest::newRow("largest 64-bit") << "9223372036854775807" << P(9223372036854775807LL) << 0;
    // Written through numeric_limits because C++ reads -9223372036854775808 as a minus applied to
    // a literal one too large for the type.
    QTest::newRow("smallest 64-bit") << "-9223372036854775808" << P(std::numeric_limits<qint64>::min()) << 0;
    QTest::newRow("past 64 bits") << "9223372036854775808" << P() << 0;
    QTest::newRow("empty") << "" << P() << 0;
    QTest::newRow("sign alone") << "-" << P() << 0;
    QTest::newRow("space") << " 80" << P() << 0;
    QTest::newRow("trailing letter") << "80a" << P() << 0;
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("\u0668\u0660") << P() << 0;
}

void TestPacket::portNumbers()
{
    QFETCH(QString, text);
    QFETCH(std::optional<qint64>, parsed);
    QFETCH(int, listenerPort);
    QCOMPARE(parsePortNumber(text), parsed);
    QCOMPARE(portFromText(text), parsed.value_or(0));
    QCOMPARE(int(listenerPortFromText(text)), listenerPort);
}

void TestPacket::sendablePort_data()
{
    // The sendable range is 1 to 65535; 0 is left out though it fits in 16 bits. The qint64 casts
    // are needed because a row entry must have exactly the type of its column.
    QTest::addColumn<qint64>("port");
    QTest::addColumn<bool>("sendable");
    QTest::newRow("zero") << qint64(0) << false;
    QTest::newRow("lowest") << qint64(1) << true;
    QTest::newRow("highest") << qint64(65535) << true;
    QTest::newRow("above 16 bits") << qint64(65536) << false;
    QTest::newRow("negative") << qint64(-1) << false;
    QTest::newRow("64-bit maximum") << std::numeric_limits<qint64>::max() << false;
}

void TestPacket::sendablePort()
{
    QFETCH(qint64, port);
    QFETCH(bool, sendable);
    Packet packet;
    packet.port = port;
    QCOMPARE(packet.hasSendablePort(), sendable);
    // The source port plays no part.
    packet.fromport = -1;
    QCOMPARE(packet.hasSendablePort(), sendable);
}

void TestPacket::methodRawValues()
{
    QCOMPARE(allPacketMethods.size(), size_t(3));
    QCOMPARE(allPacketMethods[0], PacketMethod::TCP);
    QCOMPARE(allPacketMethods[1], PacketMethod::UDP);
    QCOMPARE(allPacketMethods[2], PacketMethod::SSL);
    QCOMPARE(rawValue(PacketMethod::TCP), QStringLiteral("TCP"));
    QCOMPARE(rawValue(PacketMethod::UDP), QStringLiteral("UDP"));
    QCOMPARE(rawValue(PacketMethod::SSL), QStringLiteral("SSL"));
    // The enum's hash is tied to the text's: under the same seed, a method and its raw value hash
    // alike.
    for (PacketMethod m : allPacketMethods)
        QCOMPARE(qHash(m, 3), qHash(rawValue(m), 3));
    QSet<PacketMethod> set(allPacketMethods.begin(), allPacketMethods.end());
    QCOMPARE(set.size(), 3);
}

void TestPacket::methodFromRawValue_data()
{
    // Unlike packetMethod(), this conversion takes only the exact raw text: "tcp" and " TCP" give
    // no method, where packetMethod() would look for a word inside the text.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("method"); // -1 for none
    QTest::newRow("TCP") << "TCP" << int(PacketMethod::TCP);
    QTest::newRow("UDP") << "UDP" << int(PacketMethod::UDP);
    QTest::newRow("SSL") << "SSL" << int(PacketMethod::SSL);
    QTest::newRow("tcp") << "tcp" << -1;
    QTest::newRow("Tcp") << "Tcp" << -1;
    QTest::newRow("padded") << " TCP" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestPacket::methodFromRawValue()
{
    QFETCH(QString, text);
    QFETCH(int, method);
    const std::optional<PacketMethod> made = packetMethodFromRawValue(text);
    if (method < 0) {
        QVERIFY(!made.has_value());
    } else {
        // QVERIFY leaves the function when it fails, so *made is not read from an empty optional.
        QVERIFY(made.has_value());
        QCOMPARE(int(*made), method);
    }
}

void TestPacket::iconsAreValidSvg_data()
{
    // The first eight names are the ones the trafficImage() table expects. An icon is checked only
    // if its name stands in this list.
    QTest::addColumn<QString>("name");
    for (const char *name : {"rx", "tx", "rx_tcp", "rx_udp", "rx_ssl", "tx_tcp", "tx_udp", "tx_ssl", "table",
                             "gear", "plus.circle", "wifi", "wifi.slash", "doc.on.doc", "checkmark.circle",
                             "xmark.octagon.fill", "square.and.arrow.down.fill", "arrow.triangle.2.circlepath",
                             "square.and.arrow.down.on.square.fill", "chevron.left", "minus.circle.fill"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestPacket::iconsAreValidSvg()
{
    QFETCH(QString, name);
    const QString path = QStringLiteral(":/icons/%1.svg").arg(name);
    // Checked ahead of the renderer so that a missing resource is reported with its path instead
    // of as an invalid SVG.
    QVERIFY2(QFile::exists(path), qPrintable(path));
    QSvgRenderer renderer(path);
    QVERIFY(renderer.isValid());
    QVERIFY(!renderer.viewBoxF().isEmpty());
}

QTEST_MAIN(TestPacket)
#include "tst_packet.moc"
