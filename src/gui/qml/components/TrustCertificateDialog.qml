import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// "Trust this certificate": shows the certificate a failed handshake met, its SHA-256
// fingerprint first, and where the pin goes; Trust pins it, Cancel leaves all as it was.
Dialog {
    id: dialog
    // certificateAt()'s answer for the row.
    property var certificate: ({})

    title: qsTr("Trust this certificate?")
    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(560, (parent ? parent.width : 560) - 32)
    standardButtons: Dialog.Ok | Dialog.Cancel
    focus: true
    Component.onCompleted: standardButton(Dialog.Ok).text = qsTr("Trust")

    ColumnLayout {
        width: parent.width
        spacing: 6
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: qsTr("Compare the fingerprint with the one the device shows before you trust it.")
        }
        Label {
            text: qsTr("SHA-256 fingerprint")
            font.weight: Font.DemiBold
        }
        TextArea {
            id: fingerprint
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: Theme.monospace
            text: dialog.certificate.fingerprint || ""
            Accessible.name: qsTr("SHA-256 fingerprint")
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: qsTr("Subject: %1\nIssued by: %2\nValid from %3 to %4")
                  .arg(dialog.certificate.subject || "").arg(dialog.certificate.issuer || "")
                  .arg(dialog.certificate.notBefore || "").arg(dialog.certificate.notAfter || "")
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: qsTr("The pin goes on %1.").arg(dialog.certificate.target || "")
        }
    }
}
