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
    focus: true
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
            text: qsTr("Trust")
            flat: true
            font.capitalization: Font.MixedCase
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
        }
    }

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
                  .arg(dialog.certificate.validFrom || "").arg(dialog.certificate.validTo || "")
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: qsTr("The pin goes on %1.").arg(dialog.certificate.target || "")
        }
    }
}
