pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// A traffic record's actions, beneath its payload, all in one style: Copy (the view shown),
// "Send again" for a sent record or a failed send (the same destination, method and payload
// once more; the new record arrives at the top of the log), "Reply" for what a client sent
// to the servers (a payload back to it, on its connection) and "Save as packet" for any
// record (the editor, filled from it). The keyboard reaches them on the chosen row: Ctrl+C,
// Ctrl+R (Send again, or Reply on a client's record) and Ctrl+S. Where the row is too
// narrow for them all, they go on two lines. A Reply that cannot go says why beneath.
Flow {
    id: actions
    property bool sendable: false
    property bool copied: false
    property bool resent: false
    property bool replyOffered: false
    // Why Reply cannot go now; empty when it can.
    property string replyBlocker: ""
    property bool replied: false
    signal copyRequested()
    signal sendAgainRequested()
    signal replyRequested()
    signal saveRequested()

    spacing: 8

    component ActionButton: Button {
        id: button
        // The tooltip's text; it shows under the button after a pause on it with the mouse (over
        // it where the window ends below), so that it covers none of the button's neighbours,
        // and goes for good once the button is pressed (a tap on a touch screen leaves it
        // "hovered").
        property string tip
        property bool used: false
        // Whatever the platform's hint: the tooltip names the shortcut.
        hoverEnabled: true
        flat: true
        padding: 8
        leftPadding: 12
        rightPadding: 14
        icon.width: 20
        icon.height: 20
        display: AbstractButton.TextBesideIcon
        font.pixelSize: 14
        font.weight: Font.DemiBold
        font.capitalization: Font.MixedCase
        Material.foreground: button.Material.primaryTextColor
        // The list keeps the keyboard; the shortcuts stand in for Tab here.
        focusPolicy: Qt.NoFocus
        Accessible.name: text
        Accessible.description: tip
        Accessible.onPressAction: clicked()
        onPressed: used = true
        onHoveredChanged: if (!hovered) used = false

        ToolTip {
            id: tooltip
            parent: button
            x: Math.round((button.width - width) / 2)
            y: button.mapToItem(null, 0, button.height).y + tooltip.implicitHeight + 16 <= button.Window.height
               ? button.height + 4 : -tooltip.implicitHeight - 4
            delay: 600
            timeout: 5000
            text: button.tip
            visible: button.hovered && !button.used && button.tip !== ""
        }

        background: Rectangle {
            implicitHeight: 40
            color: button.down ? button.Material.listHighlightColor : "transparent"
            border.width: 1
            border.color: button.Material.hintTextColor
            radius: 4
        }
    }

    ActionButton {
        text: actions.copied ? qsTr("Copied!") : qsTr("Copy")
        icon.source: Theme.symbol(actions.copied ? "checkmark.circle" : "doc.on.doc")
        tip: qsTr("Copy the payload as shown (Ctrl+C)")
        onClicked: actions.copyRequested()
    }
    ActionButton {
        visible: actions.sendable
        text: actions.resent ? qsTr("Sent again") : qsTr("Send again")
        icon.source: Theme.symbol(actions.resent ? "checkmark.circle" : "arrow.clockwise")
        tip: qsTr("Send to the same destination once more (Ctrl+R)")
        onClicked: actions.sendAgainRequested()
    }
    ActionButton {
        id: replyButton
        objectName: "replyButton"
        visible: actions.replyOffered
        enabled: actions.replyBlocker === ""
        text: actions.replied ? qsTr("Replied") : qsTr("Reply")
        icon.source: Theme.symbol(actions.replied ? "checkmark.circle" : "arrowshape.turn.up.left")
        tip: qsTr("Send a payload back to this client (Ctrl+R)")
        Accessible.description: actions.replyBlocker !== "" ? actions.replyBlocker : tip
        onClicked: if (actions.replyBlocker === "") actions.replyRequested()
    }
    ActionButton {
        text: qsTr("Save as packet")
        icon.source: Theme.symbol("square.and.arrow.down")
        tip: qsTr("Keep it in the packet list (Ctrl+S)")
        onClicked: actions.saveRequested()
    }
    Text {
        width: actions.width
        visible: actions.replyOffered && actions.replyBlocker !== ""
        text: actions.replyBlocker
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: Theme.captionSize + 1
        color: actions.Material.foreground
        opacity: 0.8
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
