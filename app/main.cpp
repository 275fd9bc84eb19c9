#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(WirelarkPlugin)

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Wirelark"));
    QCoreApplication::setApplicationName(QStringLiteral("Wirelark"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WIRELARK_VERSION));
    qSetMessagePattern(QStringLiteral("%{message}"));

    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Wirelark/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
