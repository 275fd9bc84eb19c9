#pragma once

#include <QAccessible>
#include <QList>
#include <QString>

#include <functional>

class QQuickItem;
class QQuickWindow;

/// Finds and works the items of a Qt Quick window the way a user does: by what shows on
/// screen, with real mouse events, or through the accessibility interface a screen reader
/// uses. Items count only while they and their parents are visible.
namespace UiDriver {

/// Every item under the window's content (popups included), depth first.
QList<QQuickItem *> items(QQuickWindow *window);
/// True when `item` and all its parents are visible.
bool isShowing(const QQuickItem *item);
/// The first showing item that `match` accepts, or nullptr.
QQuickItem *find(QQuickWindow *window, const std::function<bool(QQuickItem *)> &match);
/// The first showing item whose "text" property is `text` (buttons, labels, delegates).
QQuickItem *findText(QQuickWindow *window, const QString &text);
/// The first showing text field with this label (or, without one, this placeholder).
QQuickItem *findField(QQuickWindow *window, const QString &name);

/// A left click in the middle of `item`; false when it is not showing.
bool click(QQuickWindow *window, QQuickItem *item);
/// Types `text` into the item that has the keyboard focus.
void type(QQuickWindow *window, const QString &text);

/// The accessible object with this role and name, searched from the window down; only
/// those not marked invisible. nullptr when there is none.
QAccessibleInterface *accessible(QQuickWindow *window, QAccessible::Role role, const QString &name);
/// Every accessible name of this role that shows now (for failure messages).
QStringList accessibleNames(QQuickWindow *window, QAccessible::Role role);
/// Runs the interface's press (or toggle) action as a screen reader does.
bool press(QAccessibleInterface *object);

/// Lets bindings, layouts and animations settle: processes events for `ms` milliseconds.
void settle(int ms = 50);

} // namespace UiDriver
