pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One stored packet in the list: its icon and its name send it (the icon turns once per
// send), anywhere else opens the editor. Swipe left, or the edit mode, offers deletion.
SwipeDelegate {
    id: row
    required property int index
    required property string name
    required property string trafficImage
    required property PacketListController controller
    // Room for the name beside the icon (and the delete control in edit mode).
    readonly property real nameRoom: availableWidth - Theme.rowIcon - Theme.spacing
                                     - (controller.editMode ? Theme.touchTarget + Theme.spacing : 0)
    // Degrees; grows by 360 with every send, so the icon always comes to rest upright.
    property real rotateCount: 0

    function sendAndSpin() {
        row.controller.sendAndSpin(row.index)
    }

    // The controller says which row it sent, whoever asked (a tap, the keyboard).
    Connections {
        target: row.controller
        function onPacketSent(sentRow: int) {
            if (sentRow === row.index)
                row.rotateCount += 360
        }
    }

    width: ListView.view ? ListView.view.width : implicitWidth
    focusPolicy: Qt.NoFocus
    // The list shows its current row once the keyboard moves through it.
    property bool keyboardNavigated: false
    highlighted: ListView.isCurrentItem && keyboardNavigated && ListView.view.activeFocus
    topPadding: 6
    bottomPadding: 6
    leftPadding: Theme.spacing
    rightPadding: Theme.spacing
    text: name
    Accessible.name: name
    Accessible.description: qsTr("Opens the packet editor")
    Accessible.onPressAction: clicked()
    onClicked: row.controller.openPacket(row.index)
    // Space sends, as a tap on the icon does; Return (the list's) opens the editor.
    Keys.onSpacePressed: row.sendAndSpin()
    // A swipe ends either open on "Delete" or closed again; a click while open closes it.
    swipe.enabled: !row.controller.editMode

    contentItem: RowLayout {
        spacing: Theme.spacing

        BarButton {
            visible: row.controller.editMode
            focusPolicy: Qt.NoFocus
            display: AbstractButton.IconOnly
            icon.source: Theme.symbol("minus.circle.fill")
            icon.color: "transparent"
            icon.width: 24
            icon.height: 24
            Accessible.name: qsTr("Delete %1").arg(row.name)
            onClicked: row.controller.deleteItems([row.index])
        }

        AbstractButton {
            implicitWidth: Theme.rowIcon
            implicitHeight: Theme.rowIcon
            focusPolicy: Qt.NoFocus
            Accessible.role: Accessible.Button
            Accessible.name: qsTr("Send %1").arg(row.name)
            Accessible.onPressAction: clicked()
            onClicked: row.sendAndSpin()
            contentItem: Image {
                source: Theme.symbol(row.trafficImage)
                sourceSize.width: Theme.rowIcon * 2
                sourceSize.height: Theme.rowIcon * 2
                fillMode: Image.Stretch
                rotation: row.rotateCount
                Behavior on rotation {
                    NumberAnimation { duration: 750; easing.type: Easing.InOutQuad }
                }
            }
        }

        // The name sends too; only the rest of the row opens the editor.
        // As wide as the name needs and no wider, so the rest of the row opens the editor.
        AbstractButton {
            Layout.preferredWidth: Math.min(implicitWidth, row.nameRoom)
            focusPolicy: Qt.NoFocus
            Accessible.ignored: true
            onClicked: row.sendAndSpin()
            contentItem: Label {
                text: row.name
                textFormat: Text.PlainText
                font.bold: true
                font.pixelSize: 16
                wrapMode: Text.Wrap
                maximumLineCount: 5
                elide: Text.ElideRight
            }
        }

        Item {
            Layout.fillWidth: true
        }
    }

    swipe.right: Rectangle {
        width: Math.max(96, row.height)
        height: row.height
        anchors.right: parent.right
        color: Theme.danger
        Label {
            anchors.centerIn: parent
            text: qsTr("Delete")
            color: "white"
            font.weight: Font.DemiBold
        }
        SwipeDelegate.onClicked: row.controller.deleteItems([row.index])
    }
}
