#include "context/appcontext.h"

#include "common/fatal.h"
#include "engine/packetnetwork.h"
#include "settings/credentialstore.h"
#include "settings/settings.h"
#include "store/persistence.h"

AppContext::AppContext()
    : m_settings(std::make_unique<Settings>())
    , m_storePath(PersistenceController::defaultStorePath())
{
}

AppContext::AppContext(const QString &settingsFile, const QString &storeFile)
    : m_settings(std::make_unique<Settings>(settingsFile))
    , m_storePath(storeFile)
{
}

AppContext::~AppContext()
{
    // Spelled out, though the members would go in this order anyway: the engine's last
    // commit needs the store open, and the credential store and the engine both use the
    // settings.
    m_credentials.reset();
    m_engine.reset();
    m_store.reset();
    m_settings.reset();
}

PersistenceController &AppContext::store(StoreAccess access)
{
    // Opened on the main thread, as every store operation runs there.
    if (!m_store) {
        StoreError error;
        m_store = PersistenceController::open(m_storePath, &error, access);
        if (!m_store)
            fatalError(error.message());
    }
    if (access == StoreAccess::ReadWrite && m_store->readOnlyReason())
        fatalError(m_store->readOnlyReason()->message());
    return *m_store;
}

ViewContext &AppContext::viewContext(StoreAccess access)
{
    return store(access).container().viewContext();
}

PacketNetwork &AppContext::engine()
{
    if (!m_engine) {
        ViewContext &context = viewContext();
        m_engine = std::make_unique<PacketNetwork>(*m_settings);
        m_engine->setTrafficSink(&context);
    }
    return *m_engine;
}

CredentialStore &AppContext::credentials()
{
    if (!m_credentials)
        m_credentials = std::make_unique<CredentialStore>(*m_settings);
    return *m_credentials;
}
