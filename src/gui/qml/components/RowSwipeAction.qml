import QtQuick
import Wirelark
import QtQuick.Controls

// What a swipe to the left uncovers on a packet row; made only while the row is swiped.
Rectangle {
    id: action
    required property PacketRow row
    color: Theme.danger
    Label {
        anchors.centerIn: parent
        text: qsTr("Delete")
        color: "white"
        font.weight: Font.DemiBold
    }
    TapHandler {
        onTapped: action.row.controller.deleteItems([action.row.index])
    }
}
