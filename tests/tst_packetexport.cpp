// The export of the packet list, by the command line (`packets --export`) and by the packet
// list screen's controller, read back by the real `wirelark import` into an empty store.

#include "packet/packetjson.h"
#include "engine/packetnetwork.h"
#include "store/packetentity.h"
#include "export/exportsource.h"
#include "export/exporttarget.h"
#include "export/packetexport.h"
#include "store/persistence.h"
#include "controllers/exportcontroller.h"

#include "support/programhome.h"
#include "support/teststore.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include <memory>

namespace {

/// One program home (store, settings) for the real executable, run to its end.
class Home : public ProgramHome
{
public:
    QString storeFile() const { return m_dir.filePath(QStringLiteral("data/Wirelark/Wirelark/Wirelark.sqlite")); }

    using Result = Run;
};

/// A stored packet's fields that the import format carries, as the program reads them.
struct Fields {
    // The order of these members matters: fieldsOf() fills them by position, and as the first
    // eight are all QString, a swapped pair would still compile. Id, timestamp and traffic are
    // left out, so records from two different stores can be equal.
    QString name, asciistring, errorstring, fromip, hexstring, requestpath, tcporudp, toip;
    qint64 port = 0;
    friend bool operator==(const Fields &, const Fields &) = default;
};

// Reads the record through fromEntity() and not attribute by attribute, so an absent attribute is
// compared as the value a Packet has for it.
Fields fieldsOf(const PacketEntity &record)
{
    const Packet p = fromEntity(record);
    return {p.name, p.asciistring, p.errorstring, p.fromip, p.hexstring, p.requestpath, p.tcporudp, p.toip, p.port};
}

QString describe(const Fields &f)
{
    return QStringLiteral("name=%1 ascii=%2 error=%3 fromip=%4 hex=%5 path=%6 method=%7 toip=%8 port=%9")
        .arg(f.name, f.asciistring, f.errorstring, f.fromip, f.hexstring, f.requestpath, f.tcporudp, f.toip)
        .arg(f.port);
}

/// Packets of every method and payload kind; `method` empty leaves the attribute absent.
struct Sample {
    const char *name;
    const char *method;
    const char *toip;
    qint32 port;
    QString ascii;
    QString hex;
    QString requestpath = {};
    QString errorstring = {};
    QString fromip = {};
};

QList<Sample> samples()
{
    // Other tests lean on these ten rows: readerPagesThroughTheWholeList() expects exactly one
    // empty name and otherwise different names, so a repeated name changes its count. In the third
    // row both texts stand for the same bytes: "123 4567" splits into 01 23 45 67, and "#", "E"
    // and "g" are 23, 45 and 67.
    return {
        {"UDP text with escapes", "UDP", "127.0.0.1", 5005, QStringLiteral("hello\\r\\n\\t\\\\"),
         QStringLiteral("68 65 6c 6c 6f 0d 0a 09 5c")},
        {"TCP bytes beyond ASCII", "TCP", "10.0.0.99", 502, QStringLiteral("\\de\\ad\\00\\7f\\80\\ff"),
         QStringLiteral("de ad 00 7f 80 ff")},
        // HEX pieces above 255 are several bytes, which no ASCII text shows one to one.
        {"HEX pieces over a byte", "UDP", "::1", 65535, QStringLiteral("\\01#Eg"), QStringLiteral("123 4567")},
        {"HEX only, no ASCII text", "TCP", "device.local", 7, QString(), QStringLiteral("01 02 03")},
        {"SSL with a request path", "SSL", "example.org", 443, QStringLiteral("GET / HTTP/1.1\\r\\n\\r\\n"),
         QStringLiteral("47 45 54 20 2f 20 48 54 54 50 2f 31 2e 31 0d 0a 0d 0a"), QStringLiteral("/status?x=1"),
         QStringLiteral("Failed to connect"), QStringLiteral("192.168.1.40")},
        {"Empty payload", "udp", "127.0.0.1", 0, QString(), QString()},
        {"Caf\u00e9 \u2615 \u6d4b\u8bd5 \U0001F680", "TCP UDP", "[fe80::1]", 9, QStringLiteral("na\u00efve \u00fc"),
         QString()},
        {"Quotes \" and \\ and\nnew line", "SSL", "host", 1, QStringLiteral("\"{}\""), QStringLiteral("22 7b 7d 22")},
        {"Absent method reads as TCP", "", "127.0.0.1", 80, QStringLiteral("x"), QStringLiteral("78")},
        {"", "UDP", "127.0.0.1", 5, QStringLiteral("empty name"), QString()},
    };
}

/// Stores the samples, and a traffic record that must not be exported.
void storeSamples(ViewContext &context)
{
    for (const Sample &s : samples()) {
        const PacketEntityRef record = context.createEntity();
        record->setId(QUuid::createUuid());
        record->setName(QString::fromUtf8(s.name));
        if (*s.method)
            record->setTcporudp(QString::fromUtf8(s.method));
        record->setToip(QString::fromUtf8(s.toip));
        record->setPort(s.port);
        record->setAsciistring(s.ascii);
        record->setHexstring(s.hex);
        record->setRequestpath(s.requestpath);
        record->setErrorstring(s.errorstring);
        record->setFromip(s.fromip);
        record->setTimestamp(QDateTime::currentDateTime());
        record->setTraffic(0);
    }
    // The eleventh record. With traffic 1 it falls outside PacketQuery::StoredPackets, the query
    // the expected lists are built from, so an export that included it would have one packet too
    // many.
    const PacketEntityRef traffic = context.createEntity();
    traffic->setName(QStringLiteral("traffic"));
    traffic->setToip(QStringLiteral("You"));
    traffic->setTraffic(1);
    // Saved before returning, because several callers close the store right away and let the
    // executable open the file.
    context.save();
}

QList<Fields> storedFields(ViewContext &context)
{
    // The order is that of the query, not of samples(); the round trip compares two such lists
    // position by position.
    QList<Fields> fields;
    for (const PacketEntityRef &record : context.fetch(PacketQuery::StoredPackets))
        fields << fieldsOf(*record);
    return fields;
}

} // namespace

// Each test builds its own Home or QTemporaryDir, so none sees another's store or files. The
// command tests start the real executable; the controller and paging tests run the export inside
// this process.
class TestPacketExport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTripThroughImport_data();
    void roundTripThroughImport();
    void readerPagesThroughTheWholeList();
    void commandRefusesUnwritableTargets_data();
    void commandRefusesUnwritableTargets();
    void commandReportsAFullStdout();
    void commandUsageErrors_data();
    void commandUsageErrors();
    void controllerReportsFailureAndRefusesRemoteFiles();
    void suggestedNameIsFreeInTheFolder();
};

void TestPacketExport::roundTripThroughImport_data()
{
    // The three routes must give the same result, so only the middle of the test branches on this
    // text; what is neither "controller" nor "file" takes the stdout branch.
    QTest::addColumn<QString>("route");
    QTest::newRow("command, to a file") << "file";
    QTest::newRow("command, to stdout") << "stdout";
    QTest::newRow("screen controller") << "controller";
}

// Exports from one home, imports the file into a second, and compares what both stores give back,
// so writer and importer are tested together and the layout of the JSON doesn't matter.
void TestPacketExport::roundTripThroughImport()
{
    QFETCH(QString, route);
    Home source;
    QList<Fields> expected;
    {
        // The store lives only to the end of this block, so it is closed before the executable
        // opens the same file.
        auto store = openStore(source.storeFile());
        QVERIFY(store);
        storeSamples(store->container().viewContext());
        expected = storedFields(store->container().viewContext());
    }
    // storeSamples() wrote eleven records; ten here shows that the query leaves out the traffic
    // record.
    QCOMPARE(expected.size(), samples().size());

    const QString file = source.path(QStringLiteral("out.json"));
    // A file already there is replaced whole.
    QFile old(file);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Much longer than the export, so a writer that overwrote the start without cutting the rest
    // would leave a tail of x and spoil the JSON. On the stdout route the test itself truncates
    // the file.
    old.write(QByteArray(100000, 'x'));
    old.close();

    if (route == u"controller") {
        auto store = openStore(source.storeFile());
        QVERIFY(store);
        ExportController controller;
        controller.setViewContext(&store->container().viewContext());
        // Connected before exportTo(), while wait() sees only signals that arrive as it runs. The
        // test therefore relies on exportTo() returning with the job still busy and `finished`
        // being delivered later by the event loop.
        QSignalSpy finished(&controller, &ExportController::finished);
        controller.exportTo(QUrl::fromLocalFile(file));
        QVERIFY(controller.busy());
        QVERIFY(finished.wait(10000));
        QVERIFY(!controller.busy());
        QCOMPARE(finished.first().at(0).toBool(), true);
        const QString message = QStringLiteral("Exported %1 packets to %2.").arg(expected.size()).arg(file);
        QCOMPARE(finished.first().at(1).toString(), message);
        QCOMPARE(controller.message(), message);
        QVERIFY(!controller.failed());
    } else if (route == u"file") {
        // The relative name resolves inside the home, and the message repeats it as typed; the
        // controller's message has the full path.
        const Home::Result result = source.run({QStringLiteral("packets"), QStringLiteral("--export"), QStringLiteral("out.json")});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QCOMPARE(result.out, QByteArray());
        QCOMPARE(result.err, QStringLiteral("Exported %1 packets to out.json.\n").arg(expected.size()).toUtf8());
    } else {
        // A dash sends the JSON to standard output. The summary goes to standard error, so the
        // output holds nothing but JSON and can be written to the file unchanged.
        const Home::Result result = source.run({QStringLiteral("packets"), QStringLiteral("--export"), QStringLiteral("-")});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QCOMPARE(result.err,
                 QStringLiteral("Exported %1 packets to standard output.\n").arg(expected.size()).toUtf8());
        QVERIFY(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
        old.write(result.out);
        old.close();
    }
    // Nothing but the file itself is left in its folder (no temporary file).
    const QStringList left = QDir(source.path(QString())).entryList({QStringLiteral("out.json*")}, QDir::Files | QDir::Hidden);
    QCOMPARE(left, QStringList{QStringLiteral("out.json")});

    Home target;
    const Home::Result imported = target.run({QStringLiteral("import"), file});
    QVERIFY2(imported.exitCode == 0, imported.err.constData());
    QCOMPARE(imported.out, QStringLiteral("Imported %1 packets.\n").arg(expected.size()).toUtf8());
    auto store = openStore(target.storeFile());
    QVERIFY(store);
    ViewContext &context = store->container().viewContext();
    QCOMPARE(context.count(PacketQuery::Traffic), 0);
    const QList<Fields> actual = storedFields(context);
    QCOMPARE(actual.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i)
        QVERIFY2(actual.at(i) == expected.at(i),
                 qPrintable(QStringLiteral("\n  got      %1\n  expected %2").arg(describe(actual.at(i)), describe(expected.at(i)))));
}

void TestPacketExport::readerPagesThroughTheWholeList()
{
    QTemporaryDir dir;
    auto store = openStore(dir.filePath(QStringLiteral("store.sqlite")));
    QVERIFY(store);
    ViewContext &context = store->container().viewContext();
    storeSamples(context);
    // Names shared by several packets, and one record without a name, which sorts first.
    for (int i = 0; i < 9; ++i) {
        const PacketEntityRef record = context.createEntity();
        if (i > 0)
            record->setName(QStringLiteral("twin %1").arg(i % 3));
        // The digit tells packets of the same name apart. If paging swapped two twins, or wrote
        // one twice and dropped the other, names alone would not show it.
        record->setHexstring(QString::number(i));
    }
    context.save();

    QList<PacketJSON> expected;
    for (const PacketEntityRef &record : context.fetch(PacketQuery::StoredPackets))
        expected << toJSON(fromEntity(*record));
    // The job on the context's own thread, as the command line runs it.
    const QString file = dir.filePath(QStringLiteral("paged.json"));
    auto readBack = [&] {
        QFile written(file);
        return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
    };
    for (const qint64 pageSize : {qint64(1), qint64(4), expected.size(), qint64(StoredPacketsSource::kPageSize)}) {
        auto source = std::make_unique<StoredPacketsSource>(context, pageSize);
        // The job takes over the source, so this plain pointer is kept to ask for the page count;
        // it is good only while `job` exists.
        StoredPacketsSource *pages = source.get();
        ExportJob job(file, std::move(source), std::make_unique<PacketJsonWriter>());
        const ExportResult result = job.run();
        QVERIFY2(result.ok(), qPrintable(result.error));
        // Reading ends at the first page that is not full, even an empty one. With 19 packets,
        // page size 4 gives 19 / 4 + 1 = 5 reads, the last with 3 packets; size 19 gives 2 reads,
        // the second empty; size 1 gives 20.
        QCOMPARE(pages->pagesRead(), expected.size() / pageSize + 1);
        const Decoded<PacketJSON> decoded = decodePacketArray(readBack());
        QVERIFY2(decoded.ok(), qPrintable(decoded.error));
        QCOMPARE(decoded.values, expected);
        QCOMPARE(result.written, expected.size());
        // "twin 1" and "twin 2" three times each, "twin 0" twice, and the nameless record goes
        // out with an empty name, as the sample named "" does.
        QCOMPARE(result.sharedNames, 6);
    }

    // An empty list is an empty array.
    for (const PacketEntityRef &record : context.fetch(PacketQuery::StoredPackets))
        context.deleteEntity(record);
    // The traffic record is still in the store, so the empty array below also shows that traffic
    // is not exported.
    context.save();
    const ExportResult empty = packetExportJob(context, file)->run();
    QVERIFY(empty.ok());
    QCOMPARE(readBack(), QByteArray("[]\n"));
    QCOMPARE(empty.written, 0);
    QCOMPARE(decodePacketArray("[]\n").values.size(), 0);
}

void TestPacketExport::commandRefusesUnwritableTargets_data()
{
    // Relative targets lie in the home. "file.txt" is made by the test, and "data" is the folder
    // that holds the store.
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing folder") << "missing/out.json" << "does not exist";
    QTest::newRow("a file as folder") << "file.txt/out.json" << "file.txt is not a folder";
    QTest::newRow("a folder") << "data" << "is a folder";
    QTest::newRow("a device") << "/dev/null" << "is not a regular file";
}

void TestPacketExport::commandRefusesUnwritableTargets()
{
    QFETCH(QString, target);
    QFETCH(QString, reason);
    Home home;
    {
        auto store = openStore(home.storeFile());
        QVERIFY(store);
        storeSamples(store->container().viewContext());
    }
    QFile file(home.path(QStringLiteral("file.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("kept");
    file.close();
    // Hidden entries are included so that a temporary file or a newly made folder left behind
    // would show up in the comparison after the run.
    const QStringList before = QDir(home.path(QString())).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    const Home::Result result = home.run({QStringLiteral("packets"), QStringLiteral("--export"), target});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.out, QByteArray());
    const QString err = QString::fromUtf8(result.err);
    QVERIFY2(err.startsWith(QStringLiteral("Error: Cannot write %1: ").arg(target)), qPrintable(err));
    QVERIFY2(err.contains(reason), qPrintable(err));
    QCOMPARE(QDir(home.path(QString())).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("kept"));
}

void TestPacketExport::commandReportsAFullStdout()
{
    Home home;
    {
        auto store = openStore(home.storeFile());
        QVERIFY(store);
        storeSamples(store->container().viewContext());
    }
    // /dev/full is a Linux device that opens normally and fails every write for lack of space, so
    // the error arises during writing, not on opening. Where it doesn't exist the test is skipped.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full here");
    const Home::Result result = home.run({QStringLiteral("packets"), QStringLiteral("--export"), QStringLiteral("-")},
                                         QStringLiteral("/dev/full"));
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.startsWith("Error: Cannot write standard output: "), result.err.constData());
}

void TestPacketExport::commandUsageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("no file") << QStringList{"packets", "--export"} << "--export";
    QTest::newRow("empty file name") << QStringList{"packets", "--export", ""} << "file name";
    QTest::newRow("with --json") << QStringList{"packets", "--export", "x.json", "--json"} << "--json";
    QTest::newRow("with --delete") << QStringList{"packets", "--export", "x.json", "--delete", "a"} << "--delete";
    QTest::newRow("twice a file") << QStringList{"packets", "--export", "x.json", "y.json"} << "y.json";
}

void TestPacketExport::commandUsageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, mentions);
    Home home;
    const Home::Result result = home.run(arguments);
    // Exit code 2 is for wrong arguments; an export that was tried and failed gives 1.
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QByteArray());
    QVERIFY2(QString::fromUtf8(result.err).contains(mentions), result.err.constData());
    // A refused call creates neither the store nor the export file, so the arguments have to be
    // checked before the store is opened.
    QVERIFY(!QFile::exists(home.storeFile()));
    QVERIFY(!QFile::exists(home.path(QStringLiteral("x.json"))));
}

void TestPacketExport::controllerReportsFailureAndRefusesRemoteFiles()
{
    QTemporaryDir dir;
    auto store = openStore(dir.filePath(QStringLiteral("store.sqlite")));
    QVERIFY(store);
    storeSamples(store->container().viewContext());
    ExportController controller;
    // Without a store there is nothing to export, and it says so at once.
    controller.exportTo(QUrl::fromLocalFile(dir.filePath(QStringLiteral("none.json"))));
    // This failure is reported inside the call itself, so there is nothing to wait for. The spy is
    // made afterwards and doesn't count it.
    QVERIFY(!controller.busy());
    QVERIFY(controller.failed());
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("none.json"))));
    controller.setViewContext(&store->container().viewContext());

    QSignalSpy finished(&controller, &ExportController::finished);
    const QString missing = dir.filePath(QStringLiteral("missing/out.json"));
    controller.exportTo(QUrl::fromLocalFile(missing));
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.last().at(0).toBool(), false);
    QVERIFY(controller.failed());
    QVERIFY2(controller.message().startsWith(QStringLiteral("Error: Cannot write ") + missing), qPrintable(controller.message()));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("missing"))));

    // Neither a remote file, nor a relative path, nor the bare suffix an emptied name field gives.
    for (const QString &wrong : {QStringLiteral("relative.json"), QStringLiteral(".json")}) {
        // Neither text has a scheme or an absolute path. The refusal comes inside exportTo(), so
        // the spy is read without waiting.
        controller.exportTo(QUrl(wrong));
        QCOMPARE(finished.last().at(0).toBool(), false);
        QVERIFY2(controller.message().contains(QStringLiteral("choose a file on this device")),
                 qPrintable(controller.message()));
    }
    QVERIFY(!QFile::exists(QStringLiteral("relative.json")));
    controller.exportTo(QUrl(QStringLiteral("https://example.org/out.json")));
    // One failure for the missing folder, two for the paths in the loop and one for the https
    // address: each emits `finished` exactly once.
    QCOMPARE(finished.size(), 4);
    QCOMPARE(finished.last().at(0).toBool(), false);
    QVERIFY2(controller.message().contains(QStringLiteral("https://example.org/out.json")),
             qPrintable(controller.message()));

    controller.dismissMessage();
    QVERIFY(controller.message().isEmpty());
    QVERIFY(!controller.failed());

    // Qt's own file dialog hands back a typed name as a bare absolute path, without "file:".
    const QString bare = dir.filePath(QStringLiteral("bare.json"));
    controller.exportTo(QUrl(bare));
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.last().at(0).toBool(), true);
    QFile written(bare);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(decodePacketArray(written.readAll()).values.size(), samples().size());

    // A store closed in the middle is a failed export, and the file is not written.
    {
        auto closing = openStore(dir.filePath(QStringLiteral("closing.sqlite")));
        QVERIFY(closing);
        storeSamples(closing->container().viewContext());
        const QString target = dir.filePath(QStringLiteral("closing.json"));
        controller.setViewContext(&closing->container().viewContext());
        controller.exportTo(QUrl::fromLocalFile(target));
        // The order matters: the controller lets go of the context before the store that owns it
        // is destroyed. No event loop has run since the export started, so the job meets the
        // closed store and has to report it through `finished`.
        controller.setViewContext(nullptr);
        closing.reset();
        QVERIFY(finished.wait(10000));
        QCOMPARE(finished.last().at(0).toBool(), false);
        QVERIFY2(controller.message().contains(QStringLiteral("store was closed")), qPrintable(controller.message()));
        // Work may still be running in the thread pool after `finished`. Waiting for it, then
        // running the event loop for 50 ms, gives late clean-up time to end before the folder is
        // examined.
        QThreadPool::globalInstance()->waitForDone();
        QTest::qWait(50);
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("closing.json*")}, QDir::Files | QDir::Hidden), QStringList());
        controller.setViewContext(&store->container().viewContext());
    }

    // A controller that goes away in the middle leaves no file and no temporary file behind.
    {
        // Destroyed at the end of the block while still busy, so its destructor has to deal with
        // the running job.
        ExportController leaving;
        leaving.setViewContext(&store->container().viewContext());
        leaving.exportTo(QUrl::fromLocalFile(dir.filePath(QStringLiteral("abandoned.json"))));
        QVERIFY(leaving.busy());
    }
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(50);
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("abandoned*")}, QDir::Files | QDir::Hidden), QStringList());
}

void TestPacketExport::suggestedNameIsFreeInTheFolder()
{
    QTemporaryDir dir;
    const QDate day(2026, 12, 19);
    const QDir folder(dir.path());
    // The day and folder are passed in, which makes the result exact. The first name has no
    // number; taken names lead to -2, then -3, and an empty file is enough to take a name.
    QCOMPARE(ExportController::suggestedPacketsName(day, folder), QStringLiteral("wirelark-packets-20261219.json"));
    for (const QString &taken : {QStringLiteral("wirelark-packets-20261219.json"), QStringLiteral("wirelark-packets-20261219-2.json")}) {
        QFile file(folder.filePath(taken));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QCOMPARE(ExportController::suggestedPacketsName(day, folder), QStringLiteral("wirelark-packets-20261219-3.json"));

    ExportController controller;
    const QUrl suggested = controller.suggestedFile();
    QVERIFY(suggested.isLocalFile());
    QCOMPARE(QFileInfo(suggested.toLocalFile()).absolutePath(), controller.suggestedFolder().toLocalFile());
    // Only the beginning is compared, because the suggested folder may already hold an export from
    // today, which adds a number.
    QVERIFY(suggested.fileName().startsWith(QStringLiteral("wirelark-packets-") + QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))));
}

// No window is needed, but an application object is: the signal spies and QTest::qWait() run its
// event loop.
QTEST_GUILESS_MAIN(TestPacketExport)
#include "tst_packetexport.moc"
