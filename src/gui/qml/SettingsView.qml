pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The servers' ports and switches, the cloud login and the version. Every field writes its
// setting as it changes (a port only once it is one the server can take); Save and the
// switches restart the servers with what is stored. Each server says under its switch where it
// listens or why it could not start; a login that failed says why at the top.
FormPage {
    id: page
    title: qsTr("Settings")
    onSaveRequested: page.save()

    readonly property alias controller: controller

    function save() {
        // Ends the editing in progress (the password is written as its editing ends).
        saveButton.forceActiveFocus()
        controller.saveSettings()
        // A refused port was not stored: its field is where to go on.
        if (controller.udpPortError.length > 0)
            udpRow.field.forceActiveFocus()
        else if (controller.tcpPortError.length > 0)
            tcpRow.field.forceActiveFocus()
    }
    function login() {
        loginButton.forceActiveFocus()
        controller.login()
    }

    StackView.onActivated: udpRow.field.forceActiveFocus()

    SettingsController {
        id: controller
        viewContext: AppServices.viewContext
        network: AppServices.network
        settings: AppServices.settings
        credentials: AppServices.credentials
        onShowCloudUIChanged: showCloudUI ? cloudSets.open() : cloudSets.close()
        onShowUNPWAlertChanged: if (showUNPWAlert) emptyAlert.open()
    }

    // A server's port field and switch, then under them why the typed port was refused, or
    // else the server's state (its address, "Off", or why it could not start).
    component ServerRow: ColumnLayout {
        id: serverRow
        required property string placeholder
        required property string accessibleName
        required property string port
        required property string portError
        required property string serverState
        required property bool failed
        required property bool on
        signal portEdited(string port)
        signal editingStarted()
        signal switched(bool on)
        property alias field: portField
        property alias serverSwitch: serverSwitch
        Layout.fillWidth: true
        spacing: 2
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FormField {
                id: portField
                Layout.fillWidth: true
                placeholderText: serverRow.placeholder
                text: serverRow.port
                inputMethodHints: Qt.ImhFormattedNumbersOnly
                onTextEdited: serverRow.portEdited(text)
                onActiveFocusChanged: if (activeFocus) serverRow.editingStarted()
                Accessible.description: serverRow.portError
            }
            ServerSwitch {
                id: serverSwitch
                checked: serverRow.on
                Accessible.name: serverRow.accessibleName
                Accessible.description: serverRow.serverState
                onToggled: serverRow.switched(checked)
            }
        }
        ErrorText {
            text: serverRow.portError.length > 0 ? serverRow.portError : serverRow.serverState
            note: serverRow.portError.length === 0 && !serverRow.failed
            font.pixelSize: Theme.captionSize
        }
    }

    ErrorText { text: controller.cloudError }

    SectionHeader {
        text: qsTr("Server Settings")
    }
    ServerRow {
        id: udpRow
        placeholder: qsTr("UDP Server Port")
        accessibleName: qsTr("UDP server")
        port: controller.udpPort
        portError: controller.udpPortError
        serverState: controller.udpState
        failed: controller.udpFailed
        on: controller.udpOn
        onPortEdited: (port) => controller.udpPort = port
        onEditingStarted: controller.portEditingStarted()
        onSwitched: (on) => controller.udpOn = on
    }
    ServerRow {
        id: tcpRow
        placeholder: qsTr("TCP Server Port")
        accessibleName: qsTr("TCP server")
        port: controller.tcpPort
        portError: controller.tcpPortError
        serverState: controller.tcpState
        failed: controller.tcpFailed
        on: controller.tcpOn
        onPortEdited: (port) => controller.tcpPort = port
        onEditingStarted: controller.portEditingStarted()
        onSwitched: (on) => controller.tcpOn = on
    }

    SectionHeader {
        text: qsTr("Cloud Settings")
    }
    ColumnLayout {
        id: cloudSection
        Layout.fillWidth: true
        spacing: 6
        FormField {
            id: usernameField
            Layout.fillWidth: true
            placeholderText: qsTr("Username")
            text: controller.cloudUsername
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhPreferLatin
            onTextEdited: controller.cloudUsername = text
            // Return commits the name: its letters and digits alone, lowercased.
            onAccepted: controller.commitUsername()
        }
        FormField {
            id: passwordField
            Layout.fillWidth: true
            placeholderText: qsTr("Password")
            echoMode: TextInput.Password
            text: controller.cloudPassword
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhPreferLatin
            onTextEdited: controller.cloudPassword = text
            onEditingFinished: controller.commitPassword()
            onAccepted: page.login()
        }
        ErrorText { text: controller.passwordError }
        RowLayout {
            Layout.fillWidth: true
            PushButton {
                id: loginButton
                text: qsTr("Login")
                enabled: !controller.busy
                flat: true
                font.capitalization: Font.MixedCase
                Material.foreground: page.Material.accent
                background: Rectangle {
                    implicitWidth: 96
                    implicitHeight: 40
                    radius: 6
                    color: loginButton.down ? page.Material.listHighlightColor : "transparent"
                    border.width: loginButton.visualFocus ? 2 : 1
                    border.color: page.Material.accent
                }
                onClicked: page.login()
            }
            BusyIndicator {
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                running: controller.busy
                visible: running
                Accessible.name: qsTr("Logging in")
            }
        }
        CloudSetList {
            id: cloudSets
            sets: controller.packetSets
            // Over the cloud section, its bottom edge on the section's.
            y: Math.max(-cloudSection.y, cloudSection.height - height)
            x: (cloudSection.width - width) / 2
            onClosed: controller.showCloudUI = false
        }
    }

    PushButton {
        id: saveButton
        Layout.topMargin: 12
        Layout.fillWidth: true
        text: qsTr("Save")
        font.capitalization: Font.MixedCase
        font.weight: Font.DemiBold
        Material.foreground: "white"
        // Drawn flat: the raised look's shadow is a layer effect that software
        // rendering leaves out, and the button with it.
        background: Rectangle {
            implicitHeight: 44
            radius: 6
            color: saveButton.down ? Qt.darker(Theme.accent, 1.2) : Theme.accent
            border.width: saveButton.visualFocus ? 2 : 0
            border.color: page.Material.foreground
        }
        onClicked: page.save()
    }

    Label {
        Layout.fillWidth: true
        Layout.topMargin: 16
        Layout.bottomMargin: 16
        visible: controller.footer.length > 0
        horizontalAlignment: Text.AlignRight
        text: controller.footer
        font.pixelSize: Theme.captionSize
        opacity: 0.7
        wrapMode: Text.Wrap
    }

    Dialog {
        id: emptyAlert
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(360, (parent ? parent.width : 360) - 48)
        title: qsTr("Username/Password cannot be empty")
        modal: true
        topPadding: 0
        bottomPadding: 0
        // Drawn flat with a border, as the other dialogs (software rendering has no shadow).
        background: Rectangle {
            color: emptyAlert.Material.dialogColor
            radius: 10
            border.width: 1
            border.color: emptyAlert.Material.dividerColor
        }
        Overlay.modal: Rectangle {
            color: "#66000000"
        }
        footer: DialogButtonBox {
            PushButton {
                text: qsTr("OK")
                flat: true
                font.capitalization: Font.MixedCase
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
            }
        }
        onClosed: controller.showUNPWAlert = false
    }
}
