import QtQuick
import Wirelark

// A packet row's delete control in edit mode; made only then, since most rows never need it.
MouseArea {
    id: control
    required property PacketRow row
    implicitWidth: Theme.touchTarget
    implicitHeight: Theme.touchTarget
    Accessible.role: Accessible.Button
    Accessible.ignored: control.row.leaving
    Accessible.name: qsTr("Delete %1").arg(control.row.name)
    Accessible.onPressAction: control.row.controller.deleteItems([control.row.index])
    onClicked: control.row.controller.deleteItems([control.row.index])
    Image {
        anchors.fill: parent
        source: Theme.symbol("minus.circle.fill")
        sourceSize.width: 24
        sourceSize.height: 24
        fillMode: Image.Pad
    }
}
