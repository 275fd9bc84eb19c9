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
    // session, or a new session while none is open. It is chosen before the menu opens: set
    // just after open(), while the menu is still taking the keyboard, the style's list sees
    // the index change again as its binding to it is written (a binding loop, where the
    // opening runs slowly); set in onOpened, after the opening transition, it comes too late
    // for a quick Return.
    function openFromKeyboard(fromKeyboard: bool) {
        if (fromKeyboard)
            currentIndex = sessions.count
        open()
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
