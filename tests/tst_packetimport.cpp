/*
 * Runs imports against a real store file and checks what the store holds afterwards. importSet
 * takes the JSON text inside a PacketJSONSet and returns an empty string or an error text,
 * importPackets takes records that are already decoded, and importSamples adds the starter
 * packets. init() opens a new store before each test function and each data row, so rows cannot
 * see one another's packets. A typical test seeds the store with storePacket, runs an import, then
 * compares names, ids and the number of save signals.
 */
#include "store/packetimport.h"

#include "models/packetlistmodel.h"
#include "packet/packetfile.h"
#include "store/packetactions.h"
#include "store/persistence.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Marks a stored packet without a name in the tables below.
const QString nameless = QStringLiteral("<nameless>");

// Builds a record the decoder accepts: every value is text, even the port, and requestpath is left
// out because it is optional. The ASCII field is derived from the name, so "Echo" must come back
// from the store as "text of Echo".
QJsonObject recordObject(const QString &name, const QString &hex)
{
    return {{"name", name},
            {"asciistring", QString::fromLatin1(QByteArray("text of " + name.toUtf8()).toBase64())},
            {"errorstring", ""},
            {"fromip", ""},
            {"hexstring", hex},
            {"port", "5005"},
            {"tcporudp", "UDP"},
            {"toip", "127.0.0.1"}};
}

// The values are assigned by position, so they depend on the member order of PacketJSONSet. Only
// the last one, the packets' JSON text, varies between tests.
PacketJSONSet setOf(const QByteArray &packetjson)
{
    return {"Set", "a set", "12", "/p", "someone", "2024-01-01", QString::fromUtf8(packetjson)};
}

// Records named as given, the n-th with HEX text "0n", so the survivor of a name shows
// which record it came from.
PacketJSONSet setNamed(const QStringList &names)
{
    // With names {"Echo", "Echo"} the two records carry "01" and "02". The scheme gives two hex
    // digits only up to the ninth record, so tables need to stay shorter than ten names.
    QJsonArray array;
    for (qsizetype i = 0; i < names.size(); ++i)
        array.append(recordObject(names[i], QStringLiteral("0%1").arg(i + 1)));
    return setOf(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace

// QTest pairs each slot with the slot of the same name plus _data and runs it once per row. The
// helpers below rely on init() having opened a store.
class TestPacketImport : public QObject
{
    Q_OBJECT

private:
    // Declared before m_store, so it is destroyed after it: the store is closed before the
    // directory holding its file is removed.
    QTemporaryDir m_dir;
    std::unique_ptr<PersistenceController> m_store;
    // Raised by init() and never reset, which gives each test function and data row its own file
    // names, for stores and for large JSON files alike.
    int m_storeNumber = 0;

    // Dereferences m_store, so it may be called only after init() has succeeded.
    ViewContext &context() { return m_store->container().viewContext(); }

    // Saves a packet that cannot be mistaken for an imported one: its HEX text "ff" never equals
    // the "0n" of setNamed, and its timestamp lies three days back. Traffic 0 makes it a stored
    // packet, 1 a traffic record. The save emits a signal of its own, so spies are created after
    // seeding.
    PacketEntityRef storePacket(const QString &name, qint16 traffic = 0)
    {
        PacketEntityRef record = context().createEntity();
        record->setId(QUuid::createUuid());
        // Leaves the name unset instead of storing the marker text, since an unset name and an
        // empty one must be told apart.
        if (name != nameless)
            record->setName(name);
        record->setHexstring(QStringLiteral("ff"));
        record->setTimestamp(QDateTime::currentDateTime().addDays(-3));
        record->setTraffic(traffic);
        context().save();
        return record;
    }

    QList<PacketEntityRef> stored() { return context().fetch(PacketQuery::StoredPackets); }

    // Sorted so that comparisons do not depend on fetch order. The sort is by character code,
    // which puts "Ping" before "echo"; expected lists have to be written in that order.
    static QStringList namesOf(const QList<PacketEntityRef> &records)
    {
        QStringList names;
        for (const PacketEntityRef &r : records)
            names << r->name().value_or(nameless);
        names.sort();
        return names;
    }

    // A missing id becomes the null id. Duplicate ids make the set smaller than the list, and a
    // single missing one shows only when the null id is looked for.
    static QSet<QUuid> idsOf(const QList<PacketEntityRef> &records)
    {
        QSet<QUuid> ids;
        for (const PacketEntityRef &r : records)
            ids.insert(r->id().value_or(QUuid()));
        return ids;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Points the standard writable locations at test directories, so the user's own data stays
        // untouched.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    // A fresh store file for every test.
    void init()
    {
        // Closes the previous store before the next one is opened. The counter is raised first, so
        // the first file is store1.sqlite.
        m_store.reset();
        StoreError error;
        m_store = PersistenceController::open(m_dir.filePath(QStringLiteral("store%1.sqlite").arg(++m_storeNumber)),
                                              &error);
        QVERIFY2(m_store, qPrintable(error.message()));
    }

    // "before" seeds the store, "records" names the imported records in order, and "after" is the
    // sorted list of names expected at the end.
    void replacesByName_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QStringList>("after");

        QTest::newRow("exact and case-sensitive") << QStringList{"Echo", "echo", "Other"} << QStringList{"Echo", "Ping"}
                                                  << QStringList{"Echo", "Other", "Ping", "echo"};
        QTest::newRow("two stored of one name") << QStringList{"Echo", "Echo", "Other"} << QStringList{"Echo"}
                                                << QStringList{"Echo", "Other"};
        // The second record replaces the first, which was itself stored a moment earlier, so one
        // "Echo" remains and carries "02".
        QTest::newRow("two records of one name") << QStringList{"Other"} << QStringList{"Echo", "Echo"}
                                                 << QStringList{"Echo", "Other"};
        // A record with an empty name does not match a packet without a name: both are in the
        // store afterwards.
        QTest::newRow("nameless never replaced") << QStringList{nameless} << QStringList{""}
                                                 << QStringList{"", nameless};
        // An array without records is a valid set: it returns no error, saves nothing and leaves
        // "Echo" alone.
        QTest::newRow("empty array") << QStringList{"Echo"} << QStringList{} << QStringList{"Echo"};
    }
    void replacesByName()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, records);
        QFETCH(QStringList, after);

        for (const QString &name : std::as_const(before))
            storePacket(name);
        // Taken before the import, so that kept packets can be told from new ones that bear the
        // same name.
        const QSet<QUuid> idsBefore = idsOf(stored());

        QSignalSpy saves(&context(), &ViewContext::saved);
        QCOMPARE(importSet(context(), setNamed(records)), QString());
        // One save per record, including a record that a later one replaces: two records named
        // "Echo" give two saves, the empty array none.
        QCOMPARE(saves.size(), records.size());

        const QList<PacketEntityRef> now = stored();
        QCOMPARE(namesOf(now), after);
        for (const PacketEntityRef &r : now) {
            const QString name = r->name().value_or(nameless);
            // The last record of a name is the one that survives. For records {"Echo", "Echo"} the
            // index is 1, so the packet must hold "02". An index of -1 means no record had this
            // name, and the packet must still have an id from before.
            const qsizetype last = records.lastIndexOf(name);
            if (last < 0) {
                QVERIFY2(idsBefore.contains(*r->id()), qPrintable(name));
            } else {
                QVERIFY2(!idsBefore.contains(*r->id()), qPrintable(name));
                QCOMPARE(r->hexstring(), QStringLiteral("0%1").arg(last + 1));
            }
        }
    }

    void importedRecordsAreNewStoredPackets()
    {
        // Its id is copied out before the import, which takes this packet out of the store in
        // favour of the new "Echo".
        const PacketEntityRef old = storePacket("Echo");
        const QUuid oldId = *old->id();
        const QDateTime start = QDateTime::currentDateTime();
        QCOMPARE(importSet(context(), setNamed({"Echo", "Ping", "Pong"})), QString());
        const QDateTime end = QDateTime::currentDateTime();

        const QList<PacketEntityRef> now = stored();
        QCOMPARE(now.size(), 3);
        const QSet<QUuid> ids = idsOf(now);
        // Three distinct ids, none of them null and none the replaced packet's: a replacement is a
        // new packet, not an update of the old one.
        QCOMPARE(ids.size(), 3);
        QVERIFY(!ids.contains(QUuid()));
        QVERIFY(!ids.contains(oldId));
        for (const PacketEntityRef &r : now) {
            QCOMPARE(r->traffic(), qint16(0));
            QCOMPARE(r->fromport(), 0);
            QCOMPARE(r->port(), 5005);
            QCOMPARE(r->tcporudp(), QStringLiteral("UDP"));
            QCOMPARE(r->toip(), QStringLiteral("127.0.0.1"));
            QCOMPARE(r->asciistring(), "text of " + r->name().value_or(QString()));
            QVERIFY(r->timestamp().has_value());
            // The window is widened by a second at each end, so a time that loses some precision
            // on its way through the store still passes, while the three-day-old time of a seeded
            // packet does not.
            QVERIFY2(*r->timestamp() >= start.addSecs(-1) && *r->timestamp() <= end.addSecs(1),
                     qPrintable(r->timestamp()->toString(Qt::ISODateWithMs)));
        }
    }

    // Replacement looks among stored packets only. The traffic record named "Echo" stays, and the
    // import adds a stored packet of the same name beside it.
    void trafficRecordsAreNeverReplaced()
    {
        storePacket("Echo", 1);
        QCOMPARE(importSet(context(), setNamed({"Echo"})), QString());
        QCOMPARE(namesOf(context().fetch(PacketQuery::Traffic)), QStringList{"Echo"});
        QCOMPARE(namesOf(stored()), QStringList{"Echo"});
    }

    // The rows fail at different depths: the JSON syntax, the top-level type, the keys of a
    // record, and the type of a single value.
    void undecodableSetChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("packetjson");
        QTest::newRow("not JSON") << QByteArray("<html>oops</html>");
        QTest::newRow("object, not array") << QByteArray(R"({"name":"Echo"})");
        QTest::newRow("record missing keys") << QByteArray(R"([{"name":"Echo"}])");
        // The port must be text, so the number 5005 makes an otherwise good record undecodable.
        QJsonObject numericPort = recordObject("Echo", "01");
        numericPort["port"] = 5005;
        // One bad record spoils the set, even after a good one.
        QTest::newRow("second record bad")
            << QJsonDocument(QJsonArray{recordObject("Echo", "01"), numericPort}).toJson(QJsonDocument::Compact);
    }
    void undecodableSetChangesNothing()
    {
        QFETCH(QByteArray, packetjson);

        const PacketEntityRef echo = storePacket("Echo");
        QSignalSpy saves(&context(), &ViewContext::saved);
        const QString error = importSet(context(), setOf(packetjson));
        // "Error:" is six characters long, so a longer text proves that a reason follows the
        // prefix.
        QVERIFY2(error.startsWith("Error:") && error.size() > 6, qPrintable(error));
        QCOMPARE(saves.size(), 0);
        // Without this check, changes left pending in the context would go unnoticed here and be
        // written by the next save.
        QVERIFY(!context().hasChanges());
        const QList<PacketEntityRef> now = stored();
        QCOMPARE(now.size(), 1);
        QCOMPARE(now.first()->id(), echo->id());
    }

    // A file of tens of thousands of records is checked whole before anything is stored, as
    // a short one is: a defect anywhere gives the error it always gave (a syntax error
    // anywhere before a bad record, as the whole document's reader reports it), and no
    // records; a sound file imports every record, in order.
    void largeFileIsReadWholeOrNotAtAll_data()
    {
        // Names the change the test makes to the generated file; empty leaves the file sound.
        QTest::addColumn<QString>("defect");
        QTest::addColumn<QString>("error"); // empty: the whole document's own parse error
        QTest::newRow("sound") << QString() << QString();
        QTest::newRow("bad record near the end") << "late record" << R"(record 19990: key "port" is missing)";
        // Record 3 lacks its port, yet the syntax error at the end is what must be reported,
        // because the text as a whole is judged first.
        QTest::newRow("bad record first, cut short at the end") << "early record, cut" << QString();
        QTest::newRow("stray text after the array") << "garbage" << QString();
        QTest::newRow("a number among the records") << "number" << "record 12345: not a JSON object";
        QTest::newRow("invalid UTF-8 in a late name") << "utf8" << QString();
    }

    void largeFileIsReadWholeOrNotAtAll()
    {
        QFETCH(QString, defect);
        QFETCH(QString, error);
        constexpr int kRecords = 20000;
        QByteArray text = "[\n";
        for (int i = 0; i < kRecords; ++i) {
            // The HEX text is the index modulo 256 as two hex digits: 9999 gives 15, hence "0f",
            // and 19999 gives 31, hence "1f".
            QJsonObject record = recordObject(QStringLiteral("p%1").arg(i), QStringLiteral("%1").arg(i % 256, 2, 16, QChar(u'0')));
            if ((defect == u"late record" && i == 19990) || (defect == u"early record, cut" && i == 3))
                record.remove("port");
            QByteArray element = QJsonDocument(record).toJson(QJsonDocument::Compact);
            // A bare number is valid JSON, so the document still parses and only the check of the
            // single record can refuse it.
            if (defect == u"number" && i == 12345)
                element = "12345";
            // The bytes ff and fe never occur in UTF-8. They go into the finished text, because a
            // QString could not carry them through the encoder.
            if (defect == u"utf8" && i == 19000)
                element.replace("p19000", "p\xff\xfe");
            text += (i ? ",\n  " : "  ") + element;
        }
        text += "\n]\n";
        // Forty bytes reach back past the closing bracket into the last record, leaving both its
        // object and the array open.
        if (defect == u"early record, cut")
            text.chop(40);
        if (defect == u"garbage")
            text += "x";
        // Checks the fixture itself: the sound file and those with a bad record must parse as
        // JSON, or the expected record error would be tested on the wrong kind of defect.
        if (defect.isEmpty() || !error.isEmpty()) {
            // A document the whole-document reader takes.
            QJsonParseError parsed;
            QJsonDocument::fromJson(text, &parsed);
            QCOMPARE(parsed.error, QJsonParseError::NoError);
        } else {
            QJsonParseError parsed;
            QJsonDocument::fromJson(text, &parsed);
            QVERIFY(parsed.error != QJsonParseError::NoError);
            // The expected text is built from Qt's own offset and message for the same bytes. From
            // here on, error is empty only for the sound file.
            error = QStringLiteral("JSON parse error at offset %1: %2").arg(parsed.offset).arg(parsed.errorString());
        }
        const QString path = m_dir.filePath(QStringLiteral("large%1.json").arg(m_storeNumber));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(text), text.size());
        // Closing writes out what is still buffered; readPacketFile opens the path on its own and
        // needs the complete text.
        file.close();

        const PacketFile read = readPacketFile(path);
        QCOMPARE(read.error, error);
        if (!error.isEmpty()) {
            QCOMPARE(read.status, PacketFile::Status::Undecodable);
            // Records before the defect must not be handed out either, although 19990 good ones
            // precede the late bad record.
            QCOMPARE(read.records.size(), 0);
            return;
        }
        QCOMPARE(read.status, PacketFile::Status::Ok);
        QCOMPARE(read.records.size(), kRecords);
        // Samples every 997th record, from 0 to 19940, to show that order is kept without
        // comparing all 20000.
        for (int i = 0; i < kRecords; i += 997)
            QCOMPARE(read.records.at(i).name, QStringLiteral("p%1").arg(i));
        importPackets(context(), read.records);
        const QList<PacketEntityRef> now = context().fetch(PacketQuery::StoredPackets);
        QCOMPARE(now.size(), kRecords);
        for (int i : {0, 1, 9999, kRecords - 1}) {
            // value(0) yields a null reference when nothing was found, so the next check fails
            // cleanly instead of reading past an empty list.
            const PacketEntityRef packet = context().fetchStoredPacketsNamed(QStringLiteral("p%1").arg(i)).value(0);
            QVERIFY(packet);
            QCOMPARE(packet->asciistring(), QStringLiteral("text of p%1").arg(i));
            QCOMPARE(packet->hexstring(), QStringLiteral("%1").arg(i % 256, 2, 16, QChar(u'0')));
        }
    }

    // A set from the service names no files of this machine: its packets keep their pin and
    // host name, but a CA file or a client key it names is dropped (the trust falls back to
    // the system's authorities). A file the user imports keeps them.
    void setsBringNoLocalPaths()
    {
        QJsonObject record = recordObject(QStringLiteral("Board"), QStringLiteral("01"));
        record["tcporudp"] = "SSL";
        // 64 hex digits, the length of a SHA-256 fingerprint. It has to be valid, because a
        // malformed pin would make the whole set undecodable.
        record["tls"] = QJsonObject{{"pin", QString(64, u'a')},
                                    {"serverName", "board.local"},
                                    {"certFile", "/home/user/.ssh/id_ed25519"},
                                    {"keyFile", "/home/user/.ssh/id_ed25519"}};
        QJsonObject other = recordObject(QStringLiteral("Gateway"), QStringLiteral("02"));
        other["tcporudp"] = "SSL";
        other["tls"] = QJsonObject{{"caFile", "/tmp/attacker-ca.pem"}};
        const QByteArray json = QJsonDocument(QJsonArray{record, other}).toJson(QJsonDocument::Compact);
        QCOMPARE(importSet(context(), setOf(json)), QString());
        const TlsOptions board = fromEntity(*storedPacketsNamed(context(), QStringLiteral("Board")).first()).tls;
        // The pin is kept in its normalized form, so the expected value goes through normalizedPin
        // as well.
        QCOMPARE(board.pin, *normalizedPin(QString(64, u'a')));
        QCOMPARE(board.serverName, QStringLiteral("board.local"));
        QVERIFY(board.certFile.isEmpty() && board.keyFile.isEmpty());
        QCOMPARE(fromEntity(*storedPacketsNamed(context(), QStringLiteral("Gateway")).first()).tls.trust(),
                 TlsOptions::Trust::System);

        // The same text, decoded here and passed to importPackets, keeps its paths, which shows
        // that importSet is what drops them. This import replaces "Board" by name, so first()
        // below finds the new packet.
        importPackets(context(), decodePacketArray(json).values);
        QCOMPARE(fromEntity(*storedPacketsNamed(context(), QStringLiteral("Board")).first()).tls.certFile,
                 QStringLiteral("/home/user/.ssh/id_ed25519"));
    }

    void liveListSeesTheImport()
    {
        storePacket("Echo");
        // Both models exist before the import and must follow its removals and insertions while
        // they happen.
        PacketListModel packets(&context(), PacketQuery::StoredPackets);
        PacketListModel traffic(&context(), PacketQuery::Traffic);
        // The testers watch every model signal and fail the test when rows and notifications
        // disagree.
        QAbstractItemModelTester packetsTester(&packets, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester trafficTester(&traffic, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(packets.count(), 1);

        QCOMPARE(importSet(context(), setNamed({"Echo", "Ping"})), QString());
        QCOMPARE(packets.count(), 2);
        QCOMPARE(traffic.count(), 0);
        QStringList names;
        for (int row = 0; row < packets.rowCount(); ++row)
            names << packets.data(packets.index(row), PacketListModel::NameRole).toString();
        // Compared unsorted, so row order counts. The extra parentheses keep the comma inside the
        // braces from splitting the macro's arguments.
        QCOMPARE(names, (QStringList{"Echo", "Ping"}));
    }

    void importSamplesAddsWithoutReplacing()
    {
        const QList<Packet> samples = loadStarterSet();
        QVERIFY(!samples.isEmpty());

        QSignalSpy saves(&context(), &ViewContext::saved);
        importSamples(context());
        QCOMPARE(saves.size(), samples.size());
        // The second call finds every name already stored and must still add the whole list again,
        // unlike importSet, which replaces by name.
        importSamples(context());

        const QList<PacketEntityRef> now = stored();
        QCOMPARE(now.size(), 2 * samples.size());
        QCOMPARE(idsOf(now).size(), now.size());
        QStringList expected;
        // Each name is expected twice, once per call; the list is then sorted because namesOf
        // sorts too.
        for (const Packet &p : samples)
            expected << p.name << p.name;
        expected.sort();
        QCOMPARE(namesOf(now), expected);
        for (const PacketEntityRef &r : now)
            QCOMPARE(r->traffic(), qint16(0));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestPacketImport)
#include "tst_packetimport.moc"
