#include "engine/packetnetwork.h"
#include "store/persistence.h"
#include "settings/settings.h"
#include "application/appservices.h"
#include "application/wirelarkapp.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(WirelarkPlugin)

// The window's start-up: the engine exists with the store attached before QML runs, and
// building the window again makes no second engine and restarts no server.
class TestWirelarkApp : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Settings and store of this suite alone: nothing else on the machine sees them.
        QVERIFY(m_dir.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("data"))));
        // Free ports, so the suite never competes for 5005 with anything on the machine.
        Settings::shared().setUdpPort(QStringLiteral("0"));
        Settings::shared().setTcpPort(QStringLiteral("0"));
    }

    void loadAttachesTheStoreOnce()
    {
        StoreError error;
        auto store = PersistenceController::open(m_dir.filePath(QStringLiteral("store.sqlite")), &error);
        QVERIFY2(store, qPrintable(error.message()));
        ViewContext *context = &store->container().viewContext();
        WirelarkApp app(*store);
        QCOMPARE(&app.persistenceController(), store.get());

        QQmlApplicationEngine engine;
        QList<QQmlError> warnings;
        connect(&engine, &QQmlApplicationEngine::warnings, this, [&](const QList<QQmlError> &list) { warnings += list; });
        QVERIFY(app.load(engine));
        PacketNetwork &network = PacketNetwork::shared();
        QCOMPARE(network.viewContext(), context);
        // The screens reach the store, the engine and the settings through one singleton.
        AppServices *services = engine.singletonInstance<AppServices *>(qmlTypeId("Wirelark", 1, 0, "AppServices"));
        QVERIFY(services);
        QCOMPARE(services, app.services());
        QCOMPARE(services->viewContext(), context);
        QCOMPARE(services->network(), &network);
        QCOMPARE(services->settings(), &Settings::shared());
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The window is the desktop entry's: its name, and the icon installed beside it.
        QSettings entry(QStringLiteral(WIRELARK_SOURCE_DIR "/resources/linux/%1.desktop")
                            .arg(QString::fromLatin1(desktopFileName)),
                        QSettings::IniFormat);
        QCOMPARE(window->title(), entry.value(QStringLiteral("Desktop Entry/Name")).toString());
        QCOMPARE(QGuiApplication::desktopFileName(), entry.value(QStringLiteral("Desktop Entry/Icon")).toString());
        QCOMPARE(QGuiApplication::windowIcon().pixmap(48).size(), QSize(48, 48));
        const quint16 udpPort = network.udpServerPort();
        const quint16 tcpPort = network.tcpServerPort();
        QVERIFY(udpPort != 0);
        QVERIFY(tcpPort != 0);

        QQmlApplicationEngine again;
        QVERIFY(app.load(again));
        QCOMPARE(again.singletonInstance<AppServices *>(qmlTypeId("Wirelark", 1, 0, "AppServices")), services);
        QCOMPARE(&PacketNetwork::shared(), &network);
        QCOMPARE(network.viewContext(), context);
        QCOMPARE(network.udpServerPort(), udpPort);
        QCOMPARE(network.tcpServerPort(), tcpPort);
        for (const QQmlError &warning : warnings)
            qWarning().noquote() << warning.toString();
        QVERIFY(warnings.isEmpty());
    }

private:
    QTemporaryDir m_dir;
};

QTEST_MAIN(TestWirelarkApp)
#include "tst_wirelarkapp.moc"
