pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The form that makes or changes a packet; nothing is stored before Save, and leaving with
// changes asks first. Send sends what the form shows, saved or not. While the name is empty
// the screen is "New packet" and offers the cloud import of a set URL.
FormPage {
    id: page
    // The packet to edit, as the packet list hands it over.
    required property var packet
    // The packet was made from a traffic record: the form asks for its name first.
    property bool fromRecord: false

    title: controller.title
    overScreen: fromRecord
    unsavedChanges: controller.modified
    discardQuestion: controller.name.length > 0 ? qsTr("Discard the changes to “%1”?").arg(controller.name)
                                                : qsTr("Discard this new packet?")
    onSaveRequested: page.save()

    function save() {
        // Ends the editing in progress first, so both payload forms agree before the read.
        saveButton.forceActiveFocus()
        // Refused for want of a name: the name field is where to go on;
        if (controller.savePacket())
            return
        if (controller.nameError.length > 0) {
            nameField.forceActiveFocus()
        } else if (controller.hexError.length > 0) {
            // or the HEX field, at the character its error names
            hexField.forceActiveFocus()
            hexField.cursorPosition = Math.max(0, controller.hexErrorAt)
        }
    }
    function send() {
        // Ends the editing in progress first, so both payload forms agree before the send.
        sendButton.forceActiveFocus()
        // Refused while the HEX text cannot be read: the HEX field is where to go on.
        if (!controller.sendPacket() && controller.hexError.length > 0) {
            hexField.forceActiveFocus()
            hexField.cursorPosition = Math.max(0, controller.hexErrorAt)
        }
    }
    // The name comes first, a new packet's too: the cloud import is a step aside.
    function focusFirstField() {
        nameField.forceActiveFocus()
    }

    StackView.onActivated: focusFirstField()

    PacketEditController {
        id: controller
        viewContext: AppServices.viewContext
        network: AppServices.network
        packet: page.packet
        fromRecord: page.fromRecord
        onSaved: page.closeRequested()
        onShowCloudUIChanged: showCloudUI ? cloudSets.open() : cloudSets.close()
    }

    // The last cloud error, verbatim.
    ErrorText {
        text: controller.cloudError
        maximumLineCount: 5
        elide: Text.ElideRight
    }

    SectionHeader {
        visible: controller.showsCloudImport
        text: qsTr("Cloud import")
    }
    RowLayout {
        Layout.fillWidth: true
        visible: controller.showsCloudImport
        spacing: 4
        FormField {
            id: cloudField
            Layout.fillWidth: true
            label: qsTr("Set URL")
            text: controller.cloudURL
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            enabled: !controller.busy
            onTextEdited: controller.cloudURL = text
            onAccepted: controller.importFromCloud()
        }
        Item {
            implicitWidth: Theme.touchTarget
            implicitHeight: Theme.touchTarget
            BarButton {
                id: cloudButton
                anchors.fill: parent
                visible: !controller.busy
                enabled: controller.cloudURL.length > 0
                display: AbstractButton.IconOnly
                icon.source: Theme.symbol("arrow.triangle.2.circlepath")
                text: qsTr("Import from cloud")
                // Pressed once, the tip stays away until the pointer leaves.
                property bool used: false
                onPressed: used = true
                onHoveredChanged: if (!hovered) used = false
                ToolTip.visible: hovered && !used
                ToolTip.delay: 600
                ToolTip.text: text
                onClicked: controller.importFromCloud()
            }
            BusyIndicator {
                anchors.centerIn: parent
                width: 36
                height: 36
                running: controller.busy
                visible: running
                Accessible.name: qsTr("Fetching packet sets")
            }
            CloudSetList {
                id: cloudSets
                sets: controller.packetSets
                // Below the button, its right edge on the button's.
                x: cloudButton.width - width
                y: cloudButton.height + 4
                onClosed: controller.showCloudUI = false
            }
        }
    }

    SectionHeader {
        text: qsTr("Packet")
    }
    FormField {
        id: nameField
        Layout.fillWidth: true
        label: qsTr("Name")
        text: controller.name
        onTextEdited: controller.name = text
        Accessible.description: controller.nameError
    }
    ErrorText {
        text: controller.nameError
        font.pixelSize: Theme.captionSize
    }
    FormField {
        Layout.fillWidth: true
        label: qsTr("Address")
        placeholderText: qsTr("IP address or host name")
        text: controller.address
        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        onTextEdited: controller.address = text
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.spacing
        Label {
            text: qsTr("Method")
        }
        Item { Layout.fillWidth: true }
        SegmentedControl {
            labels: ["TCP", "UDP", "SSL"]
            currentIndex: controller.method
            Accessible.name: qsTr("Method %1").arg(controller.methodName)
            onActivated: (index) => controller.method = index
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.spacing
        FormField {
            id: portField
            Layout.fillWidth: true
            label: qsTr("Port")
            text: controller.portText
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            validator: RegularExpressionValidator { regularExpression: /[+-]?[0-9]*/ }
            onTextEdited: controller.portText = text
            onEditingFinished: controller.portEditingFinished()
            Accessible.description: controller.portError.length > 0 ? controller.portError : controller.portNote
        }
    }
    // Why the port cannot be stored, or else why it cannot be sent to.
    ErrorText {
        text: controller.portError.length > 0 ? controller.portError : controller.portNote
        note: controller.portError.length === 0
        font.pixelSize: Theme.captionSize
    }

    TlsTrustFields {
        visible: controller.methodName === "SSL"
        tls: controller.tls
    }

    SectionHeader {
        text: qsTr("Payload")
    }
    FormField {
        id: asciiField
        Layout.fillWidth: true
        label: qsTr("ASCII")
        // A long payload shows from its start until the user edits it.
        onTextChanged: if (!activeFocus) cursorPosition = 0
        text: controller.asciiText
        font.family: "monospace"
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        onTextEdited: controller.asciiText = text
        onActiveFocusChanged: controller.asciiEditingChanged()
        onAccepted: controller.asciiReturnPressed()
        Accessible.description: asciiLine.text
    }
    // The bytes the ASCII text gives, live, or why it gives none.
    ErrorText {
        id: asciiLine
        text: controller.asciiError.length > 0 ? controller.asciiError : controller.asciiSummary
        note: controller.asciiError.length === 0
        font.pixelSize: Theme.captionSize
        font.family: note ? "monospace" : nameField.font.family
        elide: Text.ElideRight
        maximumLineCount: 2
    }
    FormField {
        id: hexField
        Layout.fillWidth: true
        label: qsTr("HEX")
        // A long payload shows from its start until the user edits it.
        onTextChanged: if (!activeFocus) cursorPosition = 0
        text: controller.hexText
        font.family: "monospace"
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        onTextEdited: controller.hexText = text
        onActiveFocusChanged: controller.hexEditingChanged()
        onAccepted: controller.hexReturnPressed()
        Accessible.description: hexLine.text
    }
    // The bytes that go on the wire, live, or where the HEX text goes wrong.
    ErrorText {
        id: hexLine
        text: controller.hexError.length > 0 ? controller.hexError : controller.hexSummary
        note: controller.hexError.length === 0
        font.pixelSize: Theme.captionSize
        font.family: note ? "monospace" : nameField.font.family
        elide: Text.ElideRight
        maximumLineCount: 2
    }

    SessionsController {
        id: sessions
        network: AppServices.network
        viewContext: AppServices.viewContext
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 8
        Item { Layout.fillWidth: true }
        // A TCP or SSL packet can go in a session that stays open: a new one, or one open.
        PushButton {
            id: sessionButton
            visible: controller.methodName !== "UDP"
            text: qsTr("Send in session…")
            Accessible.description: qsTr("Sends the packet as shown here in a new session or through an open one")
            onClicked: {
                const fromKeyboard = visualFocus
                sessionButton.forceActiveFocus()
                sessionMenu.openFromKeyboard(fromKeyboard)
            }
            SessionMenu {
                id: sessionMenu
                y: sessionButton.height
                sessions: sessions
                packetSource: function() {
                    const packet = controller.packetToSend()
                    if (packet === undefined || packet === null)
                        hexField.forceActiveFocus()
                    return packet === null ? undefined : packet
                }
            }
        }
        PushButton {
            id: sendButton
            text: qsTr("Send")
            flat: true
            font.capitalization: Font.MixedCase
            font.pixelSize: 16
            Accessible.description: qsTr("Sends the packet as shown here, saved or not")
            onClicked: page.send()
        }
        PushButton {
            id: saveButton
            text: qsTr("Save")
            role: PushButton.Primary
            implicitWidth: 96
            onClicked: page.save()
        }
    }
    // Room under the buttons for the send's message.
    Item { Layout.preferredHeight: sendBanner.visible ? sendBanner.height + 2 * Theme.spacing : 12 }

    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        onActivated: page.send()
    }

    // The send's message, over the bottom of this pane.
    StatusBanner {
        id: sendBanner
        parent: page
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.spacing
        z: 2
        text: controller.sendMessage
        timeout: 4000
        onDismissed: controller.dismissSendMessage()
    }
    StatusBanner {
        parent: page
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.spacing
        z: 3
        text: sessions.message
        failed: sessions.messageFailed
        timeout: 4000
        onDismissed: sessions.dismissMessage()
    }
}
