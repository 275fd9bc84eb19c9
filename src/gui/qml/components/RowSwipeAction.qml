import QtQuick
import Wirelark
import QtQuick.Controls

// What a swipe to the left uncovers on a packet row; made only while the row is swiped. A
// button to screen readers, which press it as a tap does.
Rectangle {
    id: action
    required property PacketRow row
    color: Theme.danger
    Accessible.role: Accessible.Button
    Accessible.ignored: action.row.leaving
    Accessible.name: qsTr("Delete %1").arg(action.row.name)
    Accessible.onPressAction: action.remove()

    function remove() {
        action.row.controller.deleteItems([action.row.index])
    }

    Label {
        anchors.centerIn: parent
        text: qsTr("Delete")
        color: "white"
        font.weight: Font.DemiBold
        Accessible.ignored: true
    }
    TapHandler {
        onTapped: action.remove()
    }
}
