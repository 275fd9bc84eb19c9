import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// An expanded traffic row's record actions, below its Copy button: "Send again" for a sent
// record or a failed send (the same destination, method and payload once more; the new
// record arrives at the top of the log) and "Save as packet" for any record (the editor,
// filled from it). The keyboard reaches both on the chosen row: Ctrl+R and Ctrl+S.
RowLayout {
    id: actions
    required property PacketRowTraffic row
    width: parent ? parent.width : implicitWidth
    spacing: Theme.spacing

    component ActionButton: Button {
        id: button
        Layout.fillWidth: true
        flat: true
        padding: 8
        icon.width: 20
        icon.height: 20
        display: AbstractButton.TextBesideIcon
        font.pixelSize: 15
        font.weight: Font.DemiBold
        font.capitalization: Font.MixedCase
        Material.foreground: button.Material.primaryTextColor
        // The list keeps the keyboard; the shortcuts stand in for Tab here, as Ctrl+C does
        // for Copy.
        focusPolicy: Qt.NoFocus
        Accessible.name: text
        Accessible.onPressAction: clicked()
        ToolTip.visible: hovered
        ToolTip.delay: 600

        background: Rectangle {
            implicitHeight: Theme.touchTarget
            color: button.down ? button.Material.listHighlightColor : "transparent"
            border.width: 2
            border.color: button.Material.hintTextColor
            radius: 4
        }
    }

    ActionButton {
        visible: actions.row.sendable
        text: actions.row.resent ? qsTr("Sent again") : qsTr("Send again")
        icon.source: Theme.symbol(actions.row.resent ? "checkmark.circle" : "arrow.clockwise")
        ToolTip.text: qsTr("Send to the same destination once more (Ctrl+R)")
        onClicked: actions.row.controller.sendAgain(actions.row.index)
    }
    ActionButton {
        text: qsTr("Save as packet")
        icon.source: Theme.symbol("square.and.arrow.down")
        ToolTip.text: qsTr("Keep it in the packet list (Ctrl+S)")
        onClicked: actions.row.controller.saveAsPacket(actions.row.index)
    }
}
