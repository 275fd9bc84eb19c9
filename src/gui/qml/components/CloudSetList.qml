import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The sets of one cloud fetch, in a popup anchored to the control that asked for them. A
// set is imported after a confirmation; the popup closes when the import is done.
Popup {
    id: popup
    required property CloudSetModel sets

    width: Math.min(440, (parent ? parent.Window.width : 440) - 24)
    padding: 0
    modal: true
    focus: true
    margins: 12
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // A darkening scrim in light and dark alike.
    Overlay.modal: Rectangle {
        color: "#66000000"
    }

    background: Rectangle {
        color: popup.Material.dialogColor
        radius: 10
        border.width: 1
        border.color: popup.Material.dividerColor
    }

    contentItem: ColumnLayout {
        spacing: 0
        Label {
            Layout.fillWidth: true
            padding: 16
            bottomPadding: 8
            text: popup.sets.title
            font.pixelSize: 20
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        CloudUI {
            Layout.fillWidth: true
            // As tall as its rows, up to most of the window; then it scrolls.
            Layout.preferredHeight: Math.min(contentHeight, (popup.parent ? popup.parent.Window.height : 600) * 0.6)
            sets: popup.sets
            onChosen: (row, question) => confirm.ask(row, question)
        }
        // Escape and a press outside close it too; the button says so where neither is plain,
        // as on a phone.
        PushButton {
            Layout.alignment: Qt.AlignRight
            Layout.margins: 8
            text: qsTr("Close")
            flat: true
            onClicked: popup.close()
        }
    }

    AlertDialog {
        id: confirm
        property int row: -1
        // What the set replaces among the stored packets, beneath the question.
        property string note
        function ask(setRow: int, question: string) {
            row = setRow
            title = question
            note = popup.sets.replacementNote(setRow)
            open()
        }
        // What the import replaces, between the question and the buttons.
        contentItem: Label {
            text: confirm.note
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        footer: DialogButtonBox {
            // The dialog draws the rounded, bordered panel; the bar keeps out of its corners.
            background: Item {}
            // Importing adds or replaces packets and deletes nothing: the plain accent.
            PushButton {
                text: qsTr("OK")
                flat: true
                // The linter of Qt 6.4 does not know the roles of DialogButtonBox's attached type.
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
            }
            PushButton {
                text: qsTr("Cancel")
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
            }
        }
        onAccepted: popup.sets.importSet(row)
    }
}
