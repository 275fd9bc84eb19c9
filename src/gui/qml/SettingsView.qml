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
        required property string label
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
        Layout.fillWidth: true
        spacing: 2
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FormField {
                id: portField
                Layout.fillWidth: true
                label: serverRow.label
                text: serverRow.port
                inputMethodHints: Qt.ImhFormattedNumbersOnly
                onTextEdited: serverRow.portEdited(text)
                onActiveFocusChanged: if (activeFocus) serverRow.editingStarted()
                Accessible.description: serverRow.portError
            }
            ServerSwitch {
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
        text: qsTr("Servers")
    }
    ServerRow {
        id: udpRow
        label: qsTr("UDP port")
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
    // The groups the UDP server joins as it starts, "GROUP[%IFACE]" separated by commas or
    // spaces; a group it could not join says why below, and the server runs without it.
    FormField {
        Layout.fillWidth: true
        label: qsTr("UDP multicast groups")
        placeholderText: qsTr("e.g. 239.255.0.1, ff02::fb%eth0")
        text: AppServices.settings ? AppServices.settings.udpGroups : ""
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhPreferLatin
        onTextEdited: if (AppServices.settings) AppServices.settings.udpGroups = text
    }
    ErrorText { text: AppServices.settings ? AppServices.settings.udpJoinError : "" }
    ServerRow {
        id: tcpRow
        label: qsTr("TCP port")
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
    // Sessions that stay open close after this many seconds without traffic; 0 keeps them.
    FormField {
        id: sessionIdleField
        Layout.fillWidth: true
        label: qsTr("Session idle time-out (seconds, 0 = never)")
        text: AppServices.settings ? String(AppServices.settings.sessionIdleSeconds) : ""
        inputMethodHints: Qt.ImhDigitsOnly
        validator: IntValidator { bottom: 0; top: 86400 }
        onTextEdited: if (AppServices.settings && acceptableInput) AppServices.settings.sessionIdleSeconds = parseInt(text)
    }

    SectionHeader {
        text: qsTr("Cloud account")
    }
    ColumnLayout {
        id: cloudSection
        Layout.fillWidth: true
        spacing: 6
        FormField {
            id: usernameField
            Layout.fillWidth: true
            label: qsTr("User name")
            text: controller.cloudUsername
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhPreferLatin
            onTextEdited: controller.cloudUsername = text
            // Return commits the name: its letters and digits alone, lowercased.
            onAccepted: controller.commitUsername()
        }
        FormField {
            id: passwordField
            Layout.fillWidth: true
            label: qsTr("Password")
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
                role: PushButton.Secondary
                implicitWidth: 96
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
        role: PushButton.Primary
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
        color: Theme.secondaryText(page.Material.theme)
        wrapMode: Text.Wrap
    }

    AlertDialog {
        id: emptyAlert
        title: qsTr("User name and password cannot be empty.")
        footer: DialogButtonBox {
            // The dialog draws the rounded, bordered panel; the bar keeps out of its corners.
            background: Item {}
            PushButton {
                text: qsTr("OK")
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
            }
        }
        onClosed: controller.showUNPWAlert = false
    }
}
