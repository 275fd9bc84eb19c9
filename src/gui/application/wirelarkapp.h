#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>

#include <memory>

class AppServices;
class CredentialStore;
class PersistenceController;
class QQmlApplicationEngine;
class QQuickWindow;
class Settings;

/// The program's entry type: opens the store, brings the engine up with the store's context
/// attached in the same turn, and loads the window with both handed to QML.
class WirelarkApp : public QObject
{
    Q_OBJECT
public:
    /// The store is opened here, before any window exists; one that cannot be opened stops
    /// the program with its message.
    explicit WirelarkApp(PersistenceController &persistenceController, QObject *parent = nullptr);
    /// Over PersistenceController::shared().
    explicit WirelarkApp(QObject *parent = nullptr);
    ~WirelarkApp() override;

    PersistenceController &persistenceController() const { return m_persistenceController; }
    /// What the screens are given; made by the first load().
    AppServices *services() const { return m_services.get(); }

    /// Builds the window content in `engine`: touches PacketNetwork::shared(), attaches the
    /// store's viewContext, hands the context, the engine and the settings to QML through
    /// the AppServices singleton and shows the main window at the size it had when last
    /// closed. Safe to run again: the engine and the services are made only once. False when
    /// the window did not load.
    bool load(QQmlApplicationEngine &engine);

    /// The window size used when none was kept.
    static QSize defaultWindowSize() { return {1280, 800}; }

private:
    void keepWindowSize(QQuickWindow *window);

    PersistenceController &m_persistenceController;
    std::unique_ptr<CredentialStore> m_credentials;
    std::unique_ptr<AppServices> m_services;
};

/// The main window's QML file.
inline constexpr const char *mainQmlUrl = "qrc:/qt/qml/Wirelark/Main.qml";
/// The application's id: the name of its desktop entry, icon and metainfo.
inline constexpr const char *desktopFileName = "org.wirelark.Wirelark";
/// The application icon, built into the program.
inline constexpr const char *applicationIconPath = ":/app/org.wirelark.Wirelark.svg";
/// Where the window's size is kept between launches ("WIDTHxHEIGHT").
inline constexpr const char *windowSizeKey = "WINDOWSIZE_KEY";
