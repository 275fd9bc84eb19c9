pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts

// The TLS fields of an SSL packet: whom it trusts (the system's authorities, a CA file, a
// pinned certificate or nobody), the host name it checks and sends, and its client
// certificate. Only paths are kept; a key stays in its own file.
ColumnLayout {
    id: fields
    required property TlsOptionsEditor tls

    Layout.fillWidth: true
    spacing: 4

    // A path field with a "Choose…" button that opens the file picker on it.
    component PathRow: RowLayout {
        id: pathRow
        property alias label: pathField.label
        property alias placeholderText: pathField.placeholderText
        property alias text: pathField.text
        signal edited(string path)
        Layout.fillWidth: true
        spacing: 4
        FormField {
            id: pathField
            Layout.fillWidth: true
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            onTextEdited: pathRow.edited(text)
        }
        PushButton {
            text: qsTr("Choose…")
            flat: true
            font.capitalization: Font.MixedCase
            Accessible.description: pathField.label
            onClicked: {
                picker.target = pathRow
                picker.title = pathField.label
                picker.open()
            }
        }
    }

    FileDialog {
        id: picker
        property PathRow target: null
        fileMode: FileDialog.OpenFile
        onAccepted: if (target) target.edited(fields.tls.pathOf(selectedFile))
    }

    SectionHeader {
        text: qsTr("TLS")
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.spacing
        Label {
            text: qsTr("Trust")
        }
        ComboBox {
            id: trustPicker
            Layout.fillWidth: true
            model: [qsTr("The system's authorities"), qsTr("A CA file"), qsTr("A pinned certificate"),
                    qsTr("No verification")]
            currentIndex: fields.tls.trust
            Accessible.name: qsTr("Trust: %1").arg(currentText)
            onActivated: (index) => fields.tls.trust = index
        }
    }
    PathRow {
        visible: fields.tls.trust === TlsOptionsEditor.CaFile
        label: qsTr("CA file")
        placeholderText: qsTr("PEM or DER file of the authorities to trust")
        text: fields.tls.caFile
        onEdited: (path) => fields.tls.caFile = path
    }
    FormField {
        Layout.fillWidth: true
        visible: fields.tls.trust === TlsOptionsEditor.Pin
        label: qsTr("Pinned SHA-256 fingerprint")
        placeholderText: qsTr("The peer certificate's fingerprint, 64 hex digits")
        text: fields.tls.pinText
        font.family: Theme.monospace
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        onTextEdited: fields.tls.pinText = text
    }
    // Said plainly: with no verification, anyone on the way can answer for the device.
    ErrorText {
        text: fields.tls.trust === TlsOptionsEditor.None
              ? qsTr("No verification: the peer's certificate is not checked, so anyone on the way can answer for it. Its records say so.")
              : ""
    }
    FormField {
        Layout.fillWidth: true
        label: qsTr("Host name to check")
        placeholderText: qsTr("Sent as SNI; the address when empty")
        text: fields.tls.serverName
        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        onTextEdited: fields.tls.serverName = text
    }
    PathRow {
        label: qsTr("Client certificate")
        placeholderText: qsTr("None")
        text: fields.tls.certFile
        onEdited: (path) => fields.tls.certFile = path
    }
    PathRow {
        label: qsTr("Client key")
        placeholderText: qsTr("In the certificate's file when empty")
        text: fields.tls.keyFile
        onEdited: (path) => fields.tls.keyFile = path
    }
    ErrorText {
        text: fields.tls.error
        font.pixelSize: Theme.captionSize
    }
    ErrorText {
        text: fields.tls.summary
        note: true
        font.pixelSize: Theme.captionSize
    }
}
