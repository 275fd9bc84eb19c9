import QtQuick
import Wirelark

// One record of the desktop traffic table, on one line: time, direction, the other end,
// method, length, round trip and the start of the payload, in the columns of TrafficColumns.
// A click anywhere selects the row; a double click opens its detail (opened()). Plain Text
// items only: under a flood of records the table makes several rows every frame.
Item {
    id: row
    required property int index
    required property string timeLine
    required property string directionLine
    required property string directionText
    required property string peer
    required property string tcporudp
    required property int length
    required property string rttText
    required property string replyLine
    required property string errorstring
    required property string payload
    required property string payloadStart
    // Read by the detail pane, for the row chosen.
    required property bool sendable
    required property bool copied
    required property bool resent
    // For the pane's TLS lines (TlsRecordDetail), as a card has it.
    property TrafficController controller: null
    // The table's colours and selection, so that no row looks up the style itself.
    required property color textColor
    required property color errorColor
    required property color lineColor
    required property color highlightColor
    required property color stripeColor
    property bool selectionShown: false
    readonly property bool selected: ListView.isCurrentItem && selectionShown
    readonly property bool failed: errorstring !== ""
    readonly property list<int> widths: TrafficColumns.widths
    readonly property list<int> lefts: TrafficColumns.lefts
    signal clicked(int index)
    signal opened(int index)

    width: ListView.view ? Math.max(ListView.view.width, TrafficColumns.totalWidth) : implicitWidth
    implicitHeight: 24

    Accessible.role: Accessible.ListItem
    // A screen reader can give the row the focus (the list makes it current).
    Accessible.focusable: true
    Accessible.name: row.directionLine + ", " + row.timeLine + (row.replyLine !== "" ? ", " + row.replyLine : "")
        + (row.failed ? ", " + row.errorstring : "")
    Accessible.description: row.payload
    Accessible.selectable: true
    Accessible.selected: row.selected
    Accessible.onPressAction: row.opened(row.index)

    Rectangle {
        anchors.fill: parent
        visible: row.selected || row.index % 2 === 1
        color: row.selected ? row.highlightColor : row.stripeColor
    }

    TapHandler {
        onTapped: row.clicked(row.index)
        onDoubleTapped: row.opened(row.index)
    }

    component Cell: Text {
        leftPadding: 8
        rightPadding: 8
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: 13
    }

    Cell { x: row.lefts[0]; width: row.widths[0]; height: row.height; color: row.textColor; text: row.timeLine }
    Cell {
        x: row.lefts[1]; width: row.widths[1]; height: row.height
        color: row.failed ? row.errorColor : row.textColor
        text: row.directionText
    }
    Cell { x: row.lefts[2]; width: row.widths[2]; height: row.height; color: row.textColor; text: row.peer }
    Cell { x: row.lefts[3]; width: row.widths[3]; height: row.height; color: row.textColor; text: row.tcporudp }
    Cell {
        x: row.lefts[4]; width: row.widths[4]; height: row.height; color: row.textColor
        horizontalAlignment: Text.AlignRight
        text: row.length
    }
    Cell {
        x: row.lefts[5]; width: row.widths[5]; height: row.height; color: row.textColor
        horizontalAlignment: Text.AlignRight
        text: row.rttText
    }
    Cell {
        x: row.lefts[6]; width: row.width - x; height: row.height; color: row.textColor
        text: row.payloadStart
        font.family: Theme.monospace
        font.pixelSize: 12
    }
}
