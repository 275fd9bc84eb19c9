#pragma once

#include "application/wirelarkapp.h"
#include "context/appcontext.h"
#include "settings/settings.h"

#include "uidriver.h"

#include <QAccessible>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

/// The whole window, offscreen, over a settings file and a store of its own in a temporary
/// folder, for the suites that work it as a user does. A suite derives from it beside
/// QObject: prepare() makes the context (both servers on ports the system picks, accessibility
/// on, as controls make their accessible objects only then), the suite adds what its window
/// should start with, open() loads and shows the window, and cleanup() calls
/// checkNoWarnings(), as any QML warning fails the suite.
class WindowFixture
{
protected:
    bool prepare(QString *error)
    {
        if (!m_dir.isValid()) {
            *error = QStringLiteral("no temporary folder: ") + m_dir.errorString();
            return false;
        }
        m_context = std::make_unique<AppContext>(m_dir.filePath(QStringLiteral("Wirelark.conf")),
                                                 m_dir.filePath(QStringLiteral("store.sqlite")));
        m_context->settings().setUdpPort(QStringLiteral("0"));
        m_context->settings().setTcpPort(QStringLiteral("0"));
        QAccessible::setActive(true);
        return true;
    }

    /// Loads the window at 1280x800, waits until it shows and is active, and lets it settle
    /// for `settleMs`.
    bool open(QString *error, int settleMs = 200)
    {
        m_app = std::make_unique<WirelarkApp>(*m_context);
        m_engine = std::make_unique<QQmlApplicationEngine>();
        QObject::connect(m_engine.get(), &QQmlApplicationEngine::warnings, m_engine.get(),
                         [this](const QList<QQmlError> &list) { m_warnings += list; });
        if (!m_app->load(*m_engine)) {
            *error = QStringLiteral("the window did not load");
            return false;
        }
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().value(0));
        if (!m_window) {
            *error = QStringLiteral("the window's root object is no window");
            return false;
        }
        m_window->resize(1280, 800);
        if (!QTest::qWaitForWindowExposed(m_window)) {
            *error = QStringLiteral("the window never showed");
            return false;
        }
        m_window->requestActivate();
        UiDriver::settle(settleMs);
        return true;
    }

    /// Prints every QML warning so far and fails the test function if there was any.
    void checkNoWarnings()
    {
        for (const QQmlError &warning : std::as_const(m_warnings))
            qWarning().noquote() << warning.toString();
        QVERIFY(m_warnings.isEmpty());
    }

    /// The showing item with this accessible role and name, or nullptr.
    QQuickItem *item(QAccessible::Role role, const QString &name)
    {
        QAccessibleInterface *found = UiDriver::accessible(m_window, role, name);
        return found ? qobject_cast<QQuickItem *>(found->object()) : nullptr;
    }

    /// For a failure message: the name looked for and every name of that role that shows.
    QString missing(QAccessible::Role role, const QString &name)
    {
        return QStringLiteral("no %1 named \"%2\"; showing: %3")
            .arg(int(role))
            .arg(name, UiDriver::accessibleNames(m_window, role).join(QStringLiteral(" | ")));
    }

    /// The controller of this type whose page shows, or nullptr (screens are made anew each
    /// time they open, and a closing one may linger a moment).
    template <typename Controller>
    Controller *showingController()
    {
        for (Controller *c : m_window->findChildren<Controller *>()) {
            auto *page = qobject_cast<QQuickItem *>(c->parent());
            if (page && UiDriver::isShowing(page))
                return c;
        }
        return nullptr;
    }

    /// One key press and release on the window, then a moment for its bindings.
    void key(int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(m_window, Qt::Key(k), modifiers);
        UiDriver::settle();
    }

    QTemporaryDir m_dir;
    std::unique_ptr<AppContext> m_context;
    std::unique_ptr<WirelarkApp> m_app;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    QList<QQmlError> m_warnings;
};
