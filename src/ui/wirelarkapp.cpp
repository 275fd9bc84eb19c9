#include "ui/wirelarkapp.h"

#include "network/packetnetwork.h"
#include "store/persistence.h"
#include "store/settings.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>

WirelarkApp::WirelarkApp(PersistenceController &persistenceController, QObject *parent)
    : QObject(parent)
    , m_persistenceController(persistenceController)
{
}

WirelarkApp::WirelarkApp(QObject *parent)
    : WirelarkApp(PersistenceController::shared(), parent)
{
}

bool WirelarkApp::load(QQmlApplicationEngine &engine)
{
    // Both in this turn of the event loop, so no socket event reaches the engine before
    // it has a store to record into.
    PacketNetwork &network = PacketNetwork::shared();
    ViewContext &context = m_persistenceController.container().viewContext();
    network.setViewContext(&context);

    QQmlContext *root = engine.rootContext();
    root->setContextProperty(QStringLiteral("viewContext"), &context);
    root->setContextProperty(QStringLiteral("packetNetwork"), &network);
    root->setContextProperty(QStringLiteral("settings"), &Settings::shared());
    engine.load(QUrl(QString::fromLatin1(mainQmlUrl)));
    return !engine.rootObjects().isEmpty();
}
