/*
 * Filters the events of the whole application to remember whether a key or a pointer was pressed
 * last, signaling only when that changes.
 */
#include "application/inputmodality.h"

#include <QCoreApplication>
#include <QEvent>

InputModality::InputModality(QObject *parent)
    : QObject(parent)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

bool InputModality::eventFilter(QObject *watched, QEvent *event)
{
    bool keyboard = m_keyboard;
    switch (event->type()) {
    case QEvent::KeyPress:
        keyboard = true;
        break;
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
        keyboard = false;
        break;
    default:
        break;
    }
    if (keyboard != m_keyboard) {
        m_keyboard = keyboard;
        Q_EMIT keyboardChanged();
    }
    // The base class returns false, so the event still reaches its receiver; this filter only
    // watches.
    return QObject::eventFilter(watched, event);
}
