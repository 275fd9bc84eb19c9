// The screen controllers driven as the screens drive them, without QML: over a real store
// file, a real network engine on the loopback interface and a real HTTPS packet-set service.

#include "engine/packetnetwork.h"
#include "packet/packetjson.h"
#include "models/packetlistmodel.h"
#include "store/packetactions.h"
#include "store/persistence.h"
#include "settings/settings.h"
#include "models/cloudsetmodel.h"
#include "controllers/packeteditcontroller.h"
#include "controllers/tlsoptionseditor.h"
#include "controllers/packetlistcontroller.h"

#include "support/hexcases.h"
#include "support/httpsservice.h"
#include "support/testca.h"
#include "support/teststore.h"

#include <QAbstractItemModelTester>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

using Tester = QAbstractItemModelTester;
// In QtTest mode a model that breaks the item-model contract, for instance by announcing row
// changes that don't match its rowCount(), fails the running test function. The testers stay
// attached while the tests act, so the signals sent during inserts, removals and resets are
// checked too.
constexpr auto reporting = QAbstractItemModelTester::FailureReportingMode::QtTest;

// Stored packets start out well in the past, so a save that forgets to take the time now shows.
const QDateTime longAgo = QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 600), Qt::UTC);

// Reads the names in row order, so comparing the result with a list checks the order of the rows
// as well as their content. It takes a reference: a caller that dereferences list.model() must
// have given the controller a context first, since model() is null without one.
QStringList rowNames(const QAbstractItemModel &model)
{
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row)
        names << model.index(row, 0).data(PacketListModel::NameRole).toString();
    return names;
}

// Ids come back as text, in row order. Names can repeat in this program, so tests use these ids to
// tell which of two equally named rows went or stayed.
QStringList rowIds(const QAbstractItemModel &model)
{
    QStringList ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids << model.index(row, 0).data(PacketListModel::IdRole).toString();
    return ids;
}

// Keeps the order of the records, which lets a test compare stored() by position. A record without
// a name reads as an empty string, so it still takes its place in the list and a count mismatch
// can't hide.
QStringList namesOf(const QList<PacketEntityRef> &records)
{
    QStringList names;
    for (const PacketEntityRef &record : records)
        names << record->name().value_or(QString());
    return names;
}

// QHash::insert overwrites an existing key, so when two records share a name the id of the later
// one is kept. Look up only names that are unique in the given records; saveRenamedPacket stores
// "New" twice and therefore asks for "Old" and "new" alone.
QHash<QString, QUuid> idsByName(const QList<PacketEntityRef> &records)
{
    QHash<QString, QUuid> ids;
    for (const PacketEntityRef &record : records)
        ids.insert(record->name().value_or(QString()), record->id().value_or(QUuid()));
    return ids;
}

// The stored packets' order: code points, so "Zulu" comes before "alpha" and "HTTP " before "HTTPS".
QStringList inCodePointOrder(QStringList names)
{
    // toUcs4() compares whole code points. A plain QString comparison goes by UTF-16 units and
    // would put a character above U+FFFF, stored as surrogates from D800 up, before one such as
    // U+FF01.
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); });
    return names;
}

// The window is one second wider at both ends, so a time that lost its fraction on the way still
// passes: with a start of 12:00:00.700, a stored 12:00:00.000 is later than 11:59:59.700. A
// missing time is not now, and longAgo lies far outside the window.
bool isNow(const std::optional<QDateTime> &time, const QDateTime &start, const QDateTime &end)
{
    return time && *time >= start.addSecs(-1) && *time <= end.addSecs(1);
}

// A set record as the service sends it; the HEX text tells which record a stored packet came from.
QJsonObject recordObject(const QString &name, const QString &hex)
{
    // Every value is a JSON string, the port included; importSetThatDoesNotDecode puts a number
    // there to make a record the import refuses. The ASCII text travels as Base64 of the name's
    // UTF-8 bytes, so "Echo" is sent as "RWNobw==".
    return {{"name", name},
            {"asciistring", QString::fromLatin1(name.toUtf8().toBase64())},
            {"errorstring", ""},
            {"fromip", ""},
            {"hexstring", hex},
            {"port", "5005"},
            {"tcporudp", "UDP"},
            {"toip", "127.0.0.1"}};
}

// Records named as given, the n-th with HEX text "0n".
QString packetjsonNamed(const QStringList &names)
{
    QJsonArray array;
    // The position becomes the HEX text: {"Echo", "Ping"} gives "01" and "02". That holds for up
    // to nine names, as a tenth would get the three digits "010". importSet uses the number to
    // prove which of several records of one name was kept.
    for (qsizetype i = 0; i < names.size(); ++i)
        array.append(recordObject(names[i], QStringLiteral("0%1").arg(i + 1)));
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// The count is free text and need not agree with the records in packetjson: twinSets says "12" for
// a set of two. The initialiser below goes by position and its values are all texts, so a change
// in the member order of PacketJSONSet would swap fields without a compile error.
PacketJSONSet setOf(const QString &name, const QString &count, const QString &packetjson,
                    const QString &description = QStringLiteral("a set"))
{
    return {name, description, count, "/p", "someone", "2024-01-01", packetjson};
}

// The packetjson member goes in as a string, so the records are JSON text inside JSON. A fetch
// decodes the outer array, and the inner text is decoded when a set is imported. That is why a set
// can be listed and still fail in importSet.
QByteArray setsBody(const QList<PacketJSONSet> &sets)
{
    QJsonArray array;
    for (const PacketJSONSet &s : sets) {
        array.append(QJsonObject{{"name", s.name},
                                 {"description", s.description},
                                 {"count", s.count},
                                 {"path", s.path},
                                 {"user", s.user},
                                 {"lastupdate", s.lastupdate},
                                 {"packetjson", s.packetjson}});
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// The set bodies the service hands out, kept so a test can compare against what was sent.
const QList<PacketJSONSet> twinSets{
    setOf("Same", "12", packetjsonNamed({"Echo", "Ping"}), "first of the name"),
    setOf("Same", "3", packetjsonNamed({"Pong"}), "second of the name"),
};
// Differs from twinSets in size and content, so a test that fetches this after another answer can
// tell the two apart.
const QList<PacketJSONSet> soloSets{setOf("Solo", "1", packetjsonNamed({"Solo packet"}))};

// The packet list and the editor, wired as the window wires them.
struct ListAndEditor {
    // Members are destroyed in reverse order, so the editor goes first and Qt drops the connection
    // with it; the list has no receiver left when its own turn comes.
    PacketListController list;
    PacketEditController editor;
    explicit ListAndEditor(ViewContext &context)
    {
        list.setViewContext(&context);
        editor.setViewContext(&context);
        // Both objects live in one thread, so this connection is a direct call: when openPacket()
        // returns, the editor already holds the packet and a test can check it without running an
        // event loop.
        QObject::connect(&list, &PacketListController::editorRequested, &editor, &PacketEditController::setPacket);
    }
};

} // namespace

// The certificate authority and the HTTPS service are set up once in initTestCase and shared by
// the whole run, while init gives each test function, and each data row, an empty store of its
// own. Tests put records in through storePacket, act through a controller or model, and then
// compare three things: what the object shows, which signals it sent and what stored() and
// traffic() read back from the context.
class TestScreenControllers : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared after m_dir and so destroyed before it: the store lets go of its file before the
    // temporary directory is removed.
    std::unique_ptr<PersistenceController> m_store;
    // Raised by init before use, so the first file is store1.sqlite. The tests that write settings
    // or import files put the same number in those names, which keeps data rows of one function
    // from sharing a file.
    int m_storeNumber = 0;
    // Must have issued the service's certificate and been trusted in this process before the first
    // fetch; otherwise the TLS handshake would fail and the cloud tests would see a connection
    // error in place of the answer they check.
    TestCa m_ca;
    // Its request log runs on from test to test. Tests therefore note the size before they act and
    // check the difference, not an absolute number.
    HttpsService m_service;

    // The reference is good until init replaces the store, so objects that hold it must not
    // outlive their test function. The controllers in this class are locals for that reason.
    ViewContext &context() { return m_store->container().viewContext(); }
    // Fetches again at each call, so the result reflects the latest save. The records come sorted
    // by name in code-point order, which the tests rely on when they use first() or at(n): "New",
    // "Old", "new".
    QList<PacketEntityRef> stored() { return context().fetch(PacketQuery::StoredPackets); }
    QList<PacketEntityRef> traffic() { return context().fetch(PacketQuery::Traffic); }
    // Gives the address as a user would enter it. The fetch adds "/json" itself, so
    // urlOf("/twins") ends up as a request for /twins/json, the path under which the response is
    // registered.
    QString urlOf(const char *path) const { return m_service.baseUrl() + QLatin1String(path); }

    // Stores a complete UDP packet, or a traffic record when traffic is 1. Tests that need other
    // values change the returned record and must call context().save() again, because the record
    // was already saved here with the defaults.
    PacketEntityRef storePacket(const QString &name, const QString &hex = QStringLiteral("ff"), qint16 traffic = 0)
    {
        const PacketEntityRef record = context().createEntity();
        record->setId(QUuid::createUuid());
        record->setName(name);
        record->setHexstring(hex);
        record->setAsciistring(asciiFor(hex));
        record->setErrorstring(QString());
        record->setFromip(QString());
        record->setToip(QStringLiteral("10.1.2.3"));
        record->setPort(5005);
        record->setFromport(0);
        record->setRequestpath(QStringLiteral("/path"));
        record->setTcporudp(QStringLiteral("UDP"));
        record->setTimestamp(longAgo);
        record->setTraffic(traffic);
        // Saving here makes the record visible to a list that is already attached, and it also
        // emits a save. A spy that is to count the saves of the action under test has to be
        // created after the last call of this method.
        context().save();
        return record;
    }
    // The text names the HEX it belongs to but is not what those bytes decode to.
    // saveOpenedPacketReplacesIt expects it back unchanged, which shows that a packet whose HEX is
    // already canonical keeps its ASCII text when saved.
    static QString asciiFor(const QString &hex) { return QStringLiteral("text for ") + hex; }

    // Gives the first row of that name, or -1 when there is none. With two packets of one name it
    // can't reach the second.
    int rowOf(const PacketListController &list, const QString &name)
    {
        return int(rowNames(*list.model()).indexOf(name));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes first, so that whatever asks for a standard location later gets the test
        // directories and not the user's own settings or data.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_ca.create(&error), qPrintable(error));
        // The certificate has to cover the host used in the service's base URL. Name and both
        // loopback addresses are included, so the check passes whichever of them the URL contains
        // or the name resolves to.
        const TestCa::Issued cert = m_ca.issue("localhost", {"localhost"}, {"127.0.0.1", "::1"}, &error);
        QVERIFY2(!cert.isNull(), qPrintable(error));
        // Follows the issuing, which needs the authority to exist, and precedes the first request.
        // The trust holds for this process and leaves the machine's certificate store alone.
        m_ca.trustInThisProcess();
        QVERIFY(m_service.listen(cert.certificate, cert.key));

        // Responses are keyed by the full request path, with the "/json" that the fetch appends.
        // Tests name the part before it.
        m_service.setResponse("/twins/json", HttpsService::reply(setsBody(twinSets)));
        m_service.setResponse("/solo/json", HttpsService::reply(setsBody(soloSets)));
        m_service.setResponse("/empty/json", HttpsService::reply("[]"));
        // The refusal comes with status 200 and plain text, so the HTTP status tells the client
        // nothing; the "Error:" text in the body is what it has to recognise and pass on.
        m_service.setResponse("/refused/json", HttpsService::reply("Error:Unknown user or wrong password", 200, "text/plain"));
        HttpsService::Response closed;
        closed.kind = HttpsService::Response::Kind::CloseWithoutBody;
        m_service.setResponse("/closed/json", closed);
        // Well-formed JSON of the wrong shape: parsing succeeds and the check for an array has to
        // reject it.
        m_service.setResponse("/object/json", HttpsService::reply(R"({"name":"not a list"})"));
    }

    // A fresh store file for every test.
    void init()
    {
        // Closes the old store before the new one is opened. The assignment alone would evaluate
        // openStore first and keep two stores open for a moment.
        m_store.reset();
        m_store = openStore(m_dir.filePath(QStringLiteral("store%1.sqlite").arg(++m_storeNumber)));
        QVERIFY(m_store);
    }

    // ---- the packet list ----

    void listWorksWithPartialSetUp()
    {
        // Takes one controller through its three states: no context, a context without an engine,
        // and the context taken away again. The packets exist from the start, so a no-op action
        // can be told from one that had nothing to act on.
        storePacket("Alpha");
        storePacket("Beta");

        PacketListController list;
        QSignalSpy opened(&list, &PacketListController::editorRequested);
        QSignalSpy sent(&list, &PacketListController::packetSent);
        QSignalSpy counts(&list, &PacketListController::countChanged);
        QCOMPARE(list.editMode(), false);
        // Without a context there is no model at all, not an empty one. Views and callers have to
        // cope with null, while count() and title() still answer.
        QVERIFY(!list.model());
        QCOMPARE(list.count(), 0);
        QCOMPARE(list.title(), QStringLiteral("No packets"));

        // Nothing to act on yet: every action is a no-op.
        list.importSamples();
        list.deleteItems({0, 1});
        list.sendAndSpin(0);
        list.openPacket(0);
        QCOMPARE(opened.size(), 0);
        QCOMPARE(sent.size(), 0);
        QCOMPARE(stored().size(), 2);

        // The spy is made before the context is set, so the change itself is counted. Going from
        // no rows to two must give a single countChanged, not one for each row.
        QSignalSpy contexts(&list, &PacketListController::viewContextChanged);
        list.setViewContext(&context());
        {
            // The block ends the tester's life before setViewContext(nullptr) takes the model
            // away, so it can't look at a model that is gone.
            Tester tester(list.model(), reporting);
            QCOMPARE(contexts.size(), 1);
            QCOMPARE(counts.size(), 1);
            QCOMPARE(list.count(), 2);
            QCOMPARE(list.title(), QStringLiteral("Packets"));
            QCOMPARE(rowNames(*list.model()), (QStringList{"Alpha", "Beta"}));

            // A context but no engine: a send does nothing, not even a traffic record.
            list.sendAndSpin(0);
            QCOMPARE(sent.size(), 0);
            QCOMPARE(traffic().size(), 0);

            // The list follows later saves.
            storePacket("Gamma");
            QCOMPARE(list.count(), 3);
            // One signal for the step from two rows to three; the third follows below, when taking
            // the context away brings the count from three to zero.
            QCOMPARE(counts.size(), 2);
        }

        // Taking the store away empties the list again and leaves the actions harmless.
        list.setViewContext(nullptr);
        QVERIFY(!list.model());
        QCOMPARE(counts.size(), 3);
        QCOMPARE(list.count(), 0);
        QCOMPARE(list.title(), QStringLiteral("No packets"));
        list.deleteItems({0});
        list.openPacket(0);
        QCOMPARE(opened.size(), 0);
        // Detaching the list touches nothing in the store, and the deletion asked for without a
        // context did not reach it either: Alpha, Beta and Gamma are still there.
        QCOMPARE(stored().size(), 3);
    }

    // Checks what counts as a row, how rows are ordered, and that importing samples adds to what
    // is stored. Unlike the import from a file, importSamples replaces nothing of the same name.
    void listShowsStoredPacketsOnly()
    {
        PacketListController list;
        list.setViewContext(&context());
        Tester tester(list.model(), reporting);
        QSignalSpy counts(&list, &PacketListController::countChanged);
        QCOMPARE(list.title(), QStringLiteral("No packets"));

        // A traffic record goes through the same context but never becomes a row.
        storePacket("Heard", "01", 1);
        QCOMPARE(traffic().size(), 1);
        QCOMPARE(list.count(), 0);
        QCOMPARE(list.model()->rowCount(), 0);
        QCOMPARE(list.title(), QStringLiteral("No packets"));
        // The save of a traffic record reaches the list as well, but as its count stays at zero no
        // signal may go out.
        QCOMPARE(counts.size(), 0);

        const QList<Packet> samples = loadStarterSet();
        // With fewer than two samples the comparison of the order below would prove little, so
        // this guards the test's own data.
        QVERIFY(samples.size() > 1);
        // Lower case sorts after every capital by code point, whatever a locale would say.
        storePacket("alpha");
        storePacket("Zulu");
        list.importSamples();
        QCOMPARE(list.title(), QStringLiteral("Packets"));
        QCOMPARE(list.count(), int(samples.size()) + 2);
        QVERIFY(!counts.isEmpty());

        // The two packets stored by hand are joined with the samples and the whole is sorted by
        // the test's own comparison, so the expected order doesn't depend on the order in which
        // the sample set lists its packets.
        QStringList expected{"alpha", "Zulu"};
        for (const Packet &p : samples)
            expected << p.name;
        QCOMPARE(rowNames(*list.model()), inCodePointOrder(expected));

        // A second import adds every sample again; each record has an id of its own.
        list.importSamples();
        QCOMPARE(list.count(), 2 * int(samples.size()) + 2);
        const QStringList ids = rowIds(*list.model());
        // A set drops repeats, so its size equals the list's size only if no id occurs twice. The
        // next line rules out rows that have no id.
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());
        QVERIFY(!ids.contains(QString()));
        for (const Packet &p : samples)
            QCOMPARE(int(rowNames(*list.model()).count(p.name)), 2);
        QCOMPARE(traffic().size(), 1);
    }

    // Rows are given as positions in the list before the deletion, and the names must be listed in
    // the list's own order, because deleteItems first checks that the rows match them.
    void deleteItems_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<int>>("rows");
        QTest::addColumn<QStringList>("remaining");

        // Rows 3, 0 and 4 are D, A and E, which leaves B and C; the second 3 has no further
        // effect. Taking the numbers one after another against a shrinking list would hit wrong
        // rows: with A gone, row 4 no longer exists.
        QTest::newRow("unsorted, with a duplicate")
            << QStringList{"A", "B", "C", "D", "E"} << QList<int>{3, 0, 3, 4} << QStringList{"B", "C"};
        // Rows of one name are told apart: only the chosen one goes.
        QTest::newRow("one of two of a name") << QStringList{"Twin", "Twin", "Z"} << QList<int>{1}
                                              << QStringList{"Twin", "Z"};
        // Of these four numbers only row 1 exists in a list of two, so B goes and A stays. Bad
        // numbers don't stop the good one from being carried out.
        QTest::newRow("rows past the end ignored") << QStringList{"A", "B"} << QList<int>{-1, 1, 2, 99}
                                                   << QStringList{"A"};
        QTest::newRow("no existing row") << QStringList{"A"} << QList<int>{5} << QStringList{"A"};
        QTest::newRow("every row") << QStringList{"A", "B"} << QList<int>{1, 0} << QStringList{};
    }
    void deleteItems()
    {
        QFETCH(QStringList, names);
        QFETCH(QList<int>, rows);
        QFETCH(QStringList, remaining);

        for (const QString &name : std::as_const(names))
            storePacket(name);
        storePacket("Heard", "01", 1);
        PacketListController list;
        list.setViewContext(&context());
        Tester tester(list.model(), reporting);
        QCOMPARE(rowNames(*list.model()), names);

        const QStringList idsBefore = rowIds(*list.model());
        QSet<QString> expectedIds(idsBefore.begin(), idsBefore.end());
        // QList::value gives an empty string for a row outside the list, and removing that from
        // the set changes nothing. The expected ids thus follow the rule under test, that such
        // rows are ignored, without a range check here.
        for (int row : std::as_const(rows))
            expectedIds.remove(idsBefore.value(row));

        // Created after the set-up saves, so it counts those of the deletion alone.
        QSignalSpy saves(&context(), &ViewContext::saved);
        list.deleteItems(rows);
        // However many rows go, there is one save; when no given row exists there is none. The
        // sizes are compared because expectedIds shrinks only if at least one row was real.
        QCOMPARE(saves.size(), expectedIds.size() == idsBefore.size() ? 0 : 1);

        QCOMPARE(rowNames(*list.model()), remaining);
        // The model and the store are checked separately: a row could vanish from the view while
        // its record stayed in the file's context, or the other way round.
        QCOMPARE(namesOf(stored()), remaining);
        const QStringList idsAfter = rowIds(*list.model());
        QCOMPARE(QSet<QString>(idsAfter.begin(), idsAfter.end()), expectedIds);
        QCOMPARE(list.title(), remaining.isEmpty() ? QStringLiteral("No packets") : QStringLiteral("Packets"));
        QCOMPARE(traffic().size(), 1);
    }

    // Undo stores again exactly what the last deletion removed (ids, times, every field),
    // once; a later deletion has its own offer.
    void undoRestoresTheLastDeletion()
    {
        for (const char *name : {"A", "B", "C"})
            storePacket(name);
        PacketListController list;
        list.setViewContext(&context());
        const QStringList idsBefore = rowIds(*list.model());
        QSignalSpy offers(&list, &PacketListController::undoChanged);
        // Rows 0 and 2 are A and C, so one deletion takes two packets that were not neighbours,
        // and undo has to put both back around B.
        list.deleteItems({0, 2});
        QCOMPARE(namesOf(stored()), QStringList{"B"});
        QCOMPARE(list.undoText(), QStringLiteral("Deleted 2 packets"));
        QCOMPARE(offers.size(), 1);

        QSignalSpy saves(&context(), &ViewContext::saved);
        list.undoDelete();
        QCOMPARE(saves.size(), 1);
        QCOMPARE(list.undoText(), QString());
        // Equal ids in equal order show that the records came back as themselves. Packets
        // recreated from their content would have new ids, and a changed name would move the row.
        QCOMPARE(rowIds(*list.model()), idsBefore);
        for (const PacketEntityRef &record : stored()) {
            // The old time must survive: undo is not an edit, so it may not stamp the records with
            // the current time as a save from the editor does.
            QCOMPARE(record->timestamp(), std::optional<QDateTime>(longAgo));
            QCOMPARE(record->requestpath(), std::optional<QString>(QStringLiteral("/path")));
            QCOMPARE(record->hexstring(), std::optional<QString>(QStringLiteral("ff")));
        }
        // Nothing more to undo: a second Undo stores nothing.
        list.undoDelete();
        QCOMPARE(saves.size(), 1);
        QCOMPARE(stored().size(), 3);

        // The list is A, B, C again. Deleting row 1 takes B, and row 0 of the remaining A, C takes
        // A. The second offer replaces the first, so undo brings A back while B stays deleted,
        // which leaves A and C.
        list.deleteItems({1});
        QCOMPARE(list.undoText(), QStringLiteral("Deleted “B”"));
        list.deleteItems({0});
        QCOMPARE(list.undoText(), QStringLiteral("Deleted “A”"));
        list.undoDelete();
        QCOMPARE(namesOf(stored()), (QStringList{"A", "C"}));
        // Dismissed, the offer is gone and the deletion stands.
        list.deleteItems({0});
        list.dismissUndo();
        list.undoDelete();
        QCOMPARE(namesOf(stored()), QStringList{"C"});
    }

    // Import… reads the file, then waits: the question names the file and what it replaces;
    // nothing is stored before confirmImport, and a file that is no packet file is said.
    void importFromAFile()
    {
        // Two packets share the name found in the file, so the replacement removes two records for
        // one imported. The note counts records, hence "2 stored packets" followed by a single
        // name.
        storePacket("Slow TCP status");
        storePacket("Slow TCP status");
        storePacket("Other");
        const QString path = m_dir.filePath(QStringLiteral("import%1.json").arg(m_storeNumber));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"([{"name":"Slow TCP status","asciistring":"aGk=","errorstring":"","fromip":"","hexstring":"68 69",)"
                   R"("port":"80","tcporudp":"TCP","toip":"10.0.0.1"},)"
                   R"({"name":"New one","asciistring":"aGk=","errorstring":"","fromip":"","hexstring":"68 69",)"
                   R"("port":"80","tcporudp":"TCP","toip":"10.0.0.1"}])");
        // Closing writes out what QFile still buffers. Without it prepareImport could read an
        // empty or cut-off file.
        file.close();
        PacketListController list;
        list.setViewContext(&context());
        list.prepareImport(QUrl::fromLocalFile(path));
        QVERIFY(list.importPending());
        // The question shows the bare file name, while the message after the import gives the
        // whole path.
        QCOMPARE(list.importQuestion(), QStringLiteral("Import 2 packets from “%1”?").arg(QFileInfo(path).fileName()));
        QCOMPARE(list.importNote(), QStringLiteral("Replaces 2 stored packets: Slow TCP status"));
        QCOMPARE(stored().size(), 3);
        list.cancelImport();
        QVERIFY(!list.importPending());
        list.confirmImport(); // nothing waits any more
        QCOMPARE(stored().size(), 3);

        list.prepareImport(QUrl::fromLocalFile(path));
        list.confirmImport();
        // Three packets before and three after: both old "Slow TCP status" records went, and the
        // file brought one of that name and "New one". "Other" isn't named in the file and is left
        // alone.
        QCOMPARE(namesOf(stored()), (QStringList{"New one", "Other", "Slow TCP status"}));
        QCOMPARE(list.importMessage(), QStringLiteral("Imported 2 packets from %1.").arg(path));
        QVERIFY(!list.importFailed());

        // A file that can't be read is reported by prepareImport itself. There is nothing to
        // confirm then, so importPending stays false and the failure is told through importFailed
        // and importMessage.
        list.prepareImport(QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("missing.json"))));
        QVERIFY(!list.importPending());
        QVERIFY(list.importFailed());
        QVERIFY2(list.importMessage().startsWith(QStringLiteral("Could not read ")), qPrintable(list.importMessage()));
    }

    void replacementNotes()
    {
        QList<PacketEntityRef> replaced;
        QCOMPARE(replacementNote(replaced), QStringLiteral("Replaces no stored packet."));
        // Eight records with seven different names. The number in the note counts records, the
        // names are listed once each and cut after five, and "2 more" counts the names left over,
        // F and G, not records.
        for (const char *name : {"A", "B", "B", "C", "D", "E", "F", "G"})
            replaced << storePacket(name);
        QCOMPARE(replacementNote(replaced.mid(0, 1)), QStringLiteral("Replaces 1 stored packet: A"));
        QCOMPARE(replacementNote(replaced.mid(0, 3)), QStringLiteral("Replaces 3 stored packets: A, B"));
        QCOMPARE(replacementNote(replaced), QStringLiteral("Replaces 8 stored packets: A, B, C, D, E and 2 more"));
    }

    void sendAndSpinSendsOverUdp()
    {
        QUdpSocket receiver;
        // Port 0 lets the system pick a free port, which localPort() reports afterwards. The
        // receiver must be bound before the packet is sent, or the datagram would be lost.
        QVERIFY(receiver.bind(QHostAddress::LocalHost, 0));
        Settings settings(m_dir.filePath(QStringLiteral("send%1.ini").arg(m_storeNumber)));
        ListenerOverrides overrides;
        // Asks for no fixed port and turns the TCP listener off, so the engine doesn't compete for
        // a port that is in use on the machine. The test sends and needs no listener of its own.
        overrides.udpPort = QStringLiteral("0");
        overrides.tcpOn = false;
        PacketNetwork engine(settings, overrides);

        // Sorts before "Ping" and puts it in row 1. A send that ignored its row argument and took
        // the first packet would go to the wrong address and be noticed.
        storePacket("Aside");
        const PacketEntityRef record = storePacket("Ping", "de ad 00 ef");
        record->setToip(QStringLiteral("127.0.0.1"));
        record->setPort(receiver.localPort());
        // storePacket has already saved the record with its default address. This second save
        // makes the receiver's address and port the ones the list sends to.
        context().save();

        PacketListController list;
        list.setViewContext(&context());
        list.setNetwork(&engine);
        Tester tester(list.model(), reporting);
        QSignalSpy sent(&list, &PacketListController::packetSent);
        const int row = rowOf(list, "Ping");
        QCOMPARE(row, 1);

        // The list has rows 0 and 1, so these are the nearest numbers outside it at either end.
        // Neither may emit packetSent or leave a record.
        list.sendAndSpin(2);
        list.sendAndSpin(-1);
        QCOMPARE(sent.size(), 0);
        QCOMPARE(traffic().size(), 0);

        const QDateTime start = QDateTime::currentDateTime();
        list.sendAndSpin(row);
        QCOMPARE(sent.size(), 1);
        // packetSent carries the row it was called with, and has gone out by the time sendAndSpin
        // returns.
        QCOMPARE(sent.first().first().toInt(), row);

        // Even on the loopback interface a datagram arrives in its own time, so the test waits for
        // it instead of reading at once. Five seconds is a limit, not a delay: the macro returns
        // as soon as the condition holds.
        QTRY_VERIFY_WITH_TIMEOUT(receiver.hasPendingDatagrams(), 5000);
        const QNetworkDatagram datagram = receiver.receiveDatagram();
        QCOMPARE(datagram.data(), QByteArray::fromHex("dead00ef"));

        // The record lands in the list's own store, never among the packets.
        const QList<PacketEntityRef> log = traffic();
        QCOMPARE(log.size(), 1);
        const PacketEntity &r = *log.first();
        QCOMPARE(r.traffic(), qint16(1));
        // The sender of an outgoing packet is logged as the word "You", not as an address.
        QCOMPARE(r.fromip(), QStringLiteral("You"));
        QCOMPARE(r.toip(), QStringLiteral("127.0.0.1"));
        QCOMPARE(r.port(), qint32(receiver.localPort()));
        QCOMPARE(r.hexstring(), QStringLiteral("de ad 00 ef"));
        QCOMPARE(r.tcporudp(), QStringLiteral("UDP"));
        // An unset error and an empty one both mean success here.
        QCOMPARE(r.errorstring().value_or(QString()), QString());
        QVERIFY(isNow(r.timestamp(), start, QDateTime::currentDateTime()));
        // Two packets were stored and two are listed: the traffic record shares the context but
        // doesn't count as a row.
        QCOMPARE(list.count(), 2);
    }

    void sendAndSpinRecordsBadPort_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("port");
        // The rows stand just outside the valid range of 1 to 65535 and further out, for both
        // methods. Cut to 16 bits, 65536 would become 0 and 70000 would become 4464, a port that
        // works, so the check has to happen on the full number.
        QTest::newRow("UDP, port 0") << "UDP" << 0;
        QTest::newRow("UDP, port 70000") << "UDP" << 70000;
        QTest::newRow("TCP, port 65536") << "TCP" << 65536;
        QTest::newRow("TCP, port -1") << "TCP" << -1;
    }
    void sendAndSpinRecordsBadPort()
    {
        QFETCH(QString, method);
        QFETCH(int, port);

        Settings settings(m_dir.filePath(QStringLiteral("badport%1.ini").arg(m_storeNumber)));
        ListenerOverrides overrides;
        overrides.udpPort = QStringLiteral("0");
        overrides.tcpOn = false;
        PacketNetwork engine(settings, overrides);

        const PacketEntityRef record = storePacket("Nowhere", "01 02");
        record->setToip(QStringLiteral("127.0.0.1"));
        record->setTcporudp(method);
        record->setPort(port);
        context().save();

        PacketListController list;
        list.setViewContext(&context());
        list.setNetwork(&engine);
        QSignalSpy sent(&list, &PacketListController::packetSent);
        list.sendAndSpin(0);
        // packetSent says the send was dealt with, not that it succeeded. The outcome is found in
        // the traffic record's error text.
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().first().toInt(), 0);

        const QList<PacketEntityRef> log = traffic();
        QCOMPARE(log.size(), 1);
        QCOMPARE(log.first()->errorstring(), QStringLiteral("Port out of range"));
        QCOMPARE(log.first()->fromip(), QStringLiteral("You"));
        // The record keeps the number as it was stored in the packet, so the log shows what was
        // wrong with it.
        QCOMPARE(log.first()->port(), port);
        // The TCP rows must fail before a connection is set up, so the engine has none to show.
        QVERIFY(engine.connectionMap().empty());
    }

    void openPacketHandsOverItsContent()
    {
        // Takes row 0, so the packet under test is not the one a wrong row number would most
        // likely give.
        storePacket("Before");
        // Built by hand and not with storePacket, so that each text and number has a value of its
        // own and two swapped fields can't compare equal. Traffic is left unset; the record is
        // still listed and its copy reads 0.
        const PacketEntityRef record = context().createEntity();
        const QUuid recordId = QUuid::createUuid();
        record->setId(recordId);
        record->setName(QStringLiteral("Full"));
        record->setAsciistring(QStringLiteral("GET /\\r\\n"));
        record->setErrorstring(QStringLiteral("an old error"));
        record->setFromip(QStringLiteral("10.9.8.7"));
        record->setHexstring(QStringLiteral("47 45 54"));
        record->setPort(8080);
        record->setFromport(4321);
        record->setRequestpath(QStringLiteral("/index"));
        record->setTcporudp(QStringLiteral("SSL"));
        record->setToip(QStringLiteral("example.test"));
        record->setTimestamp(longAgo);
        context().save();

        PacketListController list;
        list.setViewContext(&context());
        Tester tester(list.model(), reporting);
        QList<QVariant> requested;
        connect(&list, &PacketListController::editorRequested, this,
                [&requested](const QVariant &packet) { requested << packet; });

        list.openPacket(rowOf(list, "Full"));
        QCOMPARE(requested.size(), 1);
        // The packet travels inside a QVariant, as a QML signal needs. The conversion is checked
        // first because value<Packet>() would hand back a default packet for a wrong type without
        // complaint.
        QVERIFY(requested.first().canConvert<Packet>());
        Packet got = requested.first().value<Packet>();
        // The editor's copy never carries the record's id: saving it makes a new record.
        QVERIFY(got.id != recordId);

        Packet expected;
        // The id was checked on its own above and is copied here, so the comparison below covers
        // the remaining fields in one step.
        expected.id = got.id;
        expected.name = "Full";
        expected.asciistring = "GET /\\r\\n";
        expected.errorstring = "an old error";
        expected.fromip = "10.9.8.7";
        expected.hexstring = "47 45 54";
        expected.port = 8080;
        expected.fromport = 4321;
        expected.requestpath = "/index";
        expected.tcporudp = "SSL";
        expected.toip = "example.test";
        expected.timestamp = longAgo;
        expected.traffic = 0;
        QCOMPARE(got, expected);

        list.openPacket(99);
        QCOMPARE(requested.size(), 1);

        // A new packet goes out through the same signal as an opened one; the editor tells them
        // apart by the empty name alone.
        list.newPacket();
        QCOMPARE(requested.size(), 2);
        const Packet fresh = requested.last().value<Packet>();
        QCOMPARE(fresh.name, QString());
        QCOMPARE(fresh.port, qint64(0));
        QCOMPARE(fresh.hexstring, QString());
        QCOMPARE(fresh.traffic, qint16(0));
    }

    // ---- the editor ----

    void editorFollowsTheName()
    {
        // The title and the offer of the cloud import depend on the name being empty or not,
        // whether it was typed or came with a packet. Clearing the name brings "New packet" back.
        PacketEditController editor;
        QCOMPARE(editor.title(), QStringLiteral("New packet"));
        QCOMPARE(editor.showsCloudImport(), true);
        QCOMPARE(editor.portText(), QStringLiteral("0"));
        // The method is an index: 0 is TCP, 1 is UDP and 2 is SSL, as savedMethod_data shows. An
        // editor that was given nothing starts on TCP.
        QCOMPARE(editor.method(), 0);
        QCOMPARE(editor.methodName(), QStringLiteral("TCP"));

        QSignalSpy names(&editor, &PacketEditController::nameChanged);
        editor.setName(QStringLiteral("Mine"));
        QCOMPARE(names.size(), 1);
        QCOMPARE(editor.title(), QStringLiteral("Edit packet"));
        QCOMPARE(editor.showsCloudImport(), false);
        editor.setName(QString());
        QCOMPARE(names.size(), 2);
        QCOMPARE(editor.title(), QStringLiteral("New packet"));
        QCOMPARE(editor.showsCloudImport(), true);

        // A packet handed over from the list fills every field at once.
        Packet packet;
        packet.name = "Handed";
        packet.toip = "192.0.2.1";
        packet.port = 53;
        packet.tcporudp = "UDP";
        packet.asciistring = "ab";
        packet.hexstring = "61 62";
        QSignalSpy ports(&editor, &PacketEditController::portChanged);
        QSignalSpy methods(&editor, &PacketEditController::methodChanged);
        editor.setPacket(QVariant::fromValue(packet));
        QCOMPARE(names.size(), 3);
        QVERIFY(!ports.isEmpty());
        QVERIFY(!methods.isEmpty());
        QCOMPARE(editor.title(), QStringLiteral("Edit packet"));
        QCOMPARE(editor.showsCloudImport(), false);
        QCOMPARE(editor.address(), QStringLiteral("192.0.2.1"));
        QCOMPARE(editor.portText(), QStringLiteral("53"));
        QCOMPARE(editor.method(), 1);
        QCOMPARE(editor.methodName(), QStringLiteral("UDP"));
        QCOMPARE(editor.asciiText(), QStringLiteral("ab"));
        QCOMPARE(editor.hexText(), QStringLiteral("61 62"));
        // What went in comes out equal, including the fields that have no input in this test. An
        // editor that rebuilt the packet from its visible fields would lose those.
        QCOMPARE(editor.packet().value<Packet>(), packet);

        // Something that is not a packet leaves the editor as it was.
        editor.setPacket(QVariant(42));
        QCOMPARE(editor.name(), QStringLiteral("Handed"));
    }

    void portText_data()
    {
        // "storable" means the number fits a signed 32-bit column, so Save accepts it. "noted"
        // means a remark is shown though saving is allowed. "shown" is the text once editing ends.
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("port");
        QTest::addColumn<bool>("storable");
        QTest::addColumn<bool>("noted");
        QTest::addColumn<QString>("shown");

        const qint64 int64Max = std::numeric_limits<qint64>::max();
        QTest::newRow("empty") << "" << qint64(0) << true << true << "0";
        QTest::newRow("plus sign") << "+5" << qint64(5) << true << false << "5";
        // A number outside 1 to 65535 can be saved but draws a remark. Negative numbers are kept
        // as they are and not turned into 0.
        QTest::newRow("minus sign") << "-7" << qint64(-7) << true << true << "-7";
        QTest::newRow("trailing letters") << "12ab" << qint64(0) << true << true << "0";
        QTest::newRow("sign only") << "-" << qint64(0) << true << true << "0";
        QTest::newRow("inner space") << "1 2" << qint64(0) << true << true << "0";
        QTest::newRow("highest port") << "65535" << qint64(65535) << true << false << "65535";
        QTest::newRow("above the port range") << "70000" << qint64(70000) << true << true << "70000";
        QTest::newRow("32-bit maximum") << "2147483647" << qint64(2147483647) << true << true << "2147483647";
        QTest::newRow("32-bit minimum") << "-2147483648" << qint64(-2147483648LL) << true << true << "-2147483648";
        // One past the 32-bit maximum: the text is still read as a number, but it no longer fits
        // the store, so the note gives way to an error and Save refuses.
        QTest::newRow("just above 32 bits") << "2147483648" << qint64(2147483648LL) << false << false
                                            << "2147483648";
        QTest::newRow("just below 32 bits") << "-2147483649" << qint64(-2147483649LL) << false << false
                                            << "-2147483649";
        QTest::newRow("64-bit maximum") << "9223372036854775807" << int64Max << false << false
                                        << "9223372036854775807";
        // Too large for 64 bits, so it fails to read as a number and counts as 0, just like
        // "12ab". That makes it storable with a note, while the smaller 64-bit maximum is read
        // correctly and refused.
        QTest::newRow("beyond 64 bits") << "99999999999999999999" << qint64(0) << true << true << "0";
    }
    void portText()
    {
        QFETCH(QString, text);
        QFETCH(qint64, port);
        QFETCH(bool, storable);
        QFETCH(bool, noted);
        QFETCH(QString, shown);

        PacketEditController editor;
        editor.setViewContext(&context());
        editor.setName(QStringLiteral("Port test"));
        // A fresh editor shows "0". Setting "1", a text that no data row uses, makes sure the next
        // call is a real change and gives exactly one signal in each row.
        editor.setPortText(QStringLiteral("1"));
        QSignalSpy ports(&editor, &PacketEditController::portChanged);
        editor.setPortText(text);
        QCOMPARE(ports.size(), 1);
        // The field keeps what was typed until editing ends.
        QCOMPARE(editor.portText(), text);
        QCOMPARE(editor.packet().value<Packet>().port, port);
        // The error is empty exactly when the port can be stored; the note is checked on its own
        // because a port may be storable and still noted.
        QVERIFY2(editor.portError().isEmpty() == storable, qPrintable(editor.portError()));
        QVERIFY2(editor.portNote().isEmpty() == !noted, qPrintable(editor.portNote()));

        QSignalSpy saves(&context(), &ViewContext::saved);
        QSignalSpy saved(&editor, &PacketEditController::saved);
        QCOMPARE(editor.savePacket(), storable);
        QCOMPARE(saved.size(), storable ? 1 : 0);
        QCOMPARE(saves.size(), storable ? 1 : 0);
        // After a refusal no half-made record may wait in the context, or the next save by some
        // other part would write it.
        QVERIFY(!context().hasChanges());
        const QList<PacketEntityRef> now = stored();
        QCOMPARE(now.size(), storable ? 1 : 0);
        if (storable)
            QCOMPARE(qint64(now.first()->port()), port);

        // Cleared so that the signals counted below come from the end of editing.
        ports.clear();
        editor.portEditingFinished();
        QCOMPARE(editor.portText(), shown);
        // Ending the edit rewrites the text from the number read. "+5" becomes "5" and is
        // announced; "-7" is already in that form, so no signal goes out. The number itself stays
        // the same.
        QCOMPARE(ports.size(), text == shown ? 0 : 1);
        QCOMPARE(editor.packet().value<Packet>().port, port);
    }

    void conversions_data()
    {
        QTest::addColumn<QString>("ascii");
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("asciiAfter");
        QTest::addColumn<QString>("hexAfter");

        // The field holds four characters, h, i, a backslash and n. The conversion reads the last
        // two as one line feed, which gives the three bytes 68 69 0a.
        QTest::newRow("ASCII editing") << "hi\\n" << "" << "asciiEditing" << "hi\\n" << "68 69 0a";
        QTest::newRow("ASCII return") << "hi\\n" << "ff" << "asciiReturn" << "hi\\n" << "68 69 0a";
        // The two UTF-8 bytes form one character, é, which is outside ASCII. The text has no bytes
        // to show then, so the HEX field is emptied and its old "ff" can't be taken for the
        // payload.
        QTest::newRow("ASCII not ASCII") << QString::fromUtf8("\xc3\xa9") << "ff" << "asciiEditing"
                                         << QString::fromUtf8("\xc3\xa9") << "";
        QTest::newRow("HEX editing") << "" << "48 49" << "hexEditing" << "HI" << "48 49";
        // Only Return puts the HEX text in its canonical form; while editing it stays as typed.
        QTest::newRow("HEX editing, capitals") << "x" << "4A 4B" << "hexEditing" << "JK" << "4A 4B";
        QTest::newRow("HEX return, capitals") << "x" << "4A 4B" << "hexReturn" << "JK" << "4a 4b";
    }
    void conversions()
    {
        QFETCH(QString, ascii);
        QFETCH(QString, hex);
        QFETCH(QString, action);
        QFETCH(QString, asciiAfter);
        QFETCH(QString, hexAfter);

        PacketEditController editor;
        // Setting a text converts nothing; the other field follows only when one of the four
        // actions below is called. The test can therefore start from two fields that disagree.
        editor.setAsciiText(ascii);
        editor.setHexText(hex);
        QSignalSpy asciiChanges(&editor, &PacketEditController::asciiTextChanged);
        QSignalSpy hexChanges(&editor, &PacketEditController::hexTextChanged);
        // The last branch takes whatever is left, so a new data row with a misspelt action would
        // run as HEX return.
        if (action == "asciiEditing")
            editor.asciiEditingChanged();
        else if (action == "asciiReturn")
            editor.asciiReturnPressed();
        else if (action == "hexEditing")
            editor.hexEditingChanged();
        else
            editor.hexReturnPressed();
        QCOMPARE(editor.asciiText(), asciiAfter);
        QCOMPARE(editor.hexText(), hexAfter);
        // The fields are bound to these texts: a change nobody hears of never shows.
        QCOMPARE(asciiChanges.isEmpty(), ascii == asciiAfter);
        QCOMPARE(hexChanges.isEmpty(), hex == hexAfter);
        // The packet must match the fields after the conversion, since it is the packet that gets
        // saved or sent.
        QCOMPARE(editor.packet().value<Packet>().hexstring, hexAfter);
        QCOMPARE(editor.packet().value<Packet>().asciistring, asciiAfter);
    }

    // The editor tells an edited form from an untouched one: the payload fields' conversions
    // and a change undone by hand are no edit.
    void modifiedFollowsTheUsersEdits()
    {
        Packet packet;
        packet.name = QStringLiteral("Probe");
        packet.toip = QStringLiteral("10.0.0.1");
        packet.port = 9999;
        packet.tcporudp = QStringLiteral("UDP");
        packet.asciistring = QStringLiteral("JK");
        // Capitals on purpose: Return rewrites them to "4a 4b", so the text changes while the two
        // bytes J and K don't. Comparing plain text would call that an edit.
        packet.hexstring = QStringLiteral("4A 4B");
        PacketEditController editor;
        editor.setPacket(QVariant::fromValue(packet));
        QVERIFY(!editor.modified());
        // Focus in and out of both fields, and Return in HEX (which writes "4a 4b").
        editor.asciiEditingChanged();
        editor.hexEditingChanged();
        editor.hexReturnPressed();
        QVERIFY(!editor.modified());

        QSignalSpy changes(&editor, &PacketEditController::modifiedChanged);
        editor.setName(QStringLiteral("Probe 2"));
        QVERIFY(editor.modified());
        editor.setName(QStringLiteral("Probe"));
        QVERIFY(!editor.modified());
        // One signal when the name first differs and one when it is back. The form is compared
        // with what it was given, not flagged at the first keystroke.
        QCOMPARE(changes.size(), 2);
        // One change for each remaining kind of field. Each runs on a freshly set packet, so a
        // field the comparison leaves out can't hide behind an earlier edit.
        const std::function<void()> edits[] = {
            [&] { editor.setAddress(QStringLiteral("10.0.0.2")); },
            [&] { editor.setMethod(0); },
            [&] { editor.setPortText(QStringLiteral("9998")); },
            [&] { editor.setAsciiText(QStringLiteral("JKL")); },
            [&] { editor.setHexText(QStringLiteral("4a")); },
        };
        for (const auto &edit : edits) {
            editor.setPacket(QVariant::fromValue(packet));
            QVERIFY(!editor.modified());
            edit();
            QVERIFY(editor.modified());
        }
        // A new packet given to the editor is untouched again.
        editor.setPacket(QVariant::fromValue(Packet()));
        QVERIFY(!editor.modified());
    }

    void saveRefusals()
    {
        // The other fields hold valid values, so each refusal has a single cause: first the
        // missing store, then the empty name. "Kept" is stored beforehand to show that a refused
        // save doesn't remove the packet it would have replaced.
        storePacket("Kept");
        PacketEditController editor;
        editor.setAddress(QStringLiteral("127.0.0.1"));
        editor.setPortText(QStringLiteral("9"));
        editor.setHexText(QStringLiteral("01"));
        QSignalSpy saved(&editor, &PacketEditController::saved);

        // No store yet.
        editor.setName(QStringLiteral("Kept"));
        QCOMPARE(editor.savePacket(), false);

        editor.setViewContext(&context());
        editor.setName(QString());
        QSignalSpy saves(&context(), &ViewContext::saved);
        QCOMPARE(editor.savePacket(), false);
        QCOMPARE(saved.size(), 0);
        QCOMPARE(saves.size(), 0);
        // The refusal happens before anything is created or deleted in the context. The old record
        // still has its "ff", not the "01" from the form.
        QVERIFY(!context().hasChanges());
        QCOMPARE(namesOf(stored()), QStringList{"Kept"});
        QCOMPARE(stored().first()->hexstring(), QStringLiteral("ff"));
    }

    // The TLS fields: an opened packet shows its trust; Save refuses a trust that is not
    // complete (a CA file without its path, a pin that is no fingerprint, a key without its
    // certificate) for an SSL packet, and stores only the trust chosen, a pasted pin in its
    // canonical form. A TCP packet saves whatever its hidden TLS fields hold.
    void tlsFieldsSaveOnlyACompleteTrust()
    {
        Packet packet;
        packet.name = QStringLiteral("Board");
        packet.tcporudp = QStringLiteral("SSL");
        packet.toip = QStringLiteral("10.0.0.7");
        packet.port = 8883;
        packet.tls.insecure = true;
        PacketEditController editor;
        editor.setViewContext(&context());
        editor.setPacket(QVariant::fromValue(packet));
        // The editor owns this object and goes on using it for later packets, so the reference
        // stays valid across the setPacket call further down.
        TlsOptionsEditor &tls = *editor.tls();
        QCOMPARE(tls.trust(), int(TlsOptionsEditor::None));
        QVERIFY(tls.summary().contains(u"not verified"));

        // The choice alone makes the form incomplete, because no path has been given. The error
        // appears at once, and Save goes by the same rule.
        tls.setTrust(TlsOptionsEditor::CaFile);
        QVERIFY(!tls.error().isEmpty());
        QVERIFY(!editor.savePacket());
        // The path is filled in and then another trust is chosen. It remains behind in the form,
        // which is what the later check for an empty caFile is about.
        tls.setCaFile(QStringLiteral("/etc/board/ca.pem"));
        tls.setTrust(TlsOptionsEditor::Pin);
        // Two bytes, whereas a SHA-256 fingerprint has 32, written as 64 HEX digits.
        tls.setPinText(QStringLiteral("AB:CD"));
        QVERIFY(!editor.savePacket());
        QVERIFY(stored().isEmpty());
        // Pasted as certificate tools print it, with the label in front; the label must not count
        // as part of the pin. The pin is complete now, so the key without its certificate is the
        // one reason left to refuse.
        tls.setPinText(QStringLiteral("SHA256 Fingerprint=") + QString(64, u'e'));
        tls.setKeyFile(QStringLiteral("/keys/board.key"));
        QVERIFY2(!tls.error().isEmpty(), "a key without its certificate");
        QVERIFY(!editor.savePacket());
        tls.setCertFile(QStringLiteral("/keys/board.pem"));
        tls.setServerName(QStringLiteral("board.local"));
        QCOMPARE(tls.error(), QString());
        QVERIFY(editor.savePacket());

        const TlsOptions saved = fromEntity(*stored().first()).tls;
        // The form held lower-case digits and the expected value is made from capitals, so both
        // spellings must lead to the same stored pin.
        QCOMPARE(saved.pin, *normalizedPin(QString(64, u'E')));
        QCOMPARE(saved.caFile, QString());
        QCOMPARE(saved.insecure, false);
        QCOMPARE(saved.serverName, QStringLiteral("board.local"));
        QCOMPARE(saved.certFile, QStringLiteral("/keys/board.pem"));
        QCOMPARE(saved.keyFile, QStringLiteral("/keys/board.key"));

        // Reloading starts the form from the stored trust, which has no CA path. Choosing the CA
        // file then leaves the trust incomplete, but with the method on TCP that doesn't block the
        // save, and the stored options remain those of the packet as opened.
        editor.setPacket(QVariant::fromValue(fromEntity(*stored().first())));
        editor.setMethod(0);
        tls.setTrust(TlsOptionsEditor::CaFile);
        QVERIFY(editor.savePacket());
        QCOMPARE(fromEntity(*stored().first()).tls, saved);
    }

    // The editor reads typed HEX as the command line does (the shared table): what reads is
    // counted live, followed by the ASCII field and stored as canonical HEX; what does not is
    // named, kept as typed in both fields and refused by Save.
    void editorReadsTypedHex_data() { addTypedHexRows(); }
    // Rows without an error go through the first half, up to the return; rows with one go through
    // the second. Both start from a valid packet, so that a change to the ASCII field can be seen
    // against "was".
    void editorReadsTypedHex()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);

        PacketEditController editor;
        editor.setViewContext(&context());
        Packet packet;
        packet.name = QStringLiteral("Typed");
        packet.toip = QStringLiteral("127.0.0.1");
        packet.port = 9;
        packet.tcporudp = QStringLiteral("UDP");
        packet.asciistring = QStringLiteral("was");
        packet.hexstring = QStringLiteral("77 61 73");
        editor.setPacket(QVariant::fromValue(packet));
        QCOMPARE(editor.hexSummary(), QStringLiteral("3 bytes: 77 61 73"));

        QSignalSpy hexChanges(&editor, &PacketEditController::hexTextChanged);
        editor.setHexText(text);
        // Holds as long as no row's text equals the starting "77 61 73", since setting the same
        // text again is no change.
        QCOMPARE(hexChanges.size(), 1); // the error and the summary change with the text
        QCOMPARE(editor.hexError(), error);
        if (error.isEmpty()) {
            // Written for the plural and the full listing, so the readable rows need 2 to 16
            // bytes: a single byte reads "1 byte", and more than sixteen are cut with an ellipsis.
            QCOMPARE(editor.hexSummary(), QStringLiteral("%1 bytes: %2").arg(bytes.size()).arg(bytesToHex(bytes)));
            QCOMPARE(editor.hexErrorAt(), -1);
            editor.hexEditingChanged();
            // Compared as bytes, because one payload can be written in ASCII form in more than one
            // way, such as "A" and "\x41".
            QCOMPARE(asciiToHex(editor.asciiText()), bytesToHex(bytes));
            QCOMPARE(editor.hexText(), text); // as typed until Return or Save
            QVERIFY(editor.savePacket());
            // value(0) gives an empty reference when nothing was found, so the next line fails the
            // test properly where first() on an empty list would crash it.
            const PacketEntityRef saved = storedPacketsNamed(context(), QStringLiteral("Typed")).value(0);
            QVERIFY(saved);
            QCOMPARE(saved->hexstring(), std::optional<QString>(bytesToHex(bytes)));
            QCOMPARE(asciiToHex(saved->asciistring().value_or(QString())), bytesToHex(bytes));
            return;
        }
        QCOMPARE(editor.hexSummary(), QString());
        // The position points at a character in the typed text, counted from 0; -1 is kept for
        // text without an error. An unreadable row can't have an empty text, as no position would
        // lie inside it.
        QVERIFY(editor.hexErrorAt() >= 0 && editor.hexErrorAt() < text.size());
        // Leaving the field, entering ASCII, Return: nothing is re-read or overwritten.
        editor.hexEditingChanged();
        editor.asciiEditingChanged();
        editor.hexReturnPressed();
        QCOMPARE(editor.hexText(), text);
        QCOMPARE(editor.asciiText(), QStringLiteral("was"));
        QCOMPARE(editor.hexError(), error);
        QSignalSpy saves(&context(), &ViewContext::saved);
        QVERIFY(!editor.savePacket());
        QCOMPARE(saves.size(), 0);
        // The refused text leaves no record at all, not even one with the old payload.
        QVERIFY(storedPacketsNamed(context(), QStringLiteral("Typed")).isEmpty());
        // Typed ASCII still leads: HEX follows it and the error goes.
        editor.setAsciiText(QStringLiteral("ok"));
        editor.asciiEditingChanged();
        QCOMPARE(editor.hexText(), QStringLiteral("6f 6b"));
        QCOMPARE(editor.hexError(), QString());
        QVERIFY(editor.savePacket());
    }

    // A packet the editor stored before it read HEX two digits a byte: its HEX as typed, its
    // ASCII as the old reading wrote it. Saved again, both are written from the bytes sent.
    void savingAnOldPacketWritesBothFieldsFromItsBytes()
    {
        // The two fields disagree. The HEX stands for four bytes, while the ASCII text, read with
        // two digits to an escape, is the byte de followed by the six letters "adbeef". The
        // summary and the saved text show that HEX decides.
        storePacket("Old", "DEADBEEF");
        const PacketEntityRef old = storedPacketsNamed(context(), QStringLiteral("Old")).value(0);
        QVERIFY(old);
        old->setAsciistring(QStringLiteral("\\deadbeef"));
        context().save();
        ListAndEditor screens(context());
        screens.list.openPacket(rowOf(screens.list, QStringLiteral("Old")));
        QCOMPARE(screens.editor.hexSummary(), QStringLiteral("4 bytes: de ad be ef"));
        QVERIFY(screens.editor.savePacket());
        const PacketEntityRef saved = storedPacketsNamed(context(), QStringLiteral("Old")).value(0);
        QVERIFY(saved);
        // Both fields are rewritten from the same four bytes: the HEX in lower case with spaces,
        // the ASCII with an escape for each byte, none of which is an ASCII character.
        QCOMPARE(saved->hexstring(), std::optional<QString>(QStringLiteral("de ad be ef")));
        QCOMPARE(saved->asciistring(), std::optional<QString>(QStringLiteral("\\de\\ad\\be\\ef")));
    }

    // The live lines under the two payload fields.
    void payloadSummaries_data()
    {
        QTest::addColumn<QString>("ascii");
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QString>("asciiLine");
        QTest::addColumn<QString>("hexLine");
        // An empty field gives the count without a colon or a list. It is not an error: asciiError
        // stays empty for it.
        QTest::newRow("empty") << "" << "" << "0 bytes" << "0 bytes";
        QTest::newRow("one byte, C form") << "\\x41" << "41" << "1 byte: 41" << "1 byte: 41";
        // Sixteen is the most that is listed in full. The row after it has one byte more, and its
        // count says 17 while the list stops at the sixteenth with an ellipsis.
        QTest::newRow("sixteen bytes in full") << "0123456789abcdef" << "30313233343536373839616263646566"
                                               << "16 bytes: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66"
                                               << "16 bytes: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66";
        QTest::newRow("then the first sixteen") << "0123456789abcdefg" << "3031323334353637383961626364656667"
                                                << "17 bytes: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 …"
                                                << "17 bytes: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 …";
        // The field holds seven characters: the letter a and three escapes of two characters each.
        // They make the four bytes 61, 0d, 0a and 5c, and the summary counts those.
        QTest::newRow("escapes count as their bytes") << "a\\r\\n\\\\" << "61 0d 0a 5c" << "4 bytes: 61 0d 0a 5c"
                                                      << "4 bytes: 61 0d 0a 5c";
    }
    void payloadSummaries()
    {
        QFETCH(QString, ascii);
        QFETCH(QString, hex);
        QFETCH(QString, asciiLine);
        QFETCH(QString, hexLine);
        PacketEditController editor;
        // No conversion is triggered between the two setters, so each summary line is worked out
        // from its own field.
        editor.setAsciiText(ascii);
        editor.setHexText(hex);
        QCOMPARE(editor.asciiSummary(), asciiLine);
        QCOMPARE(editor.hexSummary(), hexLine);
        QCOMPARE(editor.asciiError(), QString());
    }

    // ASCII text outside ASCII gives no bytes: the line under the field says which character.
    void asciiOutsideAsciiIsNamed()
    {
        PacketEditController editor;
        // The position in the message counts from 1 for the reader, so é after h is character 2.
        // hexErrorAt, in contrast, counts from 0.
        editor.setAsciiText(QStringLiteral("h\u00e9!"));
        QCOMPARE(editor.asciiError(),
                 QStringLiteral("\"\u00e9\" at character 2 is not ASCII; write other bytes as \\HH or in HEX."));
        // Empty, not "0 bytes": text that can't be turned into bytes is different from text that
        // has none.
        QCOMPARE(editor.asciiSummary(), QString());
        // The same character's code written as an escape is accepted, and it gives one byte: 68,
        // e9, 21.
        editor.setAsciiText(QStringLiteral("h\\e9!"));
        QCOMPARE(editor.asciiError(), QString());
        QCOMPARE(editor.asciiSummary(), QStringLiteral("3 bytes: 68 e9 21"));
    }

    void saveOpenedPacketReplacesIt()
    {
        storePacket("Echo", "0e");
        storePacket("Other", "0f");
        // Only stored packets are replaced: a traffic record of the name stays in the log.
        const PacketEntityRef heard = storePacket("Echo", "01", 1);
        // Taken before the save, so the test can show that "Echo" became a new record while
        // "Other" is still the same one.
        const QHash<QString, QUuid> idsBefore = idsByName(stored());

        ListAndEditor screens(context());
        PacketListController &list = screens.list;
        PacketEditController &editor = screens.editor;
        Tester tester(list.model(), reporting);
        list.openPacket(rowOf(list, "Echo"));
        QCOMPARE(editor.name(), QStringLiteral("Echo"));

        QSignalSpy saves(&context(), &ViewContext::saved);
        QSignalSpy saved(&editor, &PacketEditController::saved);
        const QDateTime start = QDateTime::currentDateTime();
        QVERIFY(editor.savePacket());
        QCOMPARE(saved.size(), 1);
        // Removing the old record and adding the new one go into a single save. With two, a
        // failure in between could lose the packet, and the list would show the state in the
        // middle.
        QCOMPARE(saves.size(), 1);

        const QList<PacketEntityRef> now = stored();
        QCOMPARE(namesOf(now), (QStringList{"Echo", "Other"}));
        QCOMPARE(rowNames(*list.model()), (QStringList{"Echo", "Other"}));
        const QHash<QString, QUuid> idsAfter = idsByName(now);
        // The editor works on a copy without the record's id, so saving makes a new record and
        // deletes the stored one of that name.
        QVERIFY(idsAfter.value("Echo") != idsBefore.value("Echo"));
        QVERIFY(!idsAfter.value("Echo").isNull());
        QCOMPARE(idsAfter.value("Other"), idsBefore.value("Other"));

        const PacketEntity &echo = *now.first();
        QVERIFY(isNow(echo.timestamp(), start, QDateTime::currentDateTime()));
        QCOMPARE(echo.hexstring(), QStringLiteral("0e"));
        // The fields the user didn't touch come back as they were, the request path included,
        // which is not set by this test.
        QCOMPARE(echo.asciistring(), asciiFor("0e"));
        QCOMPARE(echo.toip(), QStringLiteral("10.1.2.3"));
        QCOMPARE(echo.port(), 5005);
        QCOMPARE(echo.requestpath(), QStringLiteral("/path"));
        QCOMPARE(echo.tcporudp(), QStringLiteral("UDP"));
        QCOMPARE(echo.traffic(), qint16(0));
        QCOMPARE(traffic().size(), 1);
        QCOMPARE(traffic().first()->id(), heard->id());
    }

    void saveRenamedPacket()
    {
        // Three names come into play: the opened packet's, the one it is renamed to, held by two
        // packets, and one that differs from that in case alone and must not be hit.
        storePacket("Old", "01");
        storePacket("New", "02");
        storePacket("new", "03");
        storePacket("New", "04");
        const QHash<QString, QUuid> idsBefore = idsByName(stored());

        ListAndEditor screens(context());
        PacketListController &list = screens.list;
        PacketEditController &editor = screens.editor;
        Tester tester(list.model(), reporting);
        list.openPacket(rowOf(list, "Old"));
        editor.setName(QStringLiteral("New"));

        QSignalSpy saves(&context(), &ViewContext::saved);
        QVERIFY(editor.savePacket());
        QCOMPARE(saves.size(), 1);
        // The saved signal carries the changes. Two deletions in the one save show that the
        // replacement goes by the new name and takes every stored packet of it.
        QCOMPARE(saves.first().first().value<SaveChanges>().deleted.size(), 2);

        // Both packets that had the new name go; the one it was opened from stays.
        const QList<PacketEntityRef> now = stored();
        QCOMPARE(namesOf(now), (QStringList{"New", "Old", "new"}));
        QCOMPARE(rowNames(*list.model()), (QStringList{"New", "Old", "new"}));
        const QHash<QString, QUuid> idsAfter = idsByName(now);
        QCOMPARE(idsAfter.value("Old"), idsBefore.value("Old"));
        QCOMPARE(idsAfter.value("new"), idsBefore.value("new"));
        // "New" now has the payload of "Old", from which it was opened. "Old" keeps its own, so
        // renaming in the editor works as a copy under another name.
        QCOMPARE(now.at(0)->hexstring(), QStringLiteral("01"));
        QCOMPARE(now.at(1)->hexstring(), QStringLiteral("01"));
        QCOMPARE(now.at(2)->hexstring(), QStringLiteral("03"));
    }

    void savedMethod_data()
    {
        QTest::addColumn<QString>("storedMethod");
        QTest::addColumn<int>("opensAs");
        QTest::addColumn<int>("picked"); // -1: left as it opened
        QTest::addColumn<QString>("savedAs");

        // The stored spelling is read without regard to case, and the save writes it back in
        // capitals even if the picker wasn't touched.
        QTest::newRow("udp as it opened") << "udp" << 1 << -1 << "UDP";
        QTest::newRow("tcp as it opened") << "tcp" << 0 << -1 << "TCP";
        QTest::newRow("ssl as it opened") << "ssl" << 2 << -1 << "SSL";
        // A text that mentions both methods opens as SSL, so the check for SSL has to come before
        // the one for UDP.
        QTest::newRow("ssl wins over udp") << "udp+ssl" << 2 << -1 << "SSL";
        QTest::newRow("unknown reads as TCP") << "carrier pigeon" << 0 << -1 << "TCP";
        QTest::newRow("UDP, SSL picked") << "UDP" << 1 << 2 << "SSL";
        QTest::newRow("udp, UDP picked") << "udp" << 1 << 1 << "UDP";
        QTest::newRow("SSL, TCP picked") << "SSL" << 2 << 0 << "TCP";
        // The picker has the segments 0 to 2. An index beyond them is ignored and the method stays
        // as it was.
        QTest::newRow("no such segment") << "UDP" << 1 << 3 << "UDP";
    }
    void savedMethod()
    {
        QFETCH(QString, storedMethod);
        QFETCH(int, opensAs);
        QFETCH(int, picked);
        QFETCH(QString, savedAs);

        const PacketEntityRef record = storePacket("Method");
        record->setTcporudp(storedMethod);
        context().save();

        ListAndEditor screens(context());
        PacketListController &list = screens.list;
        PacketEditController &editor = screens.editor;
        list.openPacket(0);
        QCOMPARE(editor.method(), opensAs);
        // -1 in the data means that setMethod isn't called at all, which is different from calling
        // it with a bad index as the last row does.
        if (picked >= 0)
            editor.setMethod(picked);
        QCOMPARE(editor.methodName(), savedAs);

        QVERIFY(editor.savePacket());
        const QList<PacketEntityRef> now = stored();
        // The save replaced the packet under its own name, so there is still one record and row 0
        // is the right one to reopen.
        QCOMPARE(now.size(), 1);
        QCOMPARE(now.first()->tcporudp(), savedAs);

        // Reopened, the picker shows what it showed before the save.
        list.openPacket(0);
        QCOMPARE(editor.methodName(), savedAs);
    }

    // ---- the cloud import ----

    void cloudFetchFillsTheSets()
    {
        PacketEditController editor;
        editor.setViewContext(&context());
        Tester tester(editor.packetSets(), reporting);
        QSignalSpy busyChanges(&editor, &PacketEditController::busyChanged);
        QSignalSpy shown(&editor, &PacketEditController::showCloudUIChanged);
        QList<bool> busyValues;
        // Reads the property inside the signal, as a QML binding would. The value must already be
        // the new one when the signal goes out, which gives true and then false.
        connect(&editor, &PacketEditController::busyChanged, this,
                [&] { busyValues << editor.busy(); });

        editor.setCloudURL(urlOf("/twins"));
        const qsizetype requestsBefore = m_service.requests().size();
        // Runs inside the wait: the editor is busy, and a second press meanwhile starts no
        // second fetch.
        bool sampled = false;
        bool busyWhileWaiting = false;
        // importFromCloud doesn't return until the answer is in, but it runs an event loop while
        // it waits. The zero timer can't fire before that loop starts, so its lambda runs in the
        // middle of the fetch and presses the button a second time.
        QTimer::singleShot(0, this, [&] {
            sampled = true;
            busyWhileWaiting = editor.busy();
            editor.importFromCloud();
        });
        editor.importFromCloud();

        // Proves that the lambda ran during the wait. Without it, a fetch that blocked without an
        // event loop would leave the checks of the second press without meaning.
        QVERIFY(sampled);
        QVERIFY(busyWhileWaiting);
        QCOMPARE(busyChanges.size(), 2);
        QCOMPARE(busyValues, (QList<bool>{true, false}));
        QCOMPARE(editor.busy(), false);
        // Exactly one more request than before, though importFromCloud was called twice.
        QCOMPARE(m_service.requests().size(), requestsBefore + 1);
        QCOMPARE(m_service.requests().last().method, QByteArray("GET"));
        QCOMPARE(m_service.requests().last().path, QByteArray("/twins/json"));

        QCOMPARE(editor.cloudError(), QString());
        QCOMPARE(editor.showCloudUI(), true);
        QCOMPARE(shown.size(), 1);
        CloudSetModel &sets = *editor.packetSets();
        QCOMPARE(sets.rowCount(), 2);
        QCOMPARE(sets.title(), QStringLiteral("Found 2 sets"));
        // Both sets are there in the order sent, though they share a name: the model doesn't merge
        // them or sort them.
        QCOMPARE(sets.sets(), twinSets);
        QCOMPARE(sets.index(0).data(CloudSetModel::NameRole).toString(), QStringLiteral("Same"));
        QCOMPARE(sets.index(1).data(CloudSetModel::NameRole).toString(), QStringLiteral("Same"));
        QCOMPARE(sets.index(0).data(CloudSetModel::DescriptionRole).toString(), QStringLiteral("first of the name"));
        QCOMPARE(sets.index(1).data(CloudSetModel::DescriptionRole).toString(), QStringLiteral("second of the name"));

        // Importing the chosen set closes the list.
        QSignalSpy imported(&sets, &CloudSetModel::imported);
        // Row 1 is the second "Same", whose packet is "Pong". An import that looked the set up by
        // name would have taken the first and stored "Echo" and "Ping".
        sets.importSet(1);
        QCOMPARE(imported.size(), 1);
        QCOMPARE(editor.showCloudUI(), false);
        QCOMPARE(namesOf(stored()), QStringList{"Pong"});
    }

    void cloudFetchErrors_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error"); // exact, or a prefix when it ends in "*"
        QTest::addColumn<bool>("reachesService");

        QTest::newRow("service refuses") << "/refused" << "Error:Unknown user or wrong password" << true;
        // Without an answer there is no body to pass on, so the message is made from the network
        // error.
        QTest::newRow("closed without answer") << "/closed" << "Error:No data was returned: Connection closed" << true;
        QTest::newRow("no sets") << "/empty" << "Error:No packets found" << true;
        QTest::newRow("not a list") << "/object" << "Error:*" << true;
        QTest::newRow("unknown path") << "/nowhere" << "Error:*" << true;
        // Refused from the URL alone. The address is not the test service's, and the data row also
        // expects no request to reach it.
        QTest::newRow("not https") << "http://localhost:1/sets" << "Error:URL must be https" << false;
    }
    void cloudFetchErrors()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        QFETCH(bool, reachesService);

        PacketEditController editor;
        editor.setViewContext(&context());
        Tester tester(editor.packetSets(), reporting);
        QSignalSpy errors(&editor, &PacketEditController::cloudErrorChanged);
        QSignalSpy busyChanges(&editor, &PacketEditController::busyChanged);
        // A path is completed with the service's address; other text is taken as a whole URL.
        editor.setCloudURL(path.startsWith(u'/') ? m_service.baseUrl() + path : path);
        const qsizetype requestsBefore = m_service.requests().size();
        editor.importFromCloud();

        // The network layer may retry a GET whose connection closed unanswered, so "reaches"
        // means at least once.
        if (reachesService)
            QVERIFY(m_service.requests().size() > requestsBefore);
        else
            QCOMPARE(m_service.requests().size(), requestsBefore);
        if (error.endsWith(u'*')) {
            QVERIFY2(editor.cloudError().startsWith(error.chopped(1)), qPrintable(editor.cloudError()));
            // The prefix "Error:" alone is not enough. As the pattern "Error:*" has seven
            // characters, at least two characters of explanation have to follow.
            QVERIFY2(editor.cloudError().size() > error.size(), qPrintable(editor.cloudError()));
        } else {
            QCOMPARE(editor.cloudError(), error);
        }
        QCOMPARE(errors.size(), 1);
        // Busy goes on and off again on every one of these failures, even for the URL that is
        // refused without a request. A path that skipped the second change would leave the screen
        // locked.
        QCOMPARE(busyChanges.size(), 2);
        QCOMPARE(editor.busy(), false);
        QCOMPARE(editor.showCloudUI(), false);
        QCOMPARE(editor.packetSets()->rowCount(), 0);
        QCOMPARE(stored().size(), 0);
    }

    void cloudErrorLastsUntilTheNextFetch()
    {
        PacketEditController editor;
        editor.setViewContext(&context());
        Tester tester(editor.packetSets(), reporting);
        editor.setCloudURL(urlOf("/refused"));
        editor.importFromCloud();
        const QString refused = editor.cloudError();
        QVERIFY2(refused.startsWith("Error:"), qPrintable(refused));

        // An empty URL does nothing at all: no request, no busy state, the old error stays.
        QSignalSpy errors(&editor, &PacketEditController::cloudErrorChanged);
        QSignalSpy busyChanges(&editor, &PacketEditController::busyChanged);
        // Counts connections besides requests, so a connection that was opened and then not used
        // would show as well.
        const int connectionsBefore = m_service.connectionCount();
        const qsizetype requestsBefore = m_service.requests().size();
        editor.setCloudURL(QString());
        editor.importFromCloud();
        QCOMPARE(m_service.connectionCount(), connectionsBefore);
        QCOMPARE(m_service.requests().size(), requestsBefore);
        QCOMPARE(busyChanges.size(), 0);
        QCOMPARE(editor.cloudError(), refused);
        QCOMPARE(errors.size(), 0);

        // A successful fetch empties the earlier error, by design.
        editor.setCloudURL(urlOf("/solo"));
        editor.importFromCloud();
        QCOMPARE(editor.cloudError(), QString());
        // One change, from the old message to none. An empty URL above gave no change, so the spy
        // has seen nothing else.
        QCOMPARE(errors.size(), 1);
        QCOMPARE(editor.showCloudUI(), true);
        QCOMPARE(editor.packetSets()->sets(), soloSets);

        // A failing fetch after that leaves the sets of the last success.
        editor.setShowCloudUI(false);
        editor.setCloudURL(urlOf("/empty"));
        editor.importFromCloud();
        QCOMPARE(editor.cloudError(), QStringLiteral("Error:No packets found"));
        QCOMPARE(editor.showCloudUI(), false);
        // The model still holds the sets of the earlier fetch: they are replaced on success and
        // not cleared when a fetch begins.
        QCOMPARE(editor.packetSets()->sets(), soloSets);
    }

    void failedSetImportReachesTheEditor()
    {
        PacketEditController editor;
        editor.setViewContext(&context());
        Tester tester(editor.packetSets(), reporting);
        storePacket("Echo");
        // Puts the set straight into the model, as if a fetch had brought it. The body of a set is
        // not looked at until it is imported, so setSets takes it without an error.
        editor.packetSets()->setSets({setOf("Broken", "2", "<html>not json</html>")});
        editor.setShowCloudUI(true);

        QSignalSpy saves(&context(), &ViewContext::saved);
        // Called on the model, yet the error shows up in the editor and the list of sets closes:
        // the editor listens to its model's signals. It also passes on its context, without which
        // importSet would do nothing.
        editor.packetSets()->importSet(0);
        QVERIFY2(editor.cloudError().startsWith("Error:") && editor.cloudError().size() > 6,
                 qPrintable(editor.cloudError()));
        QCOMPARE(editor.showCloudUI(), false);
        QCOMPARE(saves.size(), 0);
        QCOMPARE(namesOf(stored()), QStringList{"Echo"});
    }

    // ---- the cloud set list ----

    void cloudSetRows()
    {
        CloudSetModel sets;
        Tester tester(&sets, reporting);
        QCOMPARE(sets.title(), QStringLiteral("Found 0 sets"));

        QSignalSpy counts(&sets, &CloudSetModel::countChanged);
        // The count is the service's word for it, not the number of records the set carries.
        sets.setSets({setOf("Tools", "12", packetjsonNamed({"One", "Two"}), "handy packets")});
        // The reset from no sets to one gives one signal. "12" is the service's text, while the
        // title counts the rows of this model.
        QCOMPARE(counts.size(), 1);
        QCOMPARE(sets.title(), QStringLiteral("Found 1 set"));
        QCOMPARE(sets.rowCount(), 1);

        // Goes through the role names because QML delegates refer to them. A renamed role would
        // break the screen without a compile error, and this lookup would then find nothing.
        const QHash<int, QByteArray> roles = sets.roleNames();
        QHash<QByteArray, QVariant> byName;
        for (auto it = roles.cbegin(); it != roles.cend(); ++it)
            byName.insert(it.value(), sets.index(0).data(it.key()));
        QCOMPARE(byName.value("name").toString(), QStringLiteral("Tools"));
        QCOMPARE(byName.value("count").toString(), QStringLiteral("12"));
        QCOMPARE(byName.value("countText").toString(), QStringLiteral("12 packets"));
        QCOMPARE(byName.value("description").toString(), QStringLiteral("handy packets"));
        QCOMPARE(byName.value("confirmation").toString(), QStringLiteral("Import 12 packets"));
        // One packet reads in the singular.
        sets.setSets({setOf("Tool", "1", packetjsonNamed({"One"}), "")});
        QCOMPARE(sets.index(0).data(CloudSetModel::CountTextRole).toString(), QStringLiteral("1 packet"));
        QCOMPARE(sets.index(0).data(CloudSetModel::ConfirmationRole).toString(), QStringLiteral("Import 1 packet"));

        sets.setSets({});
        // Three setSets calls after the spy was made but two signals: 0 to 1 and 1 to 0. Replacing
        // one set by another leaves the count at 1 and is not announced as a change of it.
        QCOMPARE(counts.size(), 2);
        QCOMPARE(sets.title(), QStringLiteral("Found 0 sets"));
    }

    void importSet_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QStringList>("after"); // in the list's order

        // "Echo" is replaced, "echo" is a different name and stays, and "Ping" is new. The result
        // is listed by code point, so "echo" comes after the capitals.
        QTest::newRow("exact and case-sensitive") << QStringList{"Echo", "echo", "Other"} << QStringList{"Echo", "Ping"}
                                                  << QStringList{"Echo", "Other", "Ping", "echo"};
        // The replacing rules themselves are the core import's (tst_packetimport); here, that
        // the list hands its set over and says when it is done.
        QTest::newRow("empty array") << QStringList{"Echo"} << QStringList{} << QStringList{"Echo"};
    }
    void importSet()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, records);
        QFETCH(QStringList, after);

        for (const QString &name : std::as_const(before))
            storePacket(name);
        QSet<QUuid> idsBefore;
        for (const PacketEntityRef &r : stored())
            idsBefore.insert(*r->id());

        CloudSetModel sets;
        sets.setViewContext(&context());
        Tester tester(&sets, reporting);
        // The chosen set is in row 1 behind an empty one, so importing row 0 by mistake would
        // store nothing and be noticed.
        sets.setSets({setOf("Other set", "1", "[]"), setOf("Chosen", "12", packetjsonNamed(records))});
        QSignalSpy imported(&sets, &CloudSetModel::imported);
        QSignalSpy failed(&sets, &CloudSetModel::importFailed);
        const QDateTime start = QDateTime::currentDateTime();
        sets.importSet(1);
        const QDateTime end = QDateTime::currentDateTime();
        QCOMPARE(failed.size(), 0);
        // Even a set without records ends with imported, not importFailed: an empty array is a
        // valid set.
        QCOMPARE(imported.size(), 1);
        QCOMPARE(imported.first().first().toString(), QStringLiteral("Chosen"));

        const QList<PacketEntityRef> now = stored();
        QCOMPARE(namesOf(now), after);
        for (const PacketEntityRef &r : now) {
            const QString name = r->name().value_or(QString());
            // The last position of the name in the set, or -1 if it isn't there. A record of a
            // name outside the set must be one of the old ones, recognised by its id.
            const qsizetype last = records.lastIndexOf(name);
            if (last < 0) {
                QVERIFY2(idsBefore.contains(*r->id()), qPrintable(name));
                continue;
            }
            // The last record of a name is the one that stays.
            QVERIFY2(!idsBefore.contains(*r->id()), qPrintable(name));
            // The position gives the HEX text to expect: "Ping" is second in its set, so last is 1
            // and the text is "01" raised by one, "02".
            QCOMPARE(r->hexstring(), QStringLiteral("0%1").arg(last + 1));
            QCOMPARE(r->traffic(), qint16(0));
            QCOMPARE(r->fromport(), 0);
            QCOMPARE(r->port(), 5005);
            QVERIFY(isNow(r->timestamp(), start, end));
        }
        QSet<QUuid> idsAfter;
        for (const PacketEntityRef &r : now)
            idsAfter.insert(*r->id());
        // A smaller set would mean that two records share an id.
        QCOMPARE(idsAfter.size(), now.size());
        // Importing leaves the fetched sets in the model; closing the list is the editor's part.
        QCOMPARE(sets.rowCount(), 2);
    }

    void importSetThatDoesNotDecode_data()
    {
        QTest::addColumn<QString>("packetjson");
        QTest::newRow("not JSON") << "<html>oops</html>";
        QTest::newRow("object, not array") << R"({"name":"Echo"})";
        // Valid JSON and an array, but the record has a name and nothing else. A record with
        // missing keys is refused and not filled up with defaults.
        QTest::newRow("record missing keys") << R"([{"name":"Echo"}])";
        QJsonObject numericPort = recordObject("Ping", "02");
        // The service sends ports as strings, so a number of the same value is the wrong type.
        // This record stands second, after a good one that must not be stored either.
        numericPort["port"] = 5005;
        // One bad record spoils the set, even after a good one.
        QTest::newRow("second record bad") << QString::fromUtf8(
            QJsonDocument(QJsonArray{recordObject("Echo", "01"), numericPort}).toJson(QJsonDocument::Compact));
    }
    void importSetThatDoesNotDecode()
    {
        QFETCH(QString, packetjson);

        const PacketEntityRef echo = storePacket("Echo");
        CloudSetModel sets;
        sets.setViewContext(&context());
        Tester tester(&sets, reporting);
        sets.setSets({setOf("Broken", "2", packetjson)});
        QSignalSpy imported(&sets, &CloudSetModel::imported);
        QSignalSpy failed(&sets, &CloudSetModel::importFailed);
        QSignalSpy saves(&context(), &ViewContext::saved);
        sets.importSet(0);
        QCOMPARE(imported.size(), 0);
        QCOMPARE(failed.size(), 1);
        const QString error = failed.first().first().toString();
        QVERIFY2(error.startsWith("Error:") && error.size() > 6, qPrintable(error));
        // The set is decoded in full before the store is touched, so there is no save, and nothing
        // is left waiting in the context.
        QCOMPARE(saves.size(), 0);
        QVERIFY(!context().hasChanges());
        QCOMPARE(stored().size(), 1);
        // The set names "Echo" as well. The unchanged id shows that the stored packet wasn't
        // deleted in advance of a replacement that then failed.
        QCOMPARE(stored().first()->id(), echo->id());
    }

    void importSetNeedsARowAndAStore()
    {
        CloudSetModel sets;
        sets.setSets({setOf("Chosen", "1", packetjsonNamed({"Echo"}))});
        QSignalSpy imported(&sets, &CloudSetModel::imported);
        QSignalSpy failed(&sets, &CloudSetModel::importFailed);
        // A valid row but no store yet. The two calls after it have the store but lie just outside
        // the single row 0. None of them counts as a failed import, so importFailed stays silent
        // too.
        sets.importSet(0);
        sets.setViewContext(&context());
        sets.importSet(-1);
        sets.importSet(1);
        QCOMPARE(imported.size(), 0);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(stored().size(), 0);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed, while the event loop that
// timers and sockets depend on is there. The class is declared in a source file, so its moc output
// has to be included below for Q_OBJECT to link.
QTEST_GUILESS_MAIN(TestScreenControllers)
#include "tst_screencontrollers.moc"
