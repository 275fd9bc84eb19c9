#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(WirelarkPlugin)

// Loads the application window offscreen; any QML warning (a broken import, a binding
// error) fails the check.
class TestQmlShell : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void loadsWithoutWarnings()
    {
        QQmlApplicationEngine engine;
        QList<QQmlError> warnings;
        connect(&engine, &QQmlApplicationEngine::warnings, this,
                [&](const QList<QQmlError> &list) { warnings += list; });
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Wirelark/Main.qml")));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
        QCOMPARE(window->title(), QStringLiteral("Wirelark"));
        // WirelarkApp shows the window once it has its kept size; alone, the test does.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCoreApplication::processEvents();
        for (const QQmlError &warning : warnings)
            qWarning().noquote() << warning.toString();
        QVERIFY(warnings.isEmpty());
    }
};

QTEST_MAIN(TestQmlShell)
#include "tst_qmlshell.moc"
