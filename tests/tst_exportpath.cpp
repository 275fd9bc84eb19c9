// The one export path, from its four doors: `packets --export`, `log --pcapng`, the packet
// list's export and the traffic screen's. A bad target reads the same from all four, and a
// canceled export leaves neither the file nor a temporary file behind.

#include "controllers/exportcontroller.h"
#include "export/exportjob.h"
#include "export/packetexport.h"
#include "export/pcapngexport.h"
#include "store/persistence.h"

#include "support/programhome.h"
#include "support/teststore.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

/// A program home with a few stored packets and traffic records, so an export to a good
/// target would write something.
class Home : public ProgramHome
{
public:
    QString storeFile() const { return m_dir.filePath(QStringLiteral("data/Wirelark/Wirelark/Wirelark.sqlite")); }

    bool fill() const
    {
        auto store = openStore(storeFile());
        if (!store)
            return false;
        ViewContext &context = store->container().viewContext();
        for (int i = 0; i < 3; ++i) {
            const PacketEntityRef packet = context.createEntity();
            packet->setName(QStringLiteral("packet %1").arg(i));
            packet->setToip(QStringLiteral("127.0.0.1"));
            packet->setTcporudp(QStringLiteral("UDP"));
            packet->setPort(5000 + i);
            packet->setHexstring(QStringLiteral("61"));
            const PacketEntityRef record = context.createEntity();
            record->setName(QStringLiteral("record %1").arg(i));
            record->setFromip(QStringLiteral("127.0.0.1"));
            record->setFromport(6000 + i);
            record->setToip(QStringLiteral("You"));
            record->setPort(7000);
            record->setTcporudp(QStringLiteral("UDP"));
            record->setHexstring(QStringLiteral("62"));
            record->setTimestamp(QDateTime::fromMSecsSinceEpoch(1700000000000 + i));
            record->setTraffic(1);
        }
        return !context.trySave();
    }

};

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

class TestExportPath : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void badTargetReadsAlikeEverywhere_data();
    void badTargetReadsAlikeEverywhere();
    void canceledJobLeavesNothing_data();
    void canceledJobLeavesNothing();
    void cancelFromTheScreens_data();
    void cancelFromTheScreens();

private:
    Home m_home;
    QString m_unwritable; ///< a folder no file can be made in
};

void TestExportPath::initTestCase()
{
    QVERIFY(m_home.fill());
    QVERIFY(QDir().mkpath(m_home.path(QStringLiteral("folder"))));
    QVERIFY(::mkfifo(QFile::encodeName(m_home.path(QStringLiteral("pipe"))).constData(), 0600) == 0);
    QFile file(m_home.path(QStringLiteral("file.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    if (::geteuid() == 0) {
        // Root writes in any folder whatever its mode; the kernel's own tree takes no new files.
        m_unwritable = QStringLiteral("/sys");
        QFile probe(QStringLiteral("/sys/wirelark-probe"));
        if (probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            m_unwritable.clear();
        }
    } else {
        m_unwritable = m_home.path(QStringLiteral("locked"));
        QVERIFY(QDir().mkpath(m_unwritable));
        QVERIFY(QFile::setPermissions(m_unwritable, QFile::ReadOwner | QFile::ExeOwner));
    }
}

void TestExportPath::badTargetReadsAlikeEverywhere_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("usage");
    QTest::addColumn<QString>("message");
    const QString missing = m_home.path(QStringLiteral("missing"));
    const QString cannot = QStringLiteral("Cannot write %1: %2");
    QTest::newRow("empty name") << QString() << true
                                << "Cannot export without a file name: choose a file on this device, with a name.";
    QTest::newRow("folder") << m_home.path(QStringLiteral("folder")) << false
                            << cannot.arg(m_home.path(QStringLiteral("folder")), QStringLiteral("it is a folder."));
    QTest::newRow("pipe") << m_home.path(QStringLiteral("pipe")) << false
                          << cannot.arg(m_home.path(QStringLiteral("pipe")), QStringLiteral("it is not a regular file."));
    QTest::newRow("device") << "/dev/null" << false
                            << cannot.arg(QStringLiteral("/dev/null"), QStringLiteral("it is not a regular file."));
    QTest::newRow("missing folder") << missing + QStringLiteral("/out.export") << false
                                    << cannot.arg(missing + QStringLiteral("/out.export"),
                                                  QStringLiteral("the folder %1 does not exist.").arg(missing));
    QTest::newRow("file as folder") << m_home.path(QStringLiteral("file.txt/out.export")) << false
                                    << cannot.arg(m_home.path(QStringLiteral("file.txt/out.export")),
                                                  QStringLiteral("%1 is not a folder.")
                                                      .arg(m_home.path(QStringLiteral("file.txt"))));
    if (!m_unwritable.isEmpty()) {
        const QString target = m_unwritable + QStringLiteral("/out.export");
        QTest::newRow("unwritable folder")
            << target << false
            << cannot.arg(target, QStringLiteral("the folder %1 cannot be written.").arg(m_unwritable));
    }
}

void TestExportPath::badTargetReadsAlikeEverywhere()
{
    QFETCH(QString, target);
    QFETCH(bool, usage);
    QFETCH(QString, message);
    const QStringList before = entries(m_home.path(QString()));
    const QString refused = QStringLiteral("Error: %1 Nothing was exported.").arg(message);

    for (const QStringList &command : {QStringList{QStringLiteral("packets"), QStringLiteral("--export"), target},
                                       QStringList{QStringLiteral("log"), QStringLiteral("--pcapng"), target}}) {
        const Home::Run run = m_home.run(command);
        const QString which = command.join(u' ');
        const QString err = QString::fromUtf8(run.err);
        QVERIFY2(run.exitCode == (usage ? 2 : 1), qPrintable(which + u'\n' + err));
        QCOMPARE(run.out, QByteArray());
        // A usage error names the command before the message, then points at --help.
        if (usage)
            QVERIFY2(err.startsWith(QStringLiteral("wirelark %1: %2\n").arg(command.first(), message)),
                     qPrintable(which + u'\n' + err));
        else
            QCOMPARE(err, refused + u'\n');
        QCOMPARE(entries(m_home.path(QString())), before);
    }

    auto store = openStore(m_home.storeFile());
    QVERIFY(store);
    for (const ExportController::Kind kind : {ExportController::Packets, ExportController::Traffic}) {
        ExportController controller;
        controller.setKind(kind);
        controller.setViewContext(&store->container().viewContext());
        QSignalSpy finished(&controller, &ExportController::finished);
        controller.exportTo(target.isEmpty() ? QUrl() : QUrl::fromLocalFile(target));
        // What a command refuses before opening the store is said at once.
        QCOMPARE(controller.busy(), !usage);
        if (!usage)
            QVERIFY(finished.wait(10000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(0).toBool(), false);
        QVERIFY(controller.failed());
        QCOMPARE(controller.message(), refused);
        QCOMPARE(entries(m_home.path(QString())), before);
    }
}

void TestExportPath::canceledJobLeavesNothing_data()
{
    QTest::addColumn<bool>("traffic");
    QTest::newRow("stored packets, JSON") << false;
    QTest::newRow("traffic log, pcapng") << true;
}

// Canceled before it runs, the job still opens its file and spool (both beside the target),
// then drops them at the first record: nothing is left, and a file already there stays.
void TestExportPath::canceledJobLeavesNothing()
{
    QFETCH(bool, traffic);
    QTemporaryDir out;
    const QString target = out.filePath(QStringLiteral("kept.export"));
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("kept");
    old.close();
    auto store = openStore(m_home.storeFile());
    QVERIFY(store);
    const std::unique_ptr<ExportJob> job = traffic
        ? trafficExportJob(m_home.storeFile(), target)
        : packetExportJob(store->container().viewContext(), target);
    job->cancel();
    const ExportResult result = job->run();
    QVERIFY(result.canceled);
    QVERIFY(!result.ok());
    QCOMPARE(exportSummary(result), QStringLiteral("Export canceled; nothing was written."));
    QCOMPARE(entries(out.path()), QStringList{QStringLiteral("kept.export")});
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("kept"));
}

void TestExportPath::cancelFromTheScreens_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("packet list") << int(ExportController::Packets);
    QTest::newRow("traffic screen") << int(ExportController::Traffic);
}

// Cancel while the export runs: the screen says so, and nothing is written. The packet list's
// pages are read on the window's thread, so its export cannot end before the event loop runs;
// the traffic log is long enough that its walk is still going when Cancel comes.
void TestExportPath::cancelFromTheScreens()
{
    QFETCH(int, kind);
    QTemporaryDir dir;
    const QString storePath = dir.filePath(QStringLiteral("store.sqlite"));
    if (kind == ExportController::Traffic)
        QVERIFY(writeTrafficStore(storePath, 50000, 200));
    auto store = openStore(kind == ExportController::Traffic ? storePath : m_home.storeFile());
    QVERIFY(store);
    QTemporaryDir out;
    ExportController controller;
    controller.setKind(ExportController::Kind(kind));
    controller.setViewContext(&store->container().viewContext());
    QSignalSpy finished(&controller, &ExportController::finished);
    controller.exportTo(QUrl::fromLocalFile(out.filePath(QStringLiteral("canceled.export"))));
    QVERIFY(controller.busy());
    controller.cancel();
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().at(0).toBool(), false);
    QCOMPARE(controller.message(), QStringLiteral("Export canceled; nothing was written."));
    QVERIFY(!controller.failed());
    QVERIFY(!controller.busy());
    QCOMPARE(entries(out.path()), QStringList());
}

QTEST_GUILESS_MAIN(TestExportPath)
#include "tst_exportpath.moc"
