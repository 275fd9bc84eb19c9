pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// "Send in session": a new session for the packet, or a send through one that is open. The
// packet is asked for when an entry is chosen (packetSource), so the editor's latest text
// goes out.
Menu {
    id: menu
    required property SessionsController sessions
    // Gives the packet to send (a Packet value), or nothing when there is none to send.
    property var packetSource: function() { return undefined }

    // From the keyboard, an entry is chosen at once, so Return takes it: the newest open
    // session, or a new session while none is open.
    function openFromKeyboard(fromKeyboard: bool) {
        open()
        if (fromKeyboard)
            currentIndex = sessions.count
    }

    background: Rectangle {
        implicitWidth: 260
        color: menu.Material.dialogColor
        border.color: menu.Material.dividerColor
        radius: 4
    }

    MenuItem {
        text: qsTr("New session")
        Accessible.name: qsTr("Send in a new session")
        Accessible.role: Accessible.MenuItem
        Accessible.onPressAction: clicked()
        onTriggered: {
            const packet = menu.packetSource()
            if (packet !== undefined)
                menu.sessions.openSession(packet)
        }
    }
    Instantiator {
        model: menu.sessions.sessions
        delegate: MenuItem {
            required property var modelData
            text: qsTr("Through %1 · %2").arg(modelData.method).arg(modelData.peer)
            enabled: modelData.canSend
            Accessible.name: qsTr("Send through the session to %1").arg(modelData.peer)
            Accessible.role: Accessible.MenuItem
            Accessible.onPressAction: clicked()
            onTriggered: {
                const packet = menu.packetSource()
                if (packet !== undefined)
                    menu.sessions.sendInSession(modelData.id, packet)
            }
        }
        onObjectAdded: (index, object) => menu.insertItem(index + 1, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }
}
