import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// A question or a notice: its title, wrapped over as many lines as it needs so that nothing
// of it is cut off at any width, then the buttons of its footer. Drawn flat with a border:
// the raised look's layer effect does not paint everywhere (software rendering), which would
// leave the dialog without a background.
Dialog {
    id: dialog
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(360, (parent ? parent.width : 360) - 48)
    modal: true
    focus: true
    // A title and buttons; no body between them.
    topPadding: 0
    bottomPadding: 0
    background: Rectangle {
        color: dialog.Material.dialogColor
        radius: 10
        border.width: 1
        border.color: dialog.Material.dividerColor
    }
    Overlay.modal: Rectangle {
        color: "#66000000"
    }
    header: Label {
        visible: dialog.title.length > 0
        text: dialog.title
        wrapMode: Text.Wrap
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
        bottomPadding: 12
        font.pixelSize: 18
        font.weight: Font.DemiBold
    }
}
