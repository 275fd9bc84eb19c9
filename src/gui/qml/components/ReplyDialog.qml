import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// "Reply": a payload for the client a received record came from, typed as ASCII (with
// escapes) or HEX, or a stored packet's; Send hands it to the controller, which sends it on
// the record's connection (or from the UDP server's port). The dialog stays open with the
// reason when the reply could not go, and closes when it went.
Dialog {
    id: dialog
    required property TrafficController controller
    property int rowIndex: -1
    readonly property list<string> formats: ["ascii", "hex", "packet"]
    property int formatIndex: 0
    property string failure: ""
    property var packetNames: []
    // The reply went: the record's actions say so.
    signal sent()

    function send() {
        const payload = dialog.formatIndex === 2 ? packetChoice.currentText : payloadText.text
        dialog.failure = dialog.controller.reply(dialog.rowIndex, dialog.formats[dialog.formatIndex], payload)
        if (dialog.failure === "") {
            dialog.sent()
            dialog.close()
        }
    }

    title: qsTr("Reply")
    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(560, (parent ? parent.width : 560) - 32)
    focus: true
    // The last reply stays, chosen: typing replaces it, Ctrl+Return sends it again.
    onAboutToShow: {
        dialog.failure = ""
        dialog.packetNames = dialog.controller.storedPacketNames()
        payloadText.selectAll()
    }
    onOpened: payloadText.forceActiveFocus()
    // Drawn flat with a border, as the app's other dialogs: the raised look's layer effect
    // does not paint under software rendering.
    background: Rectangle {
        color: dialog.Material.dialogColor
        radius: 10
        border.width: 1
        border.color: dialog.Material.dividerColor
    }
    Overlay.modal: Rectangle {
        color: "#66000000"
    }
    footer: DialogButtonBox {
        // The dialog draws the rounded, bordered panel; the bar keeps out of its corners.
        background: Item {}
        PushButton {
            text: qsTr("Cancel")
            flat: true
            font.capitalization: Font.MixedCase
            // The linter of Qt 6.4 does not know the roles of DialogButtonBox's attached type.
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
        }
        PushButton {
            objectName: "replySend"
            text: qsTr("Send")
            flat: true
            font.capitalization: Font.MixedCase
            enabled: dialog.formatIndex !== 2 || packetChoice.currentIndex >= 0
            // Send keeps the dialog open when the reply fails, so it is not the accept role.
            onClicked: dialog.send()
        }
    }

    ColumnLayout {
        width: parent.width
        spacing: 8
        // Where it goes, whole at phone width too.
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            textFormat: Text.PlainText
            text: qsTr("To %1").arg(dialog.controller.replyTargetAt(dialog.rowIndex))
        }
        SegmentedControl {
            id: formatChoice
            labels: [qsTr("ASCII"), qsTr("HEX"), qsTr("Stored packet")]
            currentIndex: dialog.formatIndex
            Accessible.name: qsTr("Payload as")
            onActivated: (index) => {
                dialog.formatIndex = index
                dialog.failure = ""
            }
        }
        TextArea {
            id: payloadText
            objectName: "replyPayload"
            focus: true
            Layout.fillWidth: true
            Layout.minimumHeight: 96
            visible: dialog.formatIndex !== 2
            wrapMode: TextEdit.WrapAnywhere
            font.family: Theme.monospace
            placeholderText: dialog.formatIndex === 0 ? qsTr("Text, with \\n, \\r, \\t or \\x41 for other bytes")
                                                      : qsTr("HEX, two digits a byte: 48 69 0a")
            Accessible.name: dialog.formatIndex === 0 ? qsTr("Reply as ASCII") : qsTr("Reply as HEX")
            onTextChanged: dialog.failure = ""
            // Ctrl+Return sends, as in the packet editor; Return alone is a new line.
            Keys.onPressed: (event) => {
                if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && (event.modifiers & Qt.ControlModifier)) {
                    dialog.send()
                    event.accepted = true
                }
            }
        }
        ComboBox {
            id: packetChoice
            Layout.fillWidth: true
            visible: dialog.formatIndex === 2 && dialog.packetNames.length > 0
            model: dialog.packetNames
            Accessible.name: qsTr("Stored packet")
        }
        Label {
            Layout.fillWidth: true
            visible: dialog.formatIndex === 2 && dialog.packetNames.length === 0
            wrapMode: Text.Wrap
            text: qsTr("There are no stored packets yet.")
        }
        Label {
            Layout.fillWidth: true
            visible: dialog.failure !== ""
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: dialog.failure
            color: Theme.errorColor(dialog.Material.theme)
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }
}
