/*
 * Hands each QML engine its services through a dynamic property on the engine: attach() writes the
 * pointer, attached() reads it back, and create() picks it up when QML first asks for the
 * singleton, or makes an empty instance. Attach before that first use, because the engine keeps
 * what create() returned.
 */
#include "application/appservices.h"

#include "engine/packetnetwork.h"
#include "settings/credentialstore.h"
#include "store/persistence.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QQmlEngine>

namespace {
// The dynamic property of a QML engine that holds the services attached to it.
constexpr const char *kServicesProperty = "wirelarkAppServices";
} // namespace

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

void AppServices::attach(QQmlEngine &engine, AppServices *services)
{
    // The property holds a plain pointer that does not follow the object's lifetime, so it must be
    // set to nullptr before the services are destroyed.
    engine.setProperty(kServicesProperty, QVariant::fromValue<QObject *>(services));
}

AppServices *AppServices::attached(const QQmlEngine &engine)
{
    return qobject_cast<AppServices *>(engine.property(kServicesProperty).value<QObject *>());
}

AppServices *AppServices::create(QQmlEngine *engine, QJSEngine *)
{
    AppServices *services = engine ? attached(*engine) : nullptr;
    if (!services) {
        // Owned by the engine that asked: nothing to reach, but every name resolves.
        services = new AppServices(nullptr, nullptr, nullptr);
        QJSEngine::setObjectOwnership(services, QJSEngine::JavaScriptOwnership);
        return services;
    }
    // Without this the engine could take ownership and delete an instance that C++ still holds.
    QJSEngine::setObjectOwnership(services, QJSEngine::CppOwnership);
    return services;
}
