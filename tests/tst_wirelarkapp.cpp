#include "context/appcontext.h"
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

// The window's start-up: the context's engine exists with its store attached before QML runs,
// and building the window again makes no second engine and restarts no server.
class TestWirelarkApp : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
    }

    void loadAttachesTheStoreOnce()
    {
        // Settings and store of this suite alone: nothing else on the machine sees them.
        AppContext appContext(m_dir.filePath(QStringLiteral("Wirelark.conf")),
                              m_dir.filePath(QStringLiteral("store.sqlite")));
        // Free ports, so the suite never competes for 5005 with anything on the machine.
        appContext.settings().setUdpPort(QStringLiteral("0"));
        appContext.settings().setTcpPort(QStringLiteral("0"));
        WirelarkApp app(appContext);
        QCOMPARE(&app.context(), &appContext);
        // The store is open before any window exists; the engine is made by load().
        QVERIFY(appContext.hasStore());
        QVERIFY(!appContext.hasEngine());
        ViewContext *context = &appContext.store().container().viewContext();

        QQmlApplicationEngine engine;
        QList<QQmlError> warnings;
        connect(&engine, &QQmlApplicationEngine::warnings, this, [&](const QList<QQmlError> &list) { warnings += list; });
        QVERIFY(app.load(engine));
        QVERIFY(appContext.hasEngine());
        PacketNetwork &network = appContext.engine();
        QCOMPARE(network.trafficSink(), static_cast<TrafficSink *>(context));
        // The screens reach the store, the engine and the settings through one singleton.
        AppServices *services = engine.singletonInstance<AppServices *>(qmlTypeId("Wirelark", 1, 0, "AppServices"));
        QVERIFY(services);
        QCOMPARE(services, app.services());
        QCOMPARE(services->viewContext(), context);
        QCOMPARE(services->network(), &network);
        QCOMPARE(services->settings(), &appContext.settings());
        QCOMPARE(services->credentials(), &appContext.credentials());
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
        QCOMPARE(&appContext.engine(), &network);
        QCOMPARE(network.trafficSink(), static_cast<TrafficSink *>(context));
        QCOMPARE(network.udpServerPort(), udpPort);
        QCOMPARE(network.tcpServerPort(), tcpPort);
        // The services belong to the engines the window was loaded in: another engine of the
        // process gets an empty instance of its own.
        QQmlEngine alone;
        auto *empty = alone.singletonInstance<AppServices *>(qmlTypeId("Wirelark", 1, 0, "AppServices"));
        QVERIFY(empty);
        QVERIFY(empty != services);
        QCOMPARE(empty->viewContext(), nullptr);
        QCOMPARE(empty->network(), nullptr);
        for (const QQmlError &warning : warnings)
            qWarning().noquote() << warning.toString();
        QVERIFY(warnings.isEmpty());
    }

private:
    QTemporaryDir m_dir;
};

QTEST_MAIN(TestWirelarkApp)
#include "tst_wirelarkapp.moc"
