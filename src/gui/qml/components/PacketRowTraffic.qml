import QtQuick
import Wirelark

// One record of the traffic log as a card, at phone width: its icon, the error if the send
// failed, where it went to or came from with its method and length, when, and its payload
// in the render mode, cut to 7 lines. A tap selects the card; a second tap (or a double
// tap), Return or a screen reader's Press opens it: the record in full, as a hex dump, ASCII
// or raw text, with its actions beneath. Whether the card is open or copied belongs to its
// record (the model keeps it), not to this item. Built from as few plain items as will do,
// coloured by the list: under a flood of records the list makes several rows every frame.
Item {
    id: row
    required property int index
    required property string trafficImage
    required property string errorstring
    required property string directionLine
    required property string timeLine
    // "Reply after 12.3 ms" when the record answers a send, otherwise empty.
    required property string replyLine
    required property string tcporudp
    required property int length
    required property string payload
    required property bool expanded
    required property bool copied
    required property bool sendable
    required property bool resent
    required property TrafficController controller
    // The list's colours, so that no row has to look up the style itself.
    required property color textColor
    required property color errorColor
    required property color lineColor
    required property color highlightColor
    // The list shows its current row once a tap or the keyboard chose one.
    property bool keyboardNavigated: false
    readonly property bool highlighted: ListView.isCurrentItem && keyboardNavigated
    readonly property int collapsedLines: 7
    readonly property bool failed: errorstring !== ""
    // Asks the list to make this the current row (selected()).
    signal selected(int index)

    function toggle() {
        row.controller.toggleLineLimit(row.index)
    }
    // The first tap chooses the card, the next one opens or closes it.
    function tapped() {
        const wasChosen = row.highlighted
        row.selected(row.index)
        if (wasChosen)
            row.toggle()
    }

    width: ListView.view ? ListView.view.width : implicitWidth
    implicitHeight: content.implicitHeight + 2 * Theme.spacing + 1

    Accessible.role: Accessible.ListItem
    // A screen reader can give the row the focus (the list makes it current).
    Accessible.focusable: true
    Accessible.name: row.directionLine + ", " + row.timeLine + (row.replyLine !== "" ? ", " + row.replyLine : "")
        + (row.failed ? ", " + row.errorstring : "")
    Accessible.description: row.payload
    Accessible.selectable: true
    Accessible.selected: row.highlighted
    Accessible.onPressAction: {
        row.selected(row.index)
        row.toggle()
    }

    Rectangle {
        anchors.fill: parent
        visible: row.highlighted
        color: row.highlightColor
    }

    TapHandler {
        onTapped: row.tapped()
    }

    Column {
        id: content
        x: Theme.spacing
        y: Theme.spacing
        width: parent.width - 2 * x
        spacing: 8

        Item {
            width: content.width
            height: Math.max(icon.height, lines.implicitHeight)
            Image {
                id: icon
                anchors.top: parent.top
                width: 36
                height: 36
                sourceSize.width: 72
                sourceSize.height: 72
                source: Theme.symbol(row.trafficImage)
            }
            Column {
                id: lines
                anchors.left: icon.right
                anchors.leftMargin: Theme.spacing
                anchors.right: parent.right
                spacing: 2
                // The error of a failed send, in red after the octagon.
                Text {
                    width: parent.width
                    visible: row.failed
                    leftPadding: 22
                    text: row.errorstring
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: row.errorColor
                    font.pixelSize: 15
                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16
                        height: 16
                        sourceSize.width: 32
                        sourceSize.height: 32
                        source: row.failed ? Theme.symbol("xmark.octagon.fill") : ""
                    }
                }
                Text {
                    width: parent.width
                    text: row.directionLine
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                    color: row.textColor
                }
                // The method, the length, the time and a reply's round trip, in one item: a
                // flood makes rows faster with no item more per row.
                Text {
                    width: parent.width
                    text: row.tcporudp + " · " + (row.length === 1 ? qsTr("1 byte") : qsTr("%1 bytes").arg(row.length))
                          + " · " + row.timeLine + (row.replyLine === "" ? "" : "\n" + row.replyLine)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.captionSize + 1
                    color: row.textColor
                    opacity: 0.75
                }
            }
        }

        // Closed: the payload in the render mode, cut to a few lines.
        Text {
            width: content.width
            visible: !row.expanded
            text: row.payload
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            maximumLineCount: row.collapsedLines
            elide: Text.ElideRight
            font.family: Theme.monospace
            font.pixelSize: 13
            color: row.textColor
        }

        // The TLS exchange of the record (trust, session, certificate, verification), above its
        // payload, made only while the card is open.
        Loader {
            width: content.width
            // Nothing, and no spacing, for a record without TLS lines.
            visible: active && item !== null && (item as TlsRecordDetail).lines.length > 0
            height: visible ? implicitHeight : 0
            active: row.expanded
            Component.onCompleted: setSource("TlsRecordDetail.qml", { row: row })
        }
        // Open: the record in full, made only while the card is open. The loader's height is
        // its item's, and nothing once it is gone: a closed card is as tall as before.
        Loader {
            id: detail
            width: content.width
            height: active ? implicitHeight : 0
            visible: active
            active: row.expanded
            Component.onCompleted: setSource("TrafficCardDetail.qml", { row: row })
        }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        x: content.x
        width: parent.width - x
        height: 1
        color: row.lineColor
    }
}
