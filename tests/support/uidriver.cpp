/*
 * Drives a Qt Quick window from a test, finding items in the visual tree and controls in the
 * accessibility tree, then sending clicks, keys or accessible actions. Lookups walk their tree
 * depth first and return the first match, or null. The acting functions finish with settle(),
 * which runs the event loop so that the window can react before the test goes on.
 */
#include "uidriver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace UiDriver {

// A parent is listed before its children, so of nested matches find() returns the outermost.
static void collect(QQuickItem *item, QList<QQuickItem *> &out)
{
    out << item;
    for (QQuickItem *child : item->childItems())
        collect(child, out);
}

QList<QQuickItem *> items(QQuickWindow *window)
{
    QList<QQuickItem *> out;
    // Starting at the content item's parent, if it has one, also reaches items placed beside the
    // content item.
    if (window)
        collect(window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem(), out);
    return out;
}

bool isShowing(const QQuickItem *item)
{
    // An item's own opacity says nothing about its ancestors: one at 1 inside a parent at 0 is not
    // seen, so the whole chain is checked.
    for (const QQuickItem *i = item; i; i = i->parentItem()) {
        if (!i->isVisible() || i->opacity() <= 0)
            return false;
    }
    return true;
}

QQuickItem *find(QQuickWindow *window, const std::function<bool(QQuickItem *)> &match)
{
    for (QQuickItem *item : items(window)) {
        if (isShowing(item) && match(item))
            return item;
    }
    return nullptr;
}

QQuickItem *findText(QQuickWindow *window, const QString &text)
{
    return find(window, [&](QQuickItem *item) {
        const QVariant value = item->property("text");
        // Without isValid(), a search for empty text would match items that have no "text"
        // property.
        return value.isValid() && value.toString() == text;
    });
}

QQuickItem *findField(QQuickWindow *window, const QString &name)
{
    return find(window, [&](QQuickItem *item) {
        // Having a placeholderText property is what marks an item as a field; the name may then
        // match its label or its placeholder.
        if (!item->property("placeholderText").isValid())
            return false;
        const QVariant label = item->property("label");
        return (label.isValid() && label.toString() == name) || item->property("placeholderText").toString() == name;
    });
}

bool click(QQuickWindow *window, QQuickItem *item)
{
    if (!item || !isShowing(item))
        return false;
    // Mouse events take window coordinates: an unscaled 100 by 40 item at (10, 20) is clicked at
    // (60, 40).
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
    return true;
}

void type(QQuickWindow *window, const QString &text)
{
    // Keys go to the item with focus, so click the field first. The text has to be Latin-1, since
    // other characters have no toLatin1() value.
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
    settle();
}

static QAccessibleInterface *search(QAccessibleInterface *node, const std::function<bool(QAccessibleInterface *)> &match,
                                    int depth = 0)
{
    // An invisible node hides its whole subtree from the search, and the depth limit bounds the
    // recursion.
    if (!node || depth > 64 || node->state().invisible)
        return nullptr;
    if (match(node))
        return node;
    for (int i = 0; i < node->childCount(); ++i) {
        if (QAccessibleInterface *found = search(node->child(i), match, depth + 1))
            return found;
    }
    return nullptr;
}

QAccessibleInterface *accessible(QQuickWindow *window, QAccessible::Role role, const QString &name)
{
    return search(QAccessible::queryAccessibleInterface(window), [&](QAccessibleInterface *node) {
        return node->role() == role && node->text(QAccessible::Name) == name;
    });
}

QStringList accessibleNames(QQuickWindow *window, QAccessible::Role role)
{
    QStringList names;
    search(QAccessible::queryAccessibleInterface(window), [&](QAccessibleInterface *node) {
        if (node->role() == role)
            names << node->text(QAccessible::Name);
        // Never matching makes the search visit the whole visible tree instead of stopping at the
        // first hit.
        return false;
    });
    return names;
}

bool press(QAccessibleInterface *object)
{
    QAccessibleActionInterface *actions = object ? object->actionInterface() : nullptr;
    if (!actions)
        return false;
    const QStringList names = actions->actionNames();
    // Press is tried before toggle, so an object offering both is pressed, once.
    for (const QString &action : {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::toggleAction()}) {
        if (names.contains(action)) {
            actions->doAction(action);
            settle();
            return true;
        }
    }
    return false;
}

void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    // Events are processed at least once, even for 0 ms. The loop keeps going until the time is
    // up, which lets timers and animations advance.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (timer.elapsed() < ms);
}

} // namespace UiDriver
