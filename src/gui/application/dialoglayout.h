#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <QQuickItem>

/// Fits Qt's own file dialog to a phone-width window. Its footer puts the file name, the
/// filter and the buttons on two rows of three columns, which leaves a name field a few
/// letters wide at 360 px; narrow, the buttons get a row of their own beneath, so the name
/// and the filter take the dialog's width. The buttons read in sentence case ("Save").
class DialogLayout : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    /// `fileNameField` is the dialog's "fileNameTextField" (its footer is the field's parent).
    Q_INVOKABLE void fitFileDialog(QQuickItem *fileNameField, bool narrow);
};
