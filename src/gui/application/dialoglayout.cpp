#include "application/dialoglayout.h"

#include <QFont>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>

namespace {

// Writes an attached Layout property of an item of the dialog, named as its own file names it
// (its context imports QtQuick.Layouts).
void setLayout(QQuickItem *item, const char *name, const QVariant &value)
{
    QQmlProperty property(item, QString::fromLatin1(name), qmlContext(item));
    if (property.isValid())
        property.write(value);
}

} // namespace

void DialogLayout::fitFileDialog(QQuickItem *fileNameField, bool narrow)
{
    QQuickItem *footer = fileNameField ? fileNameField->parentItem() : nullptr;
    if (!footer)
        return;
    for (QQuickItem *child : footer->childItems()) {
        if (!child->inherits("QQuickDialogButtonBox"))
            continue;
        setLayout(child, "Layout.row", narrow ? 2 : 1);
        setLayout(child, "Layout.column", narrow ? 0 : 2);
        setLayout(child, "Layout.columnSpan", narrow ? 3 : 1);
        setLayout(child, "Layout.alignment", int(narrow ? Qt::AlignRight : Qt::Alignment()));
        setLayout(child, "Layout.bottomMargin", narrow ? 12 : 0);
        // The buttons say "Cancel" and "Save", as every other button does.
        for (QQuickItem *button : child->findChildren<QQuickItem *>()) {
            if (!button->inherits("QQuickAbstractButton"))
                continue;
            QFont font = button->property("font").value<QFont>();
            font.setCapitalization(QFont::MixedCase);
            button->setProperty("font", font);
        }
    }
}
