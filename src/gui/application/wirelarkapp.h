#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <memory>

class AppContext;
class AppServices;
class ResponderBook;
class QQmlApplicationEngine;
class ReplyHolder;
class QQuickWindow;

/// The window over the program's AppContext: opens its store, brings its engine up with the
/// store's context attached in the same turn, and loads the window with both handed to QML.
class WirelarkApp : public QObject
{
    Q_OBJECT
public:
    /// The context's store is opened here, for saving, before any window exists; one that
    /// cannot be opened stops the program with its message.
    explicit WirelarkApp(AppContext &context, QObject *parent = nullptr);
    ~WirelarkApp() override;

    AppContext &context() const { return m_context; }
    /// What the screens are given; made by the first load().
    AppServices *services() const { return m_services.get(); }

    /// Builds the window content in `engine`: brings up the context's engine with the store's
    /// viewContext attached, hands the store, the engine, the settings and the credential
    /// store to QML through the AppServices singleton of `engine` and shows the main window
    /// at the size it had when last closed. Safe to run again: the engine and the services
    /// are made only once. False when the window did not load.
    bool load(QQmlApplicationEngine &engine);

    /// The window size used when none was kept.
    static QSize defaultWindowSize() { return {1280, 800}; }

private:
    void keepWindowSize(QQuickWindow *window);

    AppContext &m_context;
    std::unique_ptr<AppServices> m_services;
    // Where `wirelark reply` reaches the connections of this window's servers.
    std::unique_ptr<ReplyHolder> m_replies;
    // The window's responder rules, kept in the settings and run by the engine.
    std::unique_ptr<ResponderBook> m_responders;
    // The engines this object's services were handed to, told when the services go.
    QList<QPointer<QQmlApplicationEngine>> m_engines;
};

/// The main window's QML file.
inline constexpr const char *mainQmlUrl = "qrc:/qt/qml/Wirelark/Main.qml";
/// The application's id: the name of its desktop entry, icon and metainfo.
inline constexpr const char *desktopFileName = "org.wirelark.Wirelark";
/// The application icon, built into the program.
inline constexpr const char *applicationIconPath = ":/app/org.wirelark.Wirelark.svg";
