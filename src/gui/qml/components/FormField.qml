import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// A text field of a form with its name above what is typed, shown whether the field is empty
// or filled; the placeholder, if any, is only a hint. Screen readers hear the label. The
// colours reach 4.5:1 for text and 3:1 for the underline in both themes.
TextField {
    id: field
    // The field's name ("Port", "User name").
    property string label

    selectByMouse: true
    topPadding: label.length > 0 ? caption.y + caption.implicitHeight + 4 : 8
    placeholderTextColor: Theme.secondaryText(Material.theme)
    Accessible.name: label.length > 0 ? label : placeholderText

    Label {
        id: caption
        x: field.leftPadding
        y: 4
        width: field.width - field.leftPadding - field.rightPadding
        visible: field.label.length > 0
        text: field.label
        // In the window's typeface, also above a monospaced field.
        font.family: Qt.application.font.family // qmllint disable
        font.pixelSize: Theme.labelSize
        elide: Text.ElideRight
        color: field.activeFocus ? field.Material.accent : Theme.secondaryText(field.Material.theme)
        Accessible.ignored: true
    }

    background: Rectangle {
        y: field.height - height - field.bottomPadding + 8
        implicitWidth: 120
        height: field.activeFocus || (field.enabled && field.hovered) ? 2 : 1
        color: field.activeFocus ? field.Material.accent
                                 : (field.enabled && field.hovered ? field.Material.primaryTextColor
                                                                   : Theme.outline(field.Material.theme))
    }
}
