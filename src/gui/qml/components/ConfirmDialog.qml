import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// A question before an action that cannot be taken back, or that replaces what is stored: the
// question as the title, what it means beneath, the action's button and Cancel. Escape and
// Cancel leave everything as it was (rejected); the action's button accepts. Drawn flat with
// a border, as the other dialogs (software rendering draws no shadow).
Dialog {
    id: dialog
    // What the action does, beneath the question; nothing when empty.
    property string body
    property string acceptText: qsTr("OK")
    property string rejectText: qsTr("Cancel")
    // The action destroys (its button in the danger colour).
    property bool destructive: false

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(400, (parent ? parent.width : 400) - 32)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    background: Rectangle {
        color: dialog.Material.dialogColor
        radius: 10
        border.width: 1
        border.color: dialog.Material.dividerColor
    }
    Overlay.modal: Rectangle {
        color: "#66000000"
    }
    // The title wraps: a question is never cut.
    header: Label {
        text: dialog.title
        padding: 20
        bottomPadding: dialog.body.length > 0 ? 4 : 12
        wrapMode: Text.Wrap
        font.pixelSize: 18
        font.weight: Font.DemiBold
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    contentItem: Label {
        text: dialog.body
        visible: text.length > 0
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        Accessible.name: text
    }
    footer: DialogButtonBox {
        // The dialog draws the rounded, bordered panel; the bar keeps out of its corners.
        background: Item {}
        PushButton {
            id: rejectButton
            text: dialog.rejectText
            flat: true
            font.capitalization: Font.MixedCase
            // The linter of Qt 6.4 does not know the roles of DialogButtonBox's attached type.
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
        }
        PushButton {
            text: dialog.acceptText
            flat: true
            font.capitalization: Font.MixedCase
            font.weight: Font.DemiBold
            Material.foreground: dialog.destructive ? Theme.errorColor(dialog.Material.theme) : dialog.Material.accent
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
        }
    }
    // The safe answer has the keyboard first: Return on an unnoticed dialog never destroys.
    onOpened: rejectButton.forceActiveFocus()
}
