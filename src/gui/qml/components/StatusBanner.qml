import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A message over the bottom of a screen about work that runs on its own (an export): a busy
// indicator and Cancel while it runs, then its outcome. Success goes away by itself after a
// while, an error stays until closed. Drawn flat: the software renderer draws no elevation.
Rectangle {
    id: banner
    property bool busy: false
    property bool failed: false
    property string text
    signal dismissed()
    signal canceled()

    visible: text.length > 0
    implicitHeight: Math.max(Theme.touchTarget, row.implicitHeight + 12)
    radius: 4
    color: Material.dialogColor
    border.width: 1
    border.color: Material.dividerColor
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    Timer {
        interval: 10000
        running: banner.visible && !banner.busy && !banner.failed
        onTriggered: banner.dismissed()
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Theme.spacing
        anchors.rightMargin: 4
        spacing: 8
        BusyIndicator {
            visible: banner.busy
            running: banner.busy
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
        }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            text: banner.text
            wrapMode: Text.Wrap
            color: banner.failed ? Theme.errorColor(banner.Material.theme) : banner.Material.foreground
        }
        Button {
            flat: true
            text: banner.busy ? qsTr("Cancel") : qsTr("Close")
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: banner.busy ? banner.canceled() : banner.dismissed()
        }
    }
}
