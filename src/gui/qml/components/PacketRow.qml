pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Layouts

// One stored packet in the list: its icon and its name send it (the icon turns once per
// send), anywhere else opens the editor. Under the name, the method and the destination
// ("UDP · 192.168.1.40:9999"). A swipe to the left, or the edit mode, offers
// deletion. Built from plain items rather than a styled delegate: the list makes a row for
// every row scrolled into view, and a styled one costs several times as much.
Item {
    id: row
    required property int index
    required property string name
    required property string trafficImage
    required property string tcporudp
    required property string toip
    required property int port
    required property PacketListController controller
    // "Repeat…" on the row: the list opens the repeat screen on this packet.
    signal repeatRequested()
    // The list shows its current row once the keyboard moves through it.
    property bool keyboardNavigated: false
    // A TCP or SSL packet offers "Send in session" at the row's end.
    readonly property bool sessionCapable: /tcp|ssl/i.test(row.tcporudp)
    // The row's session control was pressed: the page opens its session menu there.
    signal sessionRequested(int index, Item control, bool fromKeyboard)
    // Degrees; grows by 360 with every send, so the icon always comes to rest upright.
    property real rotateCount: 0
    // Room for the name beside the icon (and the delete control in edit mode).
    readonly property real nameRoom: width - 2 * Theme.spacing - Theme.rowIcon - Theme.spacing
                                     - (controller.editMode ? Theme.touchTarget + Theme.spacing : 0)
                                     // the Repeat… control, outside edit mode
                                     - (controller.editMode ? 0 : Theme.touchTarget + 2 * Theme.spacing + repeatMargin)
                                     // and the session control of a TCP or SSL packet
                                     - (sessionCapable && !controller.editMode ? Theme.touchTarget + Theme.spacing : 0)
    // Room right of the Repeat… control: the row's end stays a place that opens the editor.
    readonly property int repeatMargin: 20

    function sendAndSpin() {
        row.controller.sendAndSpin(row.index)
    }
    function open() {
        if (surface.x < 0)
            surface.x = 0
        else
            row.controller.openPacket(row.index)
    }

    // The controller says which row it sent, whoever asked (a tap, the keyboard).
    Connections {
        target: row.controller
        function onPacketSent(sentRow: int) {
            if (sentRow === row.index)
                row.rotateCount += 360
        }
    }

    // A row on its way out (its packet deleted or saved anew, while the list fades it out)
    // is no row any more: it takes no click and a screen reader no longer finds it, so the
    // row of the same packet that now stands in its place gets both.
    readonly property bool leaving: index < 0
    enabled: !leaving

    width: ListView.view ? ListView.view.width : implicitWidth
    implicitHeight: Math.max(62, content.implicitHeight + 12)
    Accessible.role: Accessible.ListItem
    Accessible.ignored: row.leaving
    // "UDP · 192.168.1.40:9999"; an IPv6 address in brackets, so that its port stands apart.
    readonly property string destination: row.tcporudp + " · " + (row.toip.indexOf(":") >= 0 ? "[" + row.toip + "]" : row.toip)
        + ":" + row.port
    // A screen reader can give the row the focus (the list makes it current).
    Accessible.focusable: true
    Accessible.name: name
    Accessible.description: qsTr("Opens the packet editor")
    Accessible.onPressAction: row.open()
    // Space sends, as a tap on the icon does; Return (the list's) opens the editor.
    Keys.onSpacePressed: row.sendAndSpin()

    // What a swipe to the left uncovers, made only while the row is swiped.
    Loader {
        id: deleteAction
        readonly property int revealWidth: 96
        anchors.right: parent.right
        width: revealWidth
        height: parent.height
        active: surface.x < 0
        Component.onCompleted: setSource("RowSwipeAction.qml", { row: row })
    }

    Rectangle {
        id: surface
        width: parent.width
        height: parent.height
        // The current row is marked by the list's focus ring alone: a grey fill under it would
        // sink the delete symbol's red below 3:1.
        color: open.pressed ? row.Material.listHighlightColor : row.Material.background
        Behavior on x {
            id: slide
            enabled: !swipe.active
            NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
        }

        // The part of the row that is neither icon nor name opens the editor.
        TapHandler {
            id: open
            onTapped: row.open()
        }
        // A swipe to the left; past half the action's width it stays open.
        DragHandler {
            id: swipe
            enabled: !row.controller.editMode
            target: null
            yAxis.enabled: false
            property real startX: 0
            onActiveChanged: {
                if (active)
                    startX = surface.x
                else
                    surface.x = surface.x < -deleteAction.revealWidth / 2 ? -deleteAction.revealWidth : 0
            }
            onTranslationChanged: {
                if (active)
                    surface.x = Math.min(0, Math.max(-deleteAction.revealWidth, startX + translation.x))
            }
        }

        RowLayout {
            id: content
            x: Theme.spacing
            width: parent.width - 2 * Theme.spacing
            anchors.verticalCenter: parent.verticalCenter
            spacing: Theme.spacing

            // The delete control, made only in edit mode. Plain mouse areas rather than
            // buttons throughout: a row is made for every row scrolled into view, and each
            // control counts.
            Loader {
                active: row.controller.editMode
                visible: active
                Component.onCompleted: setSource("RowDeleteControl.qml", { row: row })
            }

            MouseArea {
                implicitWidth: Theme.rowIcon
                implicitHeight: Theme.rowIcon
                Accessible.role: Accessible.Button
                Accessible.name: qsTr("Send %1").arg(row.name)
                Accessible.ignored: row.leaving
                Accessible.onPressAction: row.sendAndSpin()
                onClicked: row.sendAndSpin()
                Image {
                    anchors.fill: parent
                    source: Theme.symbol(row.trafficImage)
                    sourceSize.width: Theme.rowIcon * 2
                    sourceSize.height: Theme.rowIcon * 2
                    fillMode: Image.Stretch
                    rotation: row.rotateCount
                    Behavior on rotation {
                        id: spin
                        NumberAnimation { duration: 750; easing.type: Easing.InOutQuad }
                    }
                }
            }

            // The name sends too; as wide as it needs, so the rest of the row opens the editor.
            MouseArea {
                Layout.preferredWidth: Math.min(Math.max(nameText.implicitWidth, destinationText.implicitWidth), row.nameRoom)
                implicitHeight: nameText.implicitHeight + 2 + destinationText.implicitHeight
                Accessible.ignored: true
                onClicked: row.sendAndSpin()
                Text {
                    id: nameText
                    width: parent.width
                    text: row.name
                    color: row.Material.foreground
                    textFormat: Text.PlainText
                    font.bold: true
                    font.pixelSize: 16
                    wrapMode: Text.Wrap
                    maximumLineCount: 5
                    elide: Text.ElideRight
                }
                Text {
                    id: destinationText
                    anchors.top: nameText.bottom
                    anchors.topMargin: 2
                    width: parent.width
                    text: row.destination
                    color: row.Material.foreground
                    opacity: 0.75
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize + 1
                    elide: Text.ElideRight
                }
            }

            Item {
                Layout.fillWidth: true
            }

            MouseArea {
                id: sessionControl
                visible: row.sessionCapable && !row.controller.editMode
                implicitWidth: Theme.touchTarget
                implicitHeight: Theme.touchTarget
                hoverEnabled: true
                Accessible.role: Accessible.Button
                Accessible.name: qsTr("Send %1 in a session").arg(row.name)
                Accessible.ignored: row.leaving
                Accessible.onPressAction: row.sessionRequested(row.index, sessionControl, true)
                onClicked: row.sessionRequested(row.index, sessionControl, false)
                ToolTip.visible: containsMouse
                ToolTip.delay: 600
                ToolTip.text: qsTr("Send in session")
                IconImage {
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    source: Theme.symbol("link")
                    sourceSize.width: 48
                    sourceSize.height: 48
                    color: row.Material.accent
                }
            }
            MouseArea {
                visible: !row.controller.editMode
                Layout.rightMargin: row.repeatMargin
                implicitWidth: Theme.touchTarget
                implicitHeight: Theme.touchTarget
                Accessible.role: Accessible.Button
                Accessible.name: qsTr("Repeat %1…").arg(row.name)
                Accessible.ignored: row.leaving
                Accessible.onPressAction: row.repeatRequested()
                onClicked: row.repeatRequested()
                ToolTip.visible: containsMouse
                ToolTip.delay: 600
                ToolTip.text: qsTr("Repeat…")
                hoverEnabled: true
                // A glyph in the text colour, so it reads in both themes without a tinted image.
                Text {
                    anchors.centerIn: parent
                    text: "\u21bb"
                    color: row.Material.foreground
                    opacity: 0.75
                    font.pixelSize: 24
                    Accessible.ignored: true
                }
            }
        }
    }

    // Leaving edit mode or the row being reused for another packet closes the swipe.
    onIndexChanged: surface.x = 0
    // The list takes rows again for other packets: one comes back at rest, with none of the
    // last packet's spin or swipe, and seen: a row that faded out as its packet was deleted
    // (the list's remove transition) is kept for reuse at the opacity it faded to.
    ListView.onReused: {
        row.opacity = 1
        spin.enabled = false
        slide.enabled = false
        row.rotateCount = 0
        surface.x = 0
        spin.enabled = true
        slide.enabled = Qt.binding(() => !swipe.active)
    }
}
