#pragma once

#include "settings/credentialstore.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class PacketNetwork;
class QJSEngine;
class QQmlEngine;
class Settings;
class ViewContext;

/// What the composition root hands to the screens: the store's one context, the engine, the
/// settings and the password's credential store, made once by WirelarkApp before any QML runs.
/// Screens read them from this singleton and pass them on to their controllers as properties.
/// Each QML engine has the instance that was attached to it, so two windows over two contexts
/// (two tests in one process) never see each other's.
class AppServices : public QObject
{
    Q_OBJECT
    Q_MOC_INCLUDE("application/qmltypes.h")
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(ViewContext *viewContext READ viewContext CONSTANT)
    Q_PROPERTY(PacketNetwork *network READ network CONSTANT)
    Q_PROPERTY(Settings *settings READ settings CONSTANT)
    Q_PROPERTY(CredentialStore *credentials READ credentials CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
public:
    AppServices(ViewContext *context, PacketNetwork *network, Settings *settings,
                CredentialStore *credentials = nullptr, QObject *parent = nullptr);
    ~AppServices() override;

    ViewContext *viewContext() const { return m_viewContext; }
    PacketNetwork *network() const { return m_network; }
    Settings *settings() const { return m_settings; }
    CredentialStore *credentials() const { return m_credentials; }
    QString version() const;

    /// The instance `engine` gives its QML (WirelarkApp attaches it before loading; nullptr
    /// takes it back). The singleton is made once per engine, on its first use.
    static void attach(QQmlEngine &engine, AppServices *services);
    /// The instance attached to `engine`, if any.
    static AppServices *attached(const QQmlEngine &engine);
    /// QML's factory: the instance attached to `engine`, owned by C++; an empty one when
    /// there is none, so a screen loaded alone (a test) still finds the singleton.
    static AppServices *create(QQmlEngine *engine, QJSEngine *scriptEngine);

private:
    QPointer<ViewContext> m_viewContext;
    QPointer<PacketNetwork> m_network;
    QPointer<Settings> m_settings;
    QPointer<CredentialStore> m_credentials;
};
