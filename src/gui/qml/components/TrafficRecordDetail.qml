pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// A traffic record's payload in full: the error of a failed send, then the payload as a hex
// dump (offsets, HEX and ASCII, 16 bytes a line), as ASCII text with escapes or as raw text,
// and beneath it the record's actions. `detail` is TrafficController.recordDetail() of the
// record at `rowIndex` of `controller`, whose Reply dialog opens from here. On a desktop it fills the pane under the
// table (`fillHeight`); in a phone's card the payload is as tall as it needs, up to a limit,
// and scrolls beyond it.
Column {
    id: view
    property var detail: ({})
    property TrafficController controller: null
    property int rowIndex: -1
    // Reply, for what a client sent: read again when a connection opens or ends.
    readonly property bool replyOffered: controller !== null && controller.replyOfferedAt(rowIndex)
    readonly property string replyBlocker: controller !== null && replyOffered
        ? (controller.replyRevision, controller.replyBlockerAt(rowIndex)) : ""
    // The record the view shows was answered from it; another record starts afresh.
    property bool replied: false
    onDetailChanged: replied = false
    property bool sendable: false
    property bool copied: false
    property bool resent: false
    property bool fillHeight: false
    property color textColor: Material.foreground
    property color errorColor: Theme.errorColor(Material.theme)
    // The payload's box at phone size: at most this tall.
    property int maximumPayloadHeight: 360
    readonly property list<string> viewNames: ["hexDump", "ascii", "raw"]
    readonly property string shownView: TrafficColumns.detailView
    readonly property string shownText: view.detail[view.shownView] ?? ""
    signal copyRequested(string view)
    signal sendAgainRequested()
    signal saveRequested()

    spacing: 6
    Accessible.role: Accessible.Grouping
    Accessible.name: qsTr("Record details")

    // A card shows the error in its own lines already.
    property bool showsError: true
    Text {
        width: view.width
        visible: view.showsError && text !== ""
        text: view.detail.error ?? ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 14
        color: view.errorColor
    }

    SegmentedControl {
        id: views
        labels: [qsTr("Hex dump"), qsTr("ASCII"), qsTr("Raw")]
        implicitHeight: 40
        currentIndex: Math.max(0, view.viewNames.indexOf(view.shownView))
        onActivated: (index) => TrafficColumns.detailView = view.viewNames[index]
    }

    Text {
        width: view.width
        visible: text !== ""
        text: view.detail.note ?? ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: Theme.captionSize + 1
        color: view.textColor
        opacity: 0.8
    }

    // The payload, in a box that scrolls both ways: a dump line is wider than a phone.
    Rectangle {
        id: box
        width: view.width
        height: view.fillHeight
            ? Math.max(48, view.height - y - actions.height - view.spacing)
            : Math.min(payload.implicitHeight + 2 * payload.anchors.margins, view.maximumPayloadHeight)
        radius: 4
        color: "transparent"
        border.width: 1
        border.color: view.Material.dividerColor
        Flickable {
            id: payload
            anchors.fill: parent
            anchors.margins: 1
            clip: true
            contentWidth: Math.max(width, shown.implicitWidth)
            contentHeight: shown.implicitHeight
            implicitHeight: shown.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { }
            ScrollBar.horizontal: ScrollBar { }
            Text {
                id: shown
                padding: 8
                width: view.shownView === "hexDump" ? implicitWidth : payload.width
                text: view.shownText !== "" ? view.shownText : qsTr("(no payload)")
                textFormat: Text.PlainText
                wrapMode: view.shownView === "hexDump" ? Text.NoWrap : Text.WrapAtWordBoundaryOrAnywhere
                font.family: Theme.monospace
                font.pixelSize: 13
                color: view.textColor
                opacity: view.shownText !== "" ? 1 : 0.7
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    RecordActions {
        id: actions
        width: view.width
        sendable: view.sendable
        copied: view.copied
        resent: view.resent
        onCopyRequested: view.copyRequested(view.shownView)
        onSendAgainRequested: view.sendAgainRequested()
        onSaveRequested: view.saveRequested()
        replyOffered: view.replyOffered
        replyBlocker: view.replyBlocker
        replied: view.replied
        onReplyRequested: replyDialog.open()
    }

    Connections {
        target: view.controller
        function onReplyRequested(index: int) {
            if (index === view.rowIndex && view.replyOffered && view.replyBlocker === "")
                replyDialog.open()
        }
    }
    ReplyDialog {
        id: replyDialog
        parent: Overlay.overlay
        controller: view.controller ?? null
        rowIndex: view.rowIndex
        onSent: view.replied = true
    }
}
