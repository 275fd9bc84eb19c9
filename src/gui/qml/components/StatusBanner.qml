import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A message over the bottom of a screen's pane (its one snackbar) about work that runs on its
// own (an export): a busy indicator and Cancel while it runs, then its outcome; or what was
// just done with the action that takes it back (Undo). Success goes away by itself after
// `timeout`, an error stays until closed. Drawn flat: the software renderer draws no elevation.
Rectangle {
    id: banner
    property bool busy: false
    property bool failed: false
    property string text
    // The button of an action on what the message says ("Undo"); none when empty.
    property string actionText
    // How long a message that is no error stays, in milliseconds.
    property int timeout: 10000
    signal dismissed()
    signal canceled()
    signal actionTriggered()

    visible: text.length > 0
    implicitHeight: Math.max(Theme.touchTarget, row.implicitHeight + 12)
    radius: 4
    color: Material.dialogColor
    border.width: 1
    border.color: Material.dividerColor
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    Timer {
        id: expiry
        interval: banner.timeout
        running: banner.visible && !banner.busy && !banner.failed
        onTriggered: banner.dismissed()
    }
    // A new message has its whole time.
    onTextChanged: if (expiry.running) expiry.restart()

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
            visible: banner.actionText.length > 0
            flat: true
            text: banner.actionText
            font.capitalization: Font.MixedCase
            font.weight: Font.DemiBold
            Material.foreground: banner.Material.accent
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: banner.actionTriggered()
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
