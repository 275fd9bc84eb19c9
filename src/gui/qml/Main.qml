pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// The window: the packet list, and beside it (wide windows) or over it (narrow ones) the
// screen it opened. WirelarkApp gives the window its kept size and shows it.
ApplicationWindow {
    id: window
    title: "Wirelark"
    width: 1280
    height: 800
    minimumWidth: 320
    minimumHeight: 480
    visible: false

    Material.accent: Theme.accentColor(Material.theme)
    // Sentence case on every button, the style's own dialogs included (the style writes
    // button labels in capitals unless the font says otherwise).
    font.capitalization: Font.MixedCase

    // Two columns from this width on: the list stays, the opened screen shows beside it.
    readonly property bool wide: width >= Theme.twoColumnWidth
    readonly property int listWidth: wide ? Math.round(Math.min(Math.max(width * 0.34, 340), 440)) : width
    // The stack's first item is the empty pane; an opened screen lies on top of it.
    readonly property bool screenOpen: detail.depth > 1

    // Runs `proceed` once the screen on top may go: at once, or once the user chose to
    // discard an editor's unsaved changes.
    function leaveTop(proceed: var) {
        const form = detail.currentItem as FormPage
        if (form)
            form.leave(proceed)
        else
            proceed()
    }
    function openScreen(component: Component, properties: var) {
        // Replaces every opened screen, an editor opened over the traffic log included.
        window.leaveTop(() => {
            if (window.screenOpen)
                detail.replace(detail.get(1), component, properties, StackView.Immediate)
            else
                detail.push(component, properties, window.wide ? StackView.Immediate : StackView.PushTransition)
        })
    }
    function closeScreen() {
        detail.pop(null, window.wide ? StackView.Immediate : StackView.PopTransition)
        packetList.focusList()
    }
    // Back one screen: from an editor opened over the traffic log to the log, else to the list.
    function back() {
        if (detail.depth > 2)
            detail.pop(window.wide ? StackView.Immediate : StackView.PopTransition)
        else
            window.closeScreen()
    }
    // Closing the window with an edited packet asks first, as leaving the editor does;
    // Discard then closes it.
    property bool closeConfirmed: false
    onClosing: (close) => {
        const form = detail.currentItem as FormPage
        if (window.closeConfirmed || !form || !form.unsavedChanges)
            return
        close.accepted = false
        form.leave(() => {
            window.closeConfirmed = true
            window.close()
        })
    }
    function openEditor(packet: var) {
        window.openScreen(editorScreen, { packet: packet })
    }
    // The editor on a packet made from a traffic record, over the log, so that Save and Back
    // return to the record.
    function openRecordEditor(packet: var) {
        detail.push(editorScreen, { packet: packet, fromRecord: true },
                    window.wide ? StackView.Immediate : StackView.PushTransition)
    }
    function openTraffic() {
        window.openScreen(trafficScreen, {})
    }
    function openRepeat(row: int) {
        window.openScreen(repeatScreen, { packetModel: packetList.controller.model, packetRow: row })
    }
    function openSettings() {
        window.openScreen(settingsScreen, {})
    }
    function openPlan() {
        window.openScreen(planScreen, {})
    }

    PacketList {
        id: packetList
        width: window.listWidth
        height: parent.height
        visible: window.wide || !window.screenOpen
        focus: true
        onEditorRequested: (packet) => window.openEditor(packet)
        onTrafficRequested: window.openTraffic()
        onSettingsRequested: window.openSettings()
        onPlanRequested: window.openPlan()
        onRepeatRequested: (row) => window.openRepeat(row)
    }

    Rectangle {
        visible: window.wide
        x: window.listWidth
        width: 1
        height: parent.height
        color: window.Material.dividerColor
    }

    StackView {
        id: detail
        x: window.wide ? window.listWidth + 1 : 0
        width: parent.width - x
        height: parent.height
        // Narrow: over the list while a screen is open or sliding away.
        visible: window.wide || window.screenOpen || busy
        initialItem: Item {
            Label {
                anchors.fill: parent
                visible: window.wide
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
                padding: 32
                color: Theme.secondaryText(window.Material.theme)
                text: qsTr("Choose a packet to edit it, or New to make one.")
            }
        }
    }

    Component {
        id: editorScreen
        PacketEdit {
            onCloseRequested: window.back()
        }
    }
    Component {
        id: trafficScreen
        TrafficView {
            onCloseRequested: window.back()
            onEditorRequested: (packet) => window.openRecordEditor(packet)
        }
    }
    Component {
        id: planScreen
        PlanView {
            onCloseRequested: window.closeScreen()
            // The traffic log over the plan, searching the failed step's destination; Back
            // returns to the results.
            onTrafficRequested: (search) => detail.push(trafficScreen, { initialSearch: search, overScreen: true },
                                                        window.wide ? StackView.Immediate : StackView.PushTransition)
        }
    }
    Component {
        id: repeatScreen
        RepeatView {
            onCloseRequested: window.closeScreen()
        }
    }
    Component {
        id: settingsScreen
        SettingsView {
            onCloseRequested: window.closeScreen()
        }
    }

    Shortcut {
        sequences: ["Ctrl+N"]
        onActivated: packetList.controller.newPacket()
    }
    Shortcut {
        // A popup open over the screen takes Escape first (it closes the popup only).
        enabled: window.screenOpen
        sequences: ["Escape", "Alt+Left"]
        onActivated: window.leaveTop(() => window.back())
    }
}
