import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// The traffic log: every record the engine wrote, newest first, live. Clear asks, then deletes the
// whole log; the render-mode button steps ascii → hex → raw, and every row shows and copies
// its payload in that mode.
Page {
    id: page
    signal closeRequested()
    // "Save as packet": the editor on a packet made from a record (a Packet).
    signal editorRequested(var packet)
    title: controller.title

    readonly property alias controller: controller
    readonly property bool empty: controller.count === 0
    // At phone width the bar keeps room for a seven-digit count: Export… and Clear show their
    // names beneath their symbols and the title is smaller.
    readonly property bool narrow: width < 480
    // The rows' colours, looked up once for all of them.
    readonly property color rowText: Material.foreground
    readonly property color rowError: Theme.errorColor(Material.theme)
    readonly property color rowLine: Material.dividerColor
    readonly property color rowHighlight: Material.listHighlightColor

    StackView.onActivated: list.forceActiveFocus()

    TrafficController {
        id: controller
        viewContext: AppServices.viewContext
        settings: AppServices.settings
        network: AppServices.network
        onEditorRequested: (packet) => page.editorRequested(packet)
    }

    header: ScreenHeader {
        title: page.title
        titleSize: page.narrow ? 18 : 20
        onBackRequested: page.closeRequested()
        actions: [
            // An empty log keeps its bar: what needs records is there, disabled.
            TrafficExportButton {
                id: exportButton
                enabled: !page.empty && !exportButton.controller.busy
                traffic: controller
                narrow: page.narrow
                host: page
            },
            DestinationButton {
                enabled: !page.empty
                symbol: "clear"
                text: qsTr("Clear")
                display: page.narrow ? AbstractButton.TextUnderIcon : AbstractButton.TextBesideIcon
                onClicked: clearQuestion.open()
            },
            Item {
                width: page.narrow ? 4 : 20
                height: 1
            },
            RenderModeButton {
                narrow: page.narrow
                symbol: controller.renderModeText !== "" ? Theme.symbol(controller.renderModeSymbol) : ""
                text: controller.renderModeText
                onClicked: controller.nextRenderMode()
            }
        ]
    }

    TrafficSearchBar {
        id: searchBar
        anchors.left: parent.left
        anchors.right: parent.right
        visible: !page.empty || controller.searching
        controller: page.controller
        onLeaveRequested: list.forceActiveFocus()
    }

    Label {
        anchors.centerIn: parent
        visible: controller.emptyText !== ""
        text: controller.emptyText
        font.pixelSize: 17
        color: Theme.secondaryText(page.Material.theme)
    }

    KeyboardListView {
        id: list
        objectName: "trafficList"
        anchors.fill: parent
        anchors.topMargin: searchBar.visible ? searchBar.height : 0
        visible: controller.shownCount > 0
        model: controller.model
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // The last rows can scroll out from under the export's message.
        bottomMargin: exportBanner.visible ? exportBanner.height + 2 * Theme.spacing : 0
        Accessible.role: Accessible.List
        Accessible.name: page.title
        ScrollBar.vertical: ScrollBar {
            // Wide enough to drag through a long log with a finger.
            minimumSize: 0.04
        }

        // The rows of a cleared log fade out; new records come in without animation, so a
        // flood of them never makes the rows jitter.
        remove: Transition {
            NumberAnimation { property: "opacity"; to: 0; duration: 180; easing.type: Easing.InOutQuad }
        }

        delegate: PacketRowTraffic {
            // Qt 6.4 cannot make ListView delegates of a "pragma ComponentBehavior: Bound" file
            // ("outside its creation context"), so the delegate reaches the page unbound.
            controller: page.controller // qmllint disable unqualified
            keyboardNavigated: list.keyboardNavigated // qmllint disable unqualified
            textColor: page.rowText // qmllint disable unqualified
            errorColor: page.rowError // qmllint disable unqualified
            lineColor: page.rowLine // qmllint disable unqualified
            highlightColor: page.rowHighlight // qmllint disable unqualified
        }

        // Return, Enter and Space show the current record's payload in full or cut it back;
        // Ctrl+C copies it, Ctrl+R sends it again, Ctrl+S keeps it as a packet, Ctrl+T shows
        // a failed handshake's certificate to trust it.
        onActivated: (index) => controller.toggleLineLimit(index)
        onSpacePressed: (index) => controller.toggleLineLimit(index)
        onOtherKeyPressed: (event) => {
            if (!(event.modifiers & Qt.ControlModifier))
                return
            if (event.key === Qt.Key_C)
                controller.copyPayload(list.currentIndex)
            else if (event.key === Qt.Key_R)
                controller.sendAgain(list.currentIndex)
            else if (event.key === Qt.Key_S)
                controller.saveAsPacket(list.currentIndex)
            else if (event.key === Qt.Key_T)
                controller.requestTrust(list.currentIndex)
            else
                return
            event.accepted = true
        }
    }

    // Clear asks first, naming what goes and what stays.
    ConfirmDialog {
        id: clearQuestion
        title: controller.count === 1 ? qsTr("Delete the 1 traffic record?")
                                      : qsTr("Delete all %1 traffic records?").arg(Number(controller.count).toLocaleString(Qt.locale("en_US"), "f", 0))
        body: qsTr("Stored packets stay.")
        acceptText: qsTr("Delete")
        destructive: true
        onAccepted: controller.clearTraffic()
    }

    // The export's progress and outcome, over the bottom of the log.
    StatusBanner {
        id: exportBanner
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.spacing
        busy: exportButton.controller.busy
        text: exportButton.controller.message
        failed: exportButton.controller.failed
        onDismissed: exportButton.controller.dismissMessage()
        onCanceled: exportButton.controller.cancel()
    }
}
