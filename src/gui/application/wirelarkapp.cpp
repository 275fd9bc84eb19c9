#include "application/wirelarkapp.h"

#include "engine/packetnetwork.h"
#include "settings/credentialstore.h"
#include "store/persistence.h"
#include "settings/settings.h"
#include "application/appservices.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QUrl>

namespace {

QSize readWindowSize(const Settings &settings)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{3,5})x(\\d{3,5})$"));
    const auto match = pattern.match(settings.text(QString::fromLatin1(windowSizeKey)).value_or(QString()));
    if (!match.hasMatch())
        return WirelarkApp::defaultWindowSize();
    return {match.captured(1).toInt(), match.captured(2).toInt()};
}

} // namespace

WirelarkApp::WirelarkApp(PersistenceController &persistenceController, QObject *parent)
    : QObject(parent)
    , m_persistenceController(persistenceController)
{
}

WirelarkApp::WirelarkApp(QObject *parent)
    : WirelarkApp(PersistenceController::shared(), parent)
{
}

WirelarkApp::~WirelarkApp()
{
    if (AppServices::instance() == m_services.get())
        AppServices::setInstance(nullptr);
}

bool WirelarkApp::load(QQmlApplicationEngine &engine)
{
    // Both in this turn of the event loop, so no socket event reaches the engine before
    // it has a store to record into.
    PacketNetwork &network = PacketNetwork::shared();
    ViewContext &context = m_persistenceController.container().viewContext();
    network.setViewContext(&context);

    if (!m_services) {
        m_credentials = std::make_unique<CredentialStore>(Settings::shared());
        m_services = std::make_unique<AppServices>(&context, &network, &Settings::shared(), m_credentials.get());
    }
    AppServices::setInstance(m_services.get());

    // Material, light or dark as the desktop is, unless the user chose otherwise for this run.
    // The style is fixed once per process, before the first window.
    static bool styled = false;
    if (!styled && qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE"))
        QQuickStyle::setStyle(QStringLiteral("Material"));
    styled = true;
    if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_MATERIAL_THEME"))
        qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "System");

    // The desktop matches the window to its menu entry by this name, and the icon is ours
    // also where the desktop knows no entry (a run from the build folder).
    QGuiApplication::setDesktopFileName(QString::fromLatin1(desktopFileName));
    QGuiApplication::setWindowIcon(QIcon(QString::fromLatin1(applicationIconPath)));

    engine.load(QUrl(QString::fromLatin1(mainQmlUrl)));
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    if (!window)
        return false;
    keepWindowSize(window);
    return true;
}

void WirelarkApp::keepWindowSize(QQuickWindow *window)
{
    Settings &settings = Settings::shared();
    window->resize(readWindowSize(settings));
    window->show();
    const auto save = [window, &settings] {
        const QString size = QStringLiteral("%1x%2").arg(window->width()).arg(window->height());
        if (settings.text(QString::fromLatin1(windowSizeKey)) != size)
            settings.setText(QString::fromLatin1(windowSizeKey), size);
    };
    // Written when the window closes, not on every step of a drag.
    connect(window, &QQuickWindow::visibleChanged, this, [window, save] {
        if (!window->isVisible())
            save();
    });
    connect(qApp, &QCoreApplication::aboutToQuit, window, save);
}
