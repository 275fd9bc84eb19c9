#include "application/wirelarkapp.h"

#include "application/appservices.h"
#include "context/appcontext.h"
#include "engine/packetnetwork.h"
#include "ipc/replychannel.h"
#include "responder/responderbook.h"
#include "settings/credentialstore.h"
#include "settings/settings.h"
#include "store/persistence.h"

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
    const auto match = pattern.match(settings.text(SettingsKey::WindowSize).value_or(QString()));
    if (!match.hasMatch())
        return WirelarkApp::defaultWindowSize();
    return {match.captured(1).toInt(), match.captured(2).toInt()};
}

} // namespace

WirelarkApp::WirelarkApp(AppContext &context, QObject *parent)
    : QObject(parent)
    , m_context(context)
{
    m_context.store();
}

WirelarkApp::~WirelarkApp()
{
    // An engine that outlives this object must not hand out services that are gone.
    for (const QPointer<QQmlApplicationEngine> &engine : std::as_const(m_engines)) {
        if (engine)
            AppServices::attach(*engine, nullptr);
    }
}

bool WirelarkApp::load(QQmlApplicationEngine &engine)
{
    // The context brings the engine up with its store attached in one turn of the event
    // loop, so no socket event reaches the engine before it has a store to record into.
    PacketNetwork &network = m_context.engine();
    ViewContext &context = m_context.viewContext();

    if (!m_responders) {
        network.responder().setPacketLookup(storedPacketLookup(context));
        m_responders = std::make_unique<ResponderBook>(m_context.settings(), network.responder());
    }
    if (!m_services) {
        m_services = std::make_unique<AppServices>(&context, &network, &m_context.settings(),
                                                   &m_context.credentials());
        m_replies = std::make_unique<ReplyHolder>(network, context, m_context.storePath());
        if (QString error; !m_replies->listen(&error))
            qCInfo(lcNetwork).noquote() << QStringLiteral("Replies from the command line are off: %1").arg(error);
    }
    AppServices::attach(engine, m_services.get());
    m_engines.removeAll(nullptr);
    if (!m_engines.contains(&engine))
        m_engines.append(&engine);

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
    Settings &settings = m_context.settings();
    window->resize(readWindowSize(settings));
    window->show();
    const auto save = [window, &settings] {
        const QString size = QStringLiteral("%1x%2").arg(window->width()).arg(window->height());
        if (settings.text(SettingsKey::WindowSize) != size)
            settings.setText(SettingsKey::WindowSize, size);
    };
    // Written when the window closes, not on every step of a drag.
    connect(window, &QQuickWindow::visibleChanged, this, [window, save] {
        if (!window->isVisible())
            save();
    });
    connect(qApp, &QCoreApplication::aboutToQuit, window, save);
}
