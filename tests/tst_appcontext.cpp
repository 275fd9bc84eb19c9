#include "context/appcontext.h"
#include "engine/packetnetwork.h"
#include "settings/credentialstore.h"
#include "settings/settings.h"
#include "store/persistence.h"

#include "teststore.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <chrono>
#include <memory>

namespace {

// A child that opens the store of a context over the given files and returns 0; a store
// that cannot be opened stops it first.
int openStoreChild(const QStringList &args)
{
    AppContext context(args.value(2), args.value(3));
    context.store();
    return 0;
}

} // namespace

// The parts of one run: made once each, on first use, over the files given, and gone in the
// opposite order, so the engine's last records reach the store before it closes.
class TestAppContext : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString settingsFile() const { return m_dir.filePath(QStringLiteral("Wirelark.conf")); }
    QString storeFile() const { return m_dir.filePath(QStringLiteral("Wirelark.sqlite")); }

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_dir.isValid());
        for (const QString &file : QDir(m_dir.path()).entryList(QDir::Files))
            QVERIFY(QFile::remove(m_dir.filePath(file)));
    }

    void partsAreMadeOnceOnFirstUse()
    {
        AppContext context(settingsFile(), storeFile());
        QCOMPARE(context.settings().fileName(), settingsFile());
        QCOMPARE(context.storePath(), storeFile());
        // Nothing is opened before a part is asked for: --help writes no store.
        context.settings().setUdpPort(QStringLiteral("0"));
        context.settings().setTcpOn(false);
        QVERIFY(!context.hasStore());
        QVERIFY(!context.hasEngine());
        QVERIFY(!QFile::exists(storeFile()));

        PersistenceController &store = context.store();
        QVERIFY(QFile::exists(storeFile()));
        QCOMPARE(&context.store(StoreAccess::ReadOnlyWhenNeeded), &store);
        QCOMPARE(&context.viewContext(), &store.container().viewContext());
        QVERIFY(!context.hasEngine());

        // The engine runs over the context's settings and records into its store.
        PacketNetwork &engine = context.engine();
        QVERIFY(context.hasEngine());
        QCOMPARE(&context.engine(), &engine);
        QCOMPARE(engine.trafficSink(), static_cast<TrafficSink *>(&store.container().viewContext()));
        QVERIFY(engine.udpServerPort() != 0);
        QCOMPARE(engine.tcpServerPort(), quint16(0));

        CredentialStore &credentials = context.credentials();
        QCOMPARE(&context.credentials(), &credentials);
    }

    void engineCommitsItsGroupBeforeTheStoreCloses()
    {
        auto context = std::make_unique<AppContext>(settingsFile(), storeFile());
        context->settings().setUdpPort(QStringLiteral("0"));
        context->settings().setTcpOn(false);
        PacketNetwork &engine = context->engine();
        // A group that only the engine's end closes.
        engine.recorder().setGroupLimits(std::chrono::hours(1), 1000);
        QUdpSocket sender;
        QVERIFY(sender.writeDatagram("held", QHostAddress::LocalHost, engine.udpServerPort()) > 0);
        QTRY_COMPARE_WITH_TIMEOUT(int(engine.recorder().pendingCount()), 1, 5000);
        {
            auto reader = openStore(storeFile());
            QVERIFY(reader);
            QCOMPARE(reader->container().viewContext().count(PacketQuery::Traffic), 0);
        }

        context.reset();
        auto reader = openStore(storeFile());
        QVERIFY(reader);
        const QList<PacketEntityRef> stored = reader->container().viewContext().fetch(PacketQuery::Traffic);
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first()->asciistring(), std::optional<QString>(QStringLiteral("held")));
        // The store was closed cleanly after that commit: its log was moved into the file.
        reader.reset();
        QVERIFY(!QFile::exists(storeFile() + QStringLiteral("-wal")));
    }

    void storeThatCannotBeOpenedStopsTheProgram()
    {
        // A file where the store's folder should be: the folder cannot be made, even as root.
        QFile blocker(m_dir.filePath(QStringLiteral("not-a-folder")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("open-store"), settingsFile(), blocker.fileName() + QStringLiteral("/Wirelark.sqlite")});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 1);
        const QString err = QString::fromUtf8(child.readAllStandardError());
        QVERIFY2(err.startsWith(QLatin1String("Unresolved error ")), qPrintable(err));
        QVERIFY2(err.contains(QLatin1String("The folder of the store could not be created")), qPrintable(err));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("open-store"))
        return openStoreChild(args);
    TestAppContext test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_appcontext.moc"
