/*
 * Checks the way from JSON text to Packet values and back. decodePacketArray, decodePacketSetArray
 * and decodePackets each return a Decoded, which holds the values or, after any defect, one error
 * text and no values. fromJSON then turns a single record into a Packet and is lenient where
 * decoding is strict: an unreadable port or ASCII field gets a substitute instead of an error. The
 * table tests pin the exact error texts. The loadJSON tests start this same binary as a child
 * process, because a failing loadJSON ends the program it runs in.
 */
#include "packet/packetjson.h"
#include "packet/payload.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTest>

#include <limits>

// Run as "tst_packetjson --load-json NAME", the binary calls loadJSON(NAME) and exits 0 if it
// returns, so the fatal paths can be observed from a parent test process.
static const char loadJsonFlag[] = "--load-json";

namespace {

// The starting point that tests copy and then damage in one place, so that a failure has a single
// cause. "SGk=" is Base64 for "Hi" and "48 69" are the same two bytes in HEX.
QJsonObject validRecord()
{
    return QJsonObject{{"name", "Hello"},       {"asciistring", "SGk="}, {"errorstring", ""},
                       {"fromip", "10.0.0.1"},  {"hexstring", "48 69"},  {"port", "5005"},
                       {"requestpath", "/p"},   {"tcporudp", "UDP"},     {"toip", "127.0.0.1"}};
}

// packetjson is a string that itself contains JSON, so the packets of a set are decoded in a
// second step.
QJsonObject validSet(const QString &packetjson = QStringLiteral("[]"))
{
    return QJsonObject{{"name", "Set"},   {"description", "About"}, {"count", "12"},
                       {"path", "/s"},    {"user", "u"},            {"lastupdate", "2024-05-01"},
                       {"packetjson", packetjson}};
}

// Fills just a few fields, as these tests only decode packetjson. The count of 12 is unrelated to
// the number of records passed in.
PacketJSONSet setWith(const QString &packetjson)
{
    PacketJSONSet set;
    set.name = QStringLiteral("Set");
    set.count = QStringLiteral("12");
    set.packetjson = packetjson;
    return set;
}

// For documents that are put together by hand from pieces of text, where arrayOf cannot be used.
QByteArray validRecordText()
{
    return QJsonDocument(validRecord()).toJson(QJsonDocument::Compact);
}

QByteArray arrayOf(std::initializer_list<QJsonValue> values)
{
    return QJsonDocument(QJsonArray(values)).toJson(QJsonDocument::Compact);
}

// Bypasses the decoder, so values can be given straight to fromJSON. The HEX text is fixed because
// an unreadable ASCII field is replaced by text derived from it.
PacketJSON recordWith(const QString &asciistring, const QString &port = QStringLiteral("1"))
{
    PacketJSON r;
    r.name = QStringLiteral("r");
    r.asciistring = asciistring;
    r.hexstring = QStringLiteral("41 0a ff");
    r.port = port;
    return r;
}

// An exitCode of -1 stands for a child that did not start, did not finish in time or crashed, so
// it cannot be confused with the code 1 of a reported failure.
struct LoadResult {
    int exitCode;
    QByteArray standardError;
};

// Starts this executable again with the flag that main() looks for, and collects what the child
// wrote to standard error.
LoadResult runLoadJson(const QString &name)
{
    QProcess process;
    process.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(loadJsonFlag), name});
    // False after 30 seconds, and also when the child could not be started. The second wait lets a
    // killed child end before the QProcess object is destroyed.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {-1, {}};
    }
    // exitCode() means something only after a normal exit, so a crash is mapped to -1 first.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardError()};
}

} // namespace

// QTest finds the slots by name: one ending in _data fills the table for its namesake, which then
// runs once per row. The remaining slots run once.
class TestPacketJson : public QObject
{
    Q_OBJECT

private slots:
    void decodesRecordWithEveryField();
    void badDocuments_data();
    void badDocuments();
    void optionalRequestPath_data();
    void optionalRequestPath();
    void ignoresUnknownKeys();
    void tlsOptionsTravel();
    void badTlsOptions_data();
    void badTlsOptions();
    void emptyArrayDecodes();
    void recordsAreFoundWhateverTheirTextHolds();
    void decodesSets();
    void badSets_data();
    void badSets();
    void setPackets();
    void port_data();
    void port();
    void asciiString_data();
    void asciiString();
    void fromJsonCopiesFieldsAndMakesFreshPackets();
    void starterSetIsConsistent();
    void loadJsonFailuresStopTheProgram_data();
    void loadJsonFailuresStopTheProgram();
    void loadJsonReturnsRecords();
};

void TestPacketJson::decodesRecordWithEveryField()
{
    QJsonObject second = validRecord();
    // The literal is split before the final "e", because that letter is a hex digit and would
    // otherwise be read as part of the escape \x9F.
    second["name"] = QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e");
    const Decoded<PacketJSON> decoded = decodePacketArray(arrayOf({validRecord(), second}));
    // QVERIFY2 prints the decoder's own error when the check fails, which a plain QVERIFY would
    // hide.
    QVERIFY2(decoded.ok(), qPrintable(decoded.error));
    QCOMPARE(decoded.values.size(), 2);
    const PacketJSON &r = decoded.values.first();
    QCOMPARE(r.name, QStringLiteral("Hello"));
    QCOMPARE(r.asciistring, QStringLiteral("SGk="));
    QCOMPARE(r.errorstring, QString());
    QCOMPARE(r.fromip, QStringLiteral("10.0.0.1"));
    QCOMPARE(r.hexstring, QStringLiteral("48 69"));
    QCOMPARE(r.port, QStringLiteral("5005"));
    // requestpath is the one optional field of a record, so the expected value is wrapped in
    // std::optional as well.
    QCOMPARE(r.requestpath, std::optional<QString>(QStringLiteral("/p")));
    QCOMPARE(r.tcporudp, QStringLiteral("UDP"));
    QCOMPARE(r.toip, QStringLiteral("127.0.0.1"));
    QCOMPARE(decoded.values.at(1).name, QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e"));
}

void TestPacketJson::badDocuments_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");

    // Lists the eight required keys and gives each three rows: left out, null, and a number.
    // requestpath is absent from the list because leaving it out or setting it to null is allowed.
    for (const char *key : {"name", "asciistring", "errorstring", "fromip", "hexstring", "port", "tcporudp", "toip"}) {
        QJsonObject missing = validRecord();
        missing.remove(QLatin1String(key));
        QTest::addRow("%s missing", key)
            << arrayOf({missing}) << QStringLiteral("record 0: key \"%1\" is missing").arg(key);
        QJsonObject null = validRecord();
        null[QLatin1String(key)] = QJsonValue::Null;
        QTest::addRow("%s null", key) << arrayOf({null}) << QStringLiteral("record 0: key \"%1\" is null").arg(key);
        QJsonObject number = validRecord();
        // No value is converted, not even for the port: the number 5005 is refused with "key
        // "port" is not a string", although "5005" as text is fine.
        number[QLatin1String(key)] = 5005;
        QTest::addRow("%s number", key)
            << arrayOf({number}) << QStringLiteral("record 0: key \"%1\" is not a string").arg(key);
    }
    QJsonObject capitalised = validRecord();
    capitalised.remove("name");
    capitalised["Name"] = "x";
    QTest::newRow("keys are case-sensitive")
        << arrayOf({capitalised}) << QStringLiteral("record 0: key \"name\" is missing");
    // Null is not among these values, since it counts as no path at all. The type number in the
    // row name keeps the four rows apart.
    for (const QJsonValue &v : {QJsonValue(true), QJsonValue(QJsonArray{}), QJsonValue(QJsonObject{}), QJsonValue(1.5)}) {
        QJsonObject r = validRecord();
        r["requestpath"] = v;
        QTest::addRow("requestpath of type %d", int(v.type()))
            << arrayOf({r}) << QStringLiteral("record 0: key \"requestpath\" is not a string");
    }
    // Record numbers in errors start at 0, so the third element is record 2. The two good ones
    // before it are not returned.
    QJsonObject badThird = validRecord();
    badThird.remove("toip");
    QTest::newRow("one bad record spoils the list")
        << arrayOf({validRecord(), validRecord(), badThird}) << QStringLiteral("record 2: key \"toip\" is missing");
    QTest::newRow("element not an object")
        << arrayOf({validRecord(), QJsonValue("x")}) << QStringLiteral("record 1: not a JSON object");
    QTest::newRow("top-level object")
        << QJsonDocument(validRecord()).toJson() << QStringLiteral("the document is not a JSON array");
    // The document is a JSON string whose content happens to look like an array; it is not
    // unwrapped.
    QTest::newRow("top-level scalar") << QByteArray("\"[]\"") << QStringLiteral("JSON parse error at offset 1: illegal value");
    // The text is 13 bytes long, so the reported offset is its very end.
    QTest::newRow("truncated") << QByteArray("[{\"name\": \"a\"")
                               << QStringLiteral("JSON parse error at offset 13: unterminated string");
    QTest::newRow("empty document") << QByteArray() << QStringLiteral("JSON parse error at offset 0: illegal value");
    // The element 1 is no object either, but the syntax error is reported in preference to a
    // complaint about record 0.
    QTest::newRow("trailing comma") << QByteArray("[1,]") << QStringLiteral("JSON parse error at offset 4: object is missing after a comma");
}

void TestPacketJson::badDocuments()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    const Decoded<PacketJSON> decoded = decodePacketArray(json);
    QVERIFY(!decoded.ok());
    QCOMPARE(decoded.error, error);
    // Callers get no partial result: even with good records ahead of the bad one, the list is
    // empty.
    QVERIFY(decoded.values.isEmpty());
}

void TestPacketJson::optionalRequestPath_data()
{
    // Absent and null leave the optional without a value, while an empty string sets it. All three
    // become an empty path in the Packet.
    QTest::addColumn<QJsonValue>("value"); // Undefined: the key is left out
    QTest::addColumn<QString>("requestpath");
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << QString();
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QString();
    QTest::newRow("empty") << QJsonValue("") << QString();
    QTest::newRow("text") << QJsonValue("/a/b") << QStringLiteral("/a/b");
}

void TestPacketJson::optionalRequestPath()
{
    QFETCH(QJsonValue, value);
    QFETCH(QString, requestpath);
    QJsonObject r = validRecord();
    r.remove("requestpath");
    if (!value.isUndefined())
        r["requestpath"] = value;
    const Decoded<PacketJSON> decoded = decodePacketArray(arrayOf({r}));
    QVERIFY2(decoded.ok(), qPrintable(decoded.error));
    // Only a string sets the optional, so this separates "" from null although both rows expect
    // the same requestpath.
    QCOMPARE(decoded.values.first().requestpath.has_value(), value.isString());
    QCOMPARE(fromJSON(decoded.values.first()).requestpath, requestpath);
}

void TestPacketJson::ignoresUnknownKeys()
{
    QJsonObject r = validRecord();
    r["id"] = 42;
    // An unknown key is not looked into, so the null inside this one causes no error.
    r["extra"] = QJsonObject{{"nested", QJsonValue::Null}};
    const Decoded<PacketJSON> decoded = decodePacketArray(arrayOf({r}));
    QVERIFY2(decoded.ok(), qPrintable(decoded.error));
    QCOMPARE(decoded.values.size(), 1);
    QCOMPARE(decoded.values.first().name, QStringLiteral("Hello"));
}

// A packet's trust goes out and comes back whole through the exporter's encoder, in
// the pasted form of a pin too; unknown keys inside "tls" are ignored as elsewhere, and a
// record without "tls" (every file written before it) reads as the default.
void TestPacketJson::tlsOptionsTravel()
{
    // Fills the texts a Packet needs plus several trust fields at once, so that losing any of them
    // on the way shows in the comparison below.
    Packet packet;
    packet.name = QStringLiteral("board");
    packet.tcporudp = QStringLiteral("SSL");
    packet.hexstring = QStringLiteral("41");
    packet.asciistring = QStringLiteral("A");
    packet.tls.caFile = QStringLiteral("/etc/board/ca.pem");
    packet.tls.insecure = true;
    packet.tls.serverName = QStringLiteral("board.local");
    packet.tls.certFile = QStringLiteral("/keys/me.pem");
    packet.tls.keyFile = QStringLiteral("/keys/me.key");
    // The encoder keeps state between calls: encode() returns the text for one more record and
    // finish() closes the array. Only the two joined make a document that can be decoded.
    PacketArrayEncoder encoder;
    QByteArray file = encoder.encode(toJSON(packet));
    file += encoder.finish();
    QVERIFY(file.contains("\"tls\":{"));
    Decoded<PacketJSON> decoded = decodePacketArray(file);
    QVERIFY2(decoded.ok(), qPrintable(decoded.error));
    QCOMPARE(fromJSON(decoded.values.first()).tls, packet.tls);

    QJsonObject pinned = validRecord();
    // The pin is given with its label and in lower case. It must equal the normalized form of 64
    // capital B's, so the label is stripped and the case made uniform.
    pinned["tls"] = QJsonObject{{"pin", "SHA256 Fingerprint=" + QString(64, u'b')}, {"future", 3}};
    decoded = decodePacketArray(arrayOf({pinned, validRecord()}));
    QVERIFY2(decoded.ok(), qPrintable(decoded.error));
    const Packet first = fromJSON(decoded.values.at(0));
    QCOMPARE(first.tls.pin, *normalizedPin(QString(64, u'B')));
    QCOMPARE(first.tls.trust(), TlsOptions::Trust::Pin);
    // The second record of the array has no "tls" and must not pick up anything from the pinned
    // one before it.
    QVERIFY(fromJSON(decoded.values.at(1)).tls.isDefault());
    // The default is left out, so files of packets without options are what they were.
    QVERIFY(!PacketArrayEncoder().encode(toJSON(fromJSON(decoded.values.at(1)))).contains("tls"));
}

// Errors inside the object name the nested key with a dot, as in "tls.pin". QTest stores the plain
// string literals in this table as QString, which matches the column type.
void TestPacketJson::badTlsOptions_data()
{
    QTest::addColumn<QJsonValue>("tls");
    QTest::addColumn<QString>("error");
    QTest::newRow("not an object") << QJsonValue("insecure") << "record 0: key \"tls\" is not an object";
    QTest::newRow("pin too short") << QJsonValue(QJsonObject{{"pin", "AB:CD"}})
                                   << "record 0: key \"tls.pin\" is not a SHA-256 fingerprint";
    // 63 valid digits and one "g" give the right length of 64, so this row can fail only because
    // of the character, unlike the short pin above.
    QTest::newRow("pin with a letter past F") << QJsonValue(QJsonObject{{"pin", QString(63, u'a') + u'g'}})
                                              << "record 0: key \"tls.pin\" is not a SHA-256 fingerprint";
    // Flags are as strict as texts: the string "yes" is not taken for true.
    QTest::newRow("insecure as text") << QJsonValue(QJsonObject{{"insecure", "yes"}})
                                      << "record 0: key \"tls.insecure\" is not true or false";
    QTest::newRow("path as a number") << QJsonValue(QJsonObject{{"caFile", 1}})
                                      << "record 0: key \"tls.caFile\" is not a string";
}

void TestPacketJson::badTlsOptions()
{
    QFETCH(QJsonValue, tls);
    QFETCH(QString, error);
    QJsonObject r = validRecord();
    r["tls"] = tls;
    const Decoded<PacketJSON> decoded = decodePacketArray(arrayOf({r}));
    // A record that decoded without complaint would leave the error empty and fail here, so no
    // separate check of ok() is needed.
    QCOMPARE(decoded.error, error);
}

void TestPacketJson::emptyArrayDecodes()
{
    const Decoded<PacketJSON> decoded = decodePacketArray("[]");
    // An empty list is a success. Callers have to ask ok(), not whether there are values, to
    // detect a failure.
    QVERIFY(decoded.ok());
    QVERIFY(decoded.values.isEmpty());
    QVERIFY(decodePacketSetArray(" [ ] ").ok());
}

// Records are read one by one out of the array's text: brackets, braces, commas and quotes
// inside strings, nested objects and the array's own spacing never move a record's edges.
void TestPacketJson::recordsAreFoundWhateverTheirTextHolds()
{
    QJsonObject tricky = validRecord();
    // The name ends in a backslash, so its JSON text ends in two backslashes and the closing
    // quote. Treating that quote as escaped because a backslash stands before it would run on into
    // the next key.
    tricky["name"] = "a \"quoted\" }], name \\";
    // Opens a bracket and a brace that are never closed, which would upset any counting that did
    // not skip strings.
    tricky["errorstring"] = "[{\\\"";
    tricky["extra"] = QJsonObject{{"deep", QJsonArray{QJsonObject{{"x", "]"}}, 1, true, QJsonValue::Null}}};
    QJsonObject plain = validRecord();
    plain["name"] = "after";
    // The plain record stands between two tricky ones: a wrong end of the first would lose or
    // shift "after", and a wrong start of the third would break its comparison with the first.
    const QByteArray compact = arrayOf({tricky, plain, tricky});
    QByteArray spaced = QJsonDocument(QJsonArray{tricky, plain, tricky}).toJson(QJsonDocument::Indented);
    // Puts all four JSON whitespace characters between the tokens. Line breaks inside strings are
    // escaped in JSON, so the replacement touches the layout alone.
    spaced.replace("\n", "\r\n\t ");
    for (const QByteArray &json : {compact, spaced}) {
        const Decoded<PacketJSON> decoded = decodePacketArray(json);
        QVERIFY2(decoded.ok(), qPrintable(decoded.error));
        QCOMPARE(decoded.values.size(), 3);
        QCOMPARE(decoded.values[0].name, QStringLiteral("a \"quoted\" }], name \\"));
        QCOMPARE(decoded.values[0].errorstring, QStringLiteral("[{\\\""));
        QCOMPARE(decoded.values[1].name, QStringLiteral("after"));
        QCOMPARE(decoded.values[2], decoded.values[0]);
    }
    // Nesting far past what a record holds reads as the document does: the record is no
    // packet, and a document nested past the reader's limit says so.
    QByteArray nested = "[" + validRecordText() + ",";
    // The two loops write equally many brackets, so the text stays well-formed and the error below
    // is about the kind of element, not about syntax.
    for (int i = 0; i < 200; ++i)
        nested += "[";
    for (int i = 0; i < 200; ++i)
        nested += "]";
    nested += "]";
    QCOMPARE(decodePacketArray(nested).error, QStringLiteral("record 1: not a JSON object"));
}

void TestPacketJson::decodesSets()
{
    // Unknown keys are ignored in sets just as they are in packet records.
    QJsonObject extra = validSet();
    extra["id"] = 7;
    const Decoded<PacketJSONSet> decoded = decodePacketSetArray(arrayOf({validSet(), extra}));
    QVERIFY2(decoded.ok(), qPrintable(decoded.error));
    QCOMPARE(decoded.values.size(), 2);
    const PacketJSONSet &s = decoded.values.first();
    QCOMPARE(s.name, QStringLiteral("Set"));
    QCOMPARE(s.description, QStringLiteral("About"));
    QCOMPARE(s.count, QStringLiteral("12"));
    QCOMPARE(s.path, QStringLiteral("/s"));
    QCOMPARE(s.user, QStringLiteral("u"));
    QCOMPARE(s.lastupdate, QStringLiteral("2024-05-01"));
    // The inner text is handed over as it came. decodePacketSetArray does not look at the packets
    // in it, so a set with broken packets can still be listed.
    QCOMPARE(s.packetjson, QStringLiteral("[]"));
}

void TestPacketJson::badSets_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");
    // All seven keys of a set are required. The damaged set comes second, so the error must say
    // record 1.
    for (const char *key : {"name", "description", "count", "path", "user", "lastupdate", "packetjson"}) {
        QJsonObject missing = validSet();
        missing.remove(QLatin1String(key));
        QTest::addRow("%s missing", key)
            << arrayOf({validSet(), missing}) << QStringLiteral("record 1: key \"%1\" is missing").arg(key);
    }
    QJsonObject count = validSet();
    count["count"] = 12;
    QTest::newRow("count as number") << arrayOf({count}) << QStringLiteral("record 0: key \"count\" is not a string");
    // The packets must arrive as text containing JSON. The same array placed directly in the set
    // is refused.
    QJsonObject packets = validSet();
    packets["packetjson"] = QJsonArray{validRecord()};
    QTest::newRow("packetjson as array, not text")
        << arrayOf({packets}) << QStringLiteral("record 0: key \"packetjson\" is not a string");
    // A reply in plain words instead of JSON ends up as an ordinary parse error.
    QTest::newRow("service error text") << QByteArray("Error: bad password")
                                        << QStringLiteral("JSON parse error at offset 1: illegal value");
}

void TestPacketJson::badSets()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    const Decoded<PacketJSONSet> decoded = decodePacketSetArray(json);
    QCOMPARE(decoded.error, error);
    QVERIFY(decoded.values.isEmpty());
}

void TestPacketJson::setPackets()
{
    // A set without packets is valid and gives an empty list.
    QVERIFY(decodePackets(setWith("[]")).ok());
    QVERIFY(decodePackets(setWith("[]")).values.isEmpty());

    // "count" is what the service says, not what the set holds.
    QJsonObject third = validRecord();
    // A character beyond ASCII checks the conversion of the inner text from QString back to UTF-8
    // before it is parsed.
    third["name"] = QString::fromUtf8("caf\xC3\xA9");
    const PacketJSONSet set = setWith(QString::fromUtf8(arrayOf({validRecord(), validRecord(), third})));
    QCOMPARE(set.count, QStringLiteral("12"));
    const Decoded<PacketJSON> packets = decodePackets(set);
    QVERIFY2(packets.ok(), qPrintable(packets.error));
    QCOMPARE(packets.values.size(), 3);
    QCOMPARE(packets.values.at(2).name, QString::fromUtf8("caf\xC3\xA9"));

    QJsonObject bad = validRecord();
    // Record numbers in this error count within the inner array, not among the sets.
    bad["port"] = 1;
    const Decoded<PacketJSON> spoiled = decodePackets(setWith(QString::fromUtf8(arrayOf({validRecord(), bad}))));
    QCOMPARE(spoiled.error, QStringLiteral("record 1: key \"port\" is not a string"));
    QVERIFY(!decodePackets(setWith("not json")).ok());
    // Valid JSON, but an object and not an array, so it fails just like text that is no JSON at
    // all.
    QVERIFY(!decodePackets(setWith("{}")).ok());
}

// Accepted are ASCII digits with at most one sign in front, as long as the value fits in 64 bits.
// Anything else gives 0 without an error, so a bad port and a real "0" look the same afterwards.
void TestPacketJson::port_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("port");
    QTest::newRow("5005") << "5005" << qint64(5005);
    QTest::newRow("plus") << "+80" << qint64(80);
    QTest::newRow("minus") << "-1" << qint64(-1);
    // Leading zeros do not change the base: "0080" is eighty.
    QTest::newRow("leading zero") << "0080" << qint64(80);
    QTest::newRow("zero") << "0" << qint64(0);
    QTest::newRow("empty") << "" << qint64(0);
    QTest::newRow("letters") << "abc" << qint64(0);
    // Spaces are not trimmed on either side.
    QTest::newRow("leading space") << " 80" << qint64(0);
    QTest::newRow("trailing space") << "80 " << qint64(0);
    QTest::newRow("sign alone") << "+" << qint64(0);
    QTest::newRow("two signs") << "+-1" << qint64(0);
    QTest::newRow("hex") << "0x50" << qint64(0);
    QTest::newRow("exponent") << "1e3" << qint64(0);
    QTest::newRow("decimal point") << "80.0" << qint64(0);
    QTest::newRow("non-ASCII digit") << QString::fromUtf8("\xD9\xA3") << qint64(0);
    // There is no check against the range of real ports here; the value is kept even when it is
    // far too large for one.
    QTest::newRow("above 32 bits") << "4294967296" << qint64(4294967296LL);
    QTest::newRow("largest") << "9223372036854775807" << std::numeric_limits<qint64>::max();
    // One past the largest value becomes 0 and is not clamped to the largest; the same holds one
    // below the smallest.
    QTest::newRow("largest plus one") << "9223372036854775808" << qint64(0);
    QTest::newRow("smallest") << "-9223372036854775808" << std::numeric_limits<qint64>::min();
    QTest::newRow("smallest minus one") << "-9223372036854775809" << qint64(0);
    QTest::newRow("far too long") << QString(40, u'9') << qint64(0);
}

void TestPacketJson::port()
{
    QFETCH(QString, text);
    QFETCH(qint64, port);
    QCOMPARE(fromJSON(recordWith(QString(), text)).port, port);
}

void TestPacketJson::asciiString_data()
{
    // Records whose ASCII field cannot be read take hexToAscii("41 0a ff") = "A\n\ff".
    const QString fallback = QStringLiteral("A\\n\\ff");
    // A field must pass two checks, strict Base64 and then strict UTF-8. Failing either one gives
    // the text derived from HEX; no error is reported.
    QTest::addColumn<QString>("base64");
    QTest::addColumn<QString>("ascii");
    // An empty field is valid and stays empty. It does not trigger the fallback, although the HEX
    // text holds bytes.
    QTest::newRow("empty") << "" << "";
    QTest::newRow("padded") << "SGk=" << "Hi";
    QTest::newRow("two pads") << "SA==" << "H";
    // Backslash sequences are ordinary characters in this text and come through unchanged; they
    // are not turned into control characters.
    QTest::newRow("escapes survive") << QString::fromLatin1(QByteArray("a\\r\\n\\00").toBase64())
                                     << QStringLiteral("a\\r\\n\\00");
    QTest::newRow("UTF-8 text") << "w6k=" << QString(QChar(0xE9));
    // The byte order mark remains as the first character instead of being swallowed by the UTF-8
    // decoder.
    QTest::newRow("BOM is kept") << "77u/QQ==" << QString(QChar(0xFEFF)) + u'A';
    QTest::newRow("missing padding") << "SGk" << fallback;
    // Base64 wrapped over several lines is refused as a whole; line breaks are not skipped.
    QTest::newRow("line break") << "SGVs\nbG8=" << fallback;
    QTest::newRow("CR LF line break") << "SGVs\r\nbG8=" << fallback;
    QTest::newRow("trailing space") << "SGk= " << fallback;
    // Only the standard alphabet counts, so the "-" and "_" of the URL-safe variant are foreign
    // characters.
    QTest::newRow("URL-safe alphabet") << "-_-_" << fallback;
    QTest::newRow("data after padding") << "SA==SA==" << fallback;
    QTest::newRow("padding only") << "====" << fallback;
    QTest::newRow("non-ASCII character") << QString::fromUtf8("SGk\xC3\xA9") << fallback;
    // From here on the Base64 itself is well-formed. These rows fail at the second check, because
    // the decoded bytes are not valid UTF-8.
    QTest::newRow("invalid UTF-8 byte") << "/w==" << fallback;
    QTest::newRow("encoded surrogate") << "7aCA" << fallback;
    QTest::newRow("overlong slash") << "wK8=" << fallback;
    QTest::newRow("truncated sequence") << "4oI=" << fallback;
}

void TestPacketJson::asciiString()
{
    QFETCH(QString, base64);
    QFETCH(QString, ascii);
    const Packet p = fromJSON(recordWith(base64));
    QCOMPARE(p.asciistring, ascii);
    // The HEX text passes through unchanged whichever way the ASCII text was obtained.
    QCOMPARE(p.hexstring, QStringLiteral("41 0a ff"));
}

void TestPacketJson::fromJsonCopiesFieldsAndMakesFreshPackets()
{
    const Decoded<PacketJSON> decoded = decodePacketArray(arrayOf({validRecord()}));
    QVERIFY(decoded.ok());
    const QDateTime before = QDateTime::currentDateTime();
    const Packet a = fromJSON(decoded.values.first());
    // Timestamps count in milliseconds, so without the pause both packets could get the same one
    // and the comparison of a and b below would fail by chance.
    QTest::qWait(2);
    const Packet b = fromJSON(decoded.values.first());
    QCOMPARE(a.name, QStringLiteral("Hello"));
    QCOMPARE(a.asciistring, QStringLiteral("Hi"));
    QCOMPARE(a.errorstring, QString());
    QCOMPARE(a.fromip, QStringLiteral("10.0.0.1"));
    QCOMPARE(a.hexstring, QStringLiteral("48 69"));
    QCOMPARE(a.port, qint64(5005));
    // The record has no key for fromport, traffic, isFavorite or imageName, so these must hold
    // their defaults.
    QCOMPARE(a.fromport, qint64(0));
    QCOMPARE(a.requestpath, QStringLiteral("/p"));
    QCOMPARE(a.tcporudp, QStringLiteral("UDP"));
    QCOMPARE(a.toip, QStringLiteral("127.0.0.1"));
    QCOMPARE(a.traffic, qint16(0));
    QCOMPARE(a.isFavorite, false);
    QVERIFY(a.imageName.isEmpty());
    QVERIFY(a.timestamp >= before);
    QVERIFY(!a.id.isNull());
    QVERIFY(a.id != b.id);
    QVERIFY(b.timestamp > a.timestamp);
    // Two packets made from one record differ in id and timestamp, and equality takes notice of
    // that.
    QVERIFY(!(a == b));

    // HEX and ASCII are taken as they come, even when they disagree.
    PacketJSON mismatch = decoded.values.first();
    // "ff" is not the HEX form of "Hi". The ASCII text is still taken from its own field, since
    // only an unreadable one is replaced.
    mismatch.hexstring = QStringLiteral("ff");
    QCOMPARE(fromJSON(mismatch).asciistring, QStringLiteral("Hi"));
}

void TestPacketJson::starterSetIsConsistent()
{
    // If the file were missing or broken, loadJSON would end this test program, so reaching the
    // next line already means that it decoded.
    const QList<PacketJSON> records = loadJSON(QStringLiteral("starter_set.json"));
    const QList<Packet> packets = loadStarterSet();
    QVERIFY(records.size() >= 5);
    QCOMPARE(packets.size(), records.size());

    QSet<QString> names;
    bool udpHome = false;
    bool tcpHome = false;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const PacketJSON &r = records.at(i);
        const Packet &p = packets.at(i);
        QCOMPARE(p.name, r.name); // file order is kept
        // Names must be unique within the starter set. The name is added after the check, or every
        // packet would collide with itself.
        QVERIFY2(!names.contains(p.name), qPrintable(p.name));
        names.insert(p.name);

        // The ASCII field is real Base64 of UTF-8 (no fallback) and describes the HEX bytes.
        const auto base64 = QByteArray::fromBase64Encoding(r.asciistring.toLatin1(),
                                                           QByteArray::AbortOnBase64DecodingErrors);
        // Strict decoding is repeated here because fromJSON hides a bad field behind its fallback,
        // which could look plausible in p.asciistring.
        QVERIFY(base64);
        QCOMPARE(p.asciistring, QString::fromUtf8(base64.decoded));
        QVERIFY2(!p.asciistring.isEmpty(), qPrintable(p.name));
        QCOMPARE(p.hexstring, asciiToHex(p.asciistring));
        // Going to bytes and back must reproduce the text exactly, so the file has to use the same
        // digit case and spacing that bytesToHex writes.
        QCOMPARE(bytesToHex(hexToData(p.hexstring)), p.hexstring);

        // An unreadable port has become 0 by now, so the lower bound also catches a typing mistake
        // in the file.
        QVERIFY(p.port > 0 && p.port <= 65535);
        QVERIFY(packetMethodFromRawValue(p.tcporudp).has_value());
        QVERIFY(!p.toip.isEmpty());
        QCOMPARE(p.traffic, qint16(0));
        // The set must contain at least one UDP and one TCP packet for port 5005 on this machine.
        // The flags are or-ed, so later packets for the same target cannot clear them.
        if (p.toip == u"127.0.0.1" && p.port == 5005) {
            udpHome |= p.tcporudp == u"UDP";
            tcpHome |= p.tcporudp == u"TCP";
        }
    }
    QVERIFY(udpHome);
    QVERIFY(tcpHome);

    // Read anew at every call: new identities each time.
    QVERIFY(loadStarterSet().first().id != packets.first().id);
}

// The name is used as it stands, with its extension and any folder, and the message repeats it.
// For the empty name this leaves two spaces in a row.
void TestPacketJson::loadJsonFailuresStopTheProgram_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing") << "nothing.json" << "Couldn't find nothing.json in main bundle.\n";
    QTest::newRow("extension is part of the name") << "starter_set" << "Couldn't find starter_set in main bundle.\n";
    // A folder of that name counts as not found and gives no parse error.
    QTest::newRow("folder is not a file") << "icons" << "Couldn't find icons in main bundle.\n";
    QTest::newRow("empty name") << "" << "Couldn't find  in main bundle.\n";
    // This one exists but is no JSON, so the message has a second line with the decoder's own
    // error text.
    QTest::newRow("not JSON") << "icons/rx.svg"
                              << "Couldn't parse icons/rx.svg as Array<PacketJSON>:\n"
                                 "JSON parse error at offset 1: illegal value\n";
}

void TestPacketJson::loadJsonFailuresStopTheProgram()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    const LoadResult result = runLoadJson(name);
    // Exit code 1 is the deliberate stop. A crash or a timeout shows up as -1 and fails here.
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(QString::fromUtf8(result.standardError), message);
}

void TestPacketJson::loadJsonReturnsRecords()
{
    const LoadResult result = runLoadJson(QStringLiteral("starter_set.json"));
    // The child reaches the return in main() only if loadJSON came back, so 0 together with an
    // empty error stream means success.
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.standardError, QByteArray());
}

int main(int argc, char **argv)
{
    // Tested before QTest sees the arguments, because qExec would treat the flag as one of its own
    // options. The count is the program, the flag and the name; an empty name still counts as an
    // argument.
    if (argc == 3 && qstrcmp(argv[1], loadJsonFlag) == 0) {
        // On failure this call does not return: it ends the process with code 1 after writing its
        // message.
        loadJSON(QString::fromLocal8Bit(argv[2]));
        return 0;
    }
    // The application object must exist before the tests run, as runLoadJson asks it for the path
    // of this executable.
    QCoreApplication app(argc, argv);
    TestPacketJson test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_packetjson.moc"
