import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// An expanded traffic row's Copy button: the payload in the render mode to the clipboard.
// Once used it says "Copied!" with a check mark for as long as the screen lives.
Button {
    id: button
    required property PacketRowTraffic row
    width: parent ? parent.width : implicitWidth
    flat: true
    padding: Theme.spacing
    text: row.copied ? qsTr("Copied!") : qsTr("Copy")
    icon.source: Theme.symbol(row.copied ? "checkmark.circle" : "doc.on.doc")
    icon.width: 22
    icon.height: 22
    display: AbstractButton.TextBesideIcon
    font.pixelSize: 20
    font.weight: Font.DemiBold
    font.capitalization: Font.MixedCase
    Material.foreground: button.Material.primaryTextColor
    focusPolicy: Qt.NoFocus
    Accessible.name: text
    Accessible.onPressAction: clicked()
    onClicked: row.controller.copyPayload(row.index)

    background: Rectangle {
        implicitHeight: Theme.touchTarget
        color: button.down ? button.Material.listHighlightColor : "transparent"
        border.width: 5
        border.color: button.Material.hintTextColor
    }
}
