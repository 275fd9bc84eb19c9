#pragma once

#include <QObject>

class PersistenceController;
class QQmlApplicationEngine;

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

    PersistenceController &persistenceController() const { return m_persistenceController; }

    /// Builds the window content in `engine`: touches PacketNetwork::shared(), attaches the
    /// store's viewContext, exposes "viewContext", "packetNetwork" and "settings" as context
    /// objects and loads the main window. Safe to run again: the engine is made only once.
    /// False when the window did not load.
    bool load(QQmlApplicationEngine &engine);

private:
    PersistenceController &m_persistenceController;
};

/// The main window's QML file.
inline constexpr const char *mainQmlUrl = "qrc:/qt/qml/Wirelark/Main.qml";
