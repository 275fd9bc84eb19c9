#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

/// Whether the user's last input was the keyboard (rather than a mouse, a touch or a pen):
/// where the focus mark shows when the focus moves by itself, as browsers do with
/// :focus-visible. Before any input it is false, so a window just opened shows no mark.
class InputModality : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool keyboard READ keyboard NOTIFY keyboardChanged)
public:
    explicit InputModality(QObject *parent = nullptr);

    bool keyboard() const { return m_keyboard; }

Q_SIGNALS:
    void keyboardChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool m_keyboard = false;
};
