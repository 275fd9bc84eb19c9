#include "application/appservices.h"

#include "engine/packetnetwork.h"
#include "settings/credentialstore.h"
#include "store/persistence.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QJSEngine>

namespace {
QPointer<AppServices> currentInstance;
}

AppServices::AppServices(ViewContext *context, PacketNetwork *network, Settings *settings,
                         CredentialStore *credentials, QObject *parent)
    : QObject(parent)
    , m_viewContext(context)
    , m_network(network)
    , m_settings(settings)
    , m_credentials(credentials)
{
}

AppServices::~AppServices() = default;

QString AppServices::version() const
{
    return QCoreApplication::applicationVersion();
}

void AppServices::setInstance(AppServices *services)
{
    currentInstance = services;
}

AppServices *AppServices::instance()
{
    return currentInstance;
}

AppServices *AppServices::create(QQmlEngine *, QJSEngine *)
{
    AppServices *services = currentInstance;
    if (!services) {
        // Owned by the engine that asked: nothing to reach, but every name resolves.
        services = new AppServices(nullptr, nullptr, nullptr);
        QJSEngine::setObjectOwnership(services, QJSEngine::JavaScriptOwnership);
        return services;
    }
    QJSEngine::setObjectOwnership(services, QJSEngine::CppOwnership);
    return services;
}
