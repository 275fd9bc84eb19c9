import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// The traffic log: every record the engine wrote, newest first, live. On a desktop a table of
// one line per record, with the chosen record in full in a pane under it; at phone width a
// list of cards that open in place. Clear asks, then deletes the whole log; the render-mode
// button steps ascii → hex → raw, and every row shows and copies its payload in that mode.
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
    readonly property color rowStripe: Qt.rgba(rowText.r, rowText.g, rowText.b, 0.04)
    // The table's chosen row stands out from the stripes.
    readonly property color rowSelected: Qt.rgba(Material.accent.r, Material.accent.g, Material.accent.b, 0.1)
    // From the width at which the window sets its panes side by side, the log is a table of
    // one line per record, with its detail in a pane under it; below it, a list of cards.
    readonly property bool table: (Window.window ? Window.window.width : width) >= Theme.twoColumnWidth
    // The table's pane with the chosen record in full.
    property bool detailOpen: false
    // Opened from another screen (a test plan's failed step): the search it starts with, and
    // a back control at every width.
    property string initialSearch
    property bool overScreen: false

    // A click or tap chooses a row: it becomes the current one, and the keyboard goes on
    // from there.
    function chooseRow(index: int) {
        list.currentIndex = index
        list.keyboardNavigated = true
        list.forceActiveFocus()
    }
    // Ctrl+T: the record in full with its certificate, to trust it.
    function requestTrust(index: int) {
        if (page.table && controller.tlsLinesAt(index).length > 0)
            page.detailOpen = true
        controller.requestTrust(index)
    }
    // Return, a double click or a screen reader's Press: the record in full.
    function openRecord(index: int) {
        page.chooseRow(index)
        if (page.table)
            page.detailOpen = true
        else
            controller.toggleLineLimit(index)
    }

    StackView.onActivated: list.forceActiveFocus()
    Component.onCompleted: {
        if (page.initialSearch.length > 0) {
            controller.searchText = page.initialSearch
            controller.applySearch()
        }
    }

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
        overScreen: page.overScreen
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

    // The rows, and on a desktop the open record's detail under them.
    Item {
        id: body
        anchors.fill: parent
        anchors.topMargin: searchBar.visible ? searchBar.height : 0

        KeyboardListView {
            id: list
            objectName: "trafficList"
            width: parent.width
            height: page.table && page.detailOpen ? parent.height - pane.height : parent.height
            visible: controller.shownCount > 0
            model: controller.model
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            pageRowHeight: page.table ? 24 : 120
            // The table is as wide as its columns; a narrow pane scrolls it sideways.
            contentWidth: page.table ? Math.max(width, TrafficColumns.totalWidth) : width
            flickableDirection: page.table ? Flickable.AutoFlickIfNeeded : Flickable.VerticalFlick
            header: page.table ? tableHeader : null
            headerPositioning: ListView.OverlayHeader
            // The last rows can scroll out from under the export's message.
            bottomMargin: exportBanner.visible ? exportBanner.height + 2 * Theme.spacing : 0
            Accessible.role: Accessible.List
            Accessible.name: page.title
            ScrollBar.vertical: ScrollBar {
                // Wide enough to drag through a long log with a finger.
                minimumSize: 0.04
            }
            ScrollBar.horizontal: ScrollBar { }

            // The rows of a cleared log fade out; new records come in without animation, so a
            // flood of them never makes the rows jitter.
            remove: Transition {
                NumberAnimation { property: "opacity"; to: 0; duration: 180; easing.type: Easing.InOutQuad }
            }

            delegate: page.table ? tableRow : card
            // Under a flood the rows at the top are new every frame: the table's rows, which
            // keep no state of their own, are taken again for them rather than made anew.
            reuseItems: page.table

            // Return or Enter opens the current record (the pane under the table, the card at
            // phone width; again, it closes the card), Space opens or closes it; Ctrl+C copies
            // its payload, Ctrl+R sends it again, Ctrl+S keeps it as a packet, Ctrl+T shows a
            // failed handshake's certificate to trust it.
            onActivated: (index) => page.openRecord(index)
            onSpacePressed: (index) => {
                if (page.table)
                    page.detailOpen = !page.detailOpen
                else
                    controller.toggleLineLimit(index)
            }
            onOtherKeyPressed: (event) => {
                if (!(event.modifiers & Qt.ControlModifier))
                    return
                // With the pane open, Ctrl+C copies what it shows, as its Copy button does.
                if (event.key === Qt.Key_C && page.table && page.detailOpen)
                    controller.copyDetail(list.currentIndex, TrafficColumns.detailView)
                else if (event.key === Qt.Key_C)
                    controller.copyPayload(list.currentIndex)
                else if (event.key === Qt.Key_R)
                    controller.sendAgain(list.currentIndex)
                else if (event.key === Qt.Key_S)
                    controller.saveAsPacket(list.currentIndex)
                else if (event.key === Qt.Key_T)
                    page.requestTrust(list.currentIndex)
                else
                    return
                event.accepted = true
            }
        }

        // The open record in full, under the table; it shows whichever row is chosen.
        Rectangle {
            id: pane
            objectName: "trafficDetail"
            visible: page.table && page.detailOpen && controller.shownCount > 0
            anchors.bottom: parent.bottom
            width: parent.width
            // A TLS record's lines come on top of the payload's room, short of the whole screen.
            height: visible ? Math.min(parent.height - 120, Math.round(Math.max(260, parent.height * 0.46)) + paneTls.height) : 0
            color: page.Material.background
            Accessible.role: Accessible.Pane
            Accessible.name: qsTr("Record details")

            // The record the pane shows: its texts are read again only when it is another one,
            // not each time a new record above moves its row.
            readonly property var record: controller.model && visible ? controller.model.recordKeyAt(list.currentIndex) : 0
            property var detail: ({})
            readonly property TrafficTableRow row: list.currentItem as TrafficTableRow
            onRecordChanged: pane.detail = controller.recordDetail(list.currentIndex)
            Connections {
                target: controller
                function onRenderModeChanged() { pane.detail = controller.recordDetail(list.currentIndex) }
            }

            Rectangle {
                width: parent.width
                height: 1
                color: page.rowLine
            }
            Item {
                id: paneTitle
                x: Theme.spacing
                y: 6
                width: parent.width - 2 * Theme.spacing
                height: Math.max(closeButton.height, titleLines.implicitHeight)
                Column {
                    id: titleLines
                    anchors.left: parent.left
                    anchors.right: closeButton.left
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text {
                        width: parent.width
                        text: pane.detail.summary ?? ""
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: page.rowText
                    }
                    Text {
                        width: parent.width
                        text: (pane.detail.time ?? "") + ((pane.detail.reply ?? "") !== "" ? " · " + pane.detail.reply : "")
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: Theme.captionSize + 1
                        color: page.rowText
                        opacity: 0.75
                    }
                }
                ToolButton {
                    id: closeButton
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Close details")
                    font.capitalization: Font.MixedCase
                    focusPolicy: Qt.NoFocus
                    Accessible.name: text
                    Accessible.onPressAction: clicked()
                    onClicked: page.detailOpen = false
                }
            }
            // The TLS exchange of a record sent or received over TLS; nothing for others.
            Loader {
                id: paneTls
                x: Theme.spacing
                anchors.top: paneTitle.bottom
                anchors.topMargin: 4
                width: parent.width - 2 * Theme.spacing
                height: active && item !== null && (item as Item).visible ? implicitHeight : 0
                active: pane.visible && pane.row !== null
                sourceComponent: Component {
                    TlsRecordDetail {
                        row: pane.row // qmllint disable unqualified
                    }
                }
            }
            TrafficRecordDetail {
                x: Theme.spacing
                anchors.top: paneTls.bottom
                anchors.topMargin: 4
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 8
                width: parent.width - 2 * Theme.spacing
                fillHeight: true
                detail: pane.detail
                sendable: pane.row ? pane.row.sendable : false
                copied: pane.row ? pane.row.copied : false
                resent: pane.row ? pane.row.resent : false
                textColor: page.rowText
                errorColor: page.rowError
                onCopyRequested: (view) => controller.copyDetail(list.currentIndex, view)
                onSendAgainRequested: controller.sendAgain(list.currentIndex)
                onSaveRequested: controller.saveAsPacket(list.currentIndex)
            }
        }
    }

    Component {
        id: tableHeader
        TrafficTableHeader {
            width: list.contentWidth // qmllint disable unqualified
            z: 2
        }
    }
    Component {
        id: tableRow
        // Qt 6.4 cannot make ListView delegates of a "pragma ComponentBehavior: Bound" file
        // ("outside its creation context"), so the delegate reaches the page unbound.
        TrafficTableRow {
            controller: page.controller // qmllint disable unqualified
            selectionShown: list.keyboardNavigated // qmllint disable unqualified
            textColor: page.rowText // qmllint disable unqualified
            errorColor: page.rowError // qmllint disable unqualified
            lineColor: page.rowLine // qmllint disable unqualified
            highlightColor: page.rowSelected // qmllint disable unqualified
            stripeColor: page.rowStripe // qmllint disable unqualified
            onClicked: (index) => page.chooseRow(index) // qmllint disable unqualified
            onOpened: (index) => page.openRecord(index) // qmllint disable unqualified
        }
    }
    Component {
        id: card
        PacketRowTraffic {
            controller: page.controller // qmllint disable unqualified
            keyboardNavigated: list.keyboardNavigated // qmllint disable unqualified
            textColor: page.rowText // qmllint disable unqualified
            errorColor: page.rowError // qmllint disable unqualified
            lineColor: page.rowLine // qmllint disable unqualified
            highlightColor: page.rowHighlight // qmllint disable unqualified
            onSelected: (index) => page.chooseRow(index) // qmllint disable unqualified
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
