#include "commandline.h"
#include "application/wirelarkapp.h"
#include "context/appcontext.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(WirelarkPlugin)

static void describeApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Wirelark"));
    QCoreApplication::setApplicationName(QStringLiteral("Wirelark"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WIRELARK_VERSION));
    // The engine's log lines are bare text, one per event.
    qSetMessagePattern(QStringLiteral("%{message}"));
}

// The composition root: the one AppContext of the run (settings, store, engine, credential
// store) is made here, after the application object that names its files, and handed to
// the command line or to the window; it goes before the application object does.
int main(int argc, char *argv[])
{
    // Commands run without a display, so they never make a QGuiApplication.
    if (wantsCommandLine(argc, argv)) {
        QCoreApplication app(argc, argv);
        describeApplication();
        AppContext context;
        return runCommandLine(context, app.arguments());
    }

    QGuiApplication app(argc, argv);
    describeApplication();
    // What is left after Qt took its own options (-platform, -style ...) is not ours.
    if (app.arguments().size() > 1) {
        std::fprintf(stderr, "wirelark: unknown option '%s'.\nTry 'wirelark --help' for more information.\n",
                     qPrintable(app.arguments().at(1)));
        return ExitStatus::Usage;
    }
    AppContext context;
    WirelarkApp wirelark(context);
    QQmlApplicationEngine engine;
    if (!wirelark.load(engine))
        return 1;
    return app.exec();
}
