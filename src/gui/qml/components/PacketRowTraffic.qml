import QtQuick
import Wirelark

// One record of the traffic log: its icon, the error if the send failed, where it went to
// or came from, when, and its payload in the render mode, cut to 7 lines. A tap on the
// payload shows it in full with a Copy button; another tap cuts it back. Whether the row is
// expanded or copied belongs to its record (the model keeps it), not to this item. Built
// from as few plain items as will do, coloured by the list: under a flood of records the
// list makes several rows every frame.
Item {
    id: row
    required property int index
    required property string trafficImage
    required property string errorstring
    required property string directionLine
    required property string timeLine
    // "Reply after 12.3 ms" when the record answers a send, otherwise empty.
    required property string replyLine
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
    // The list shows its current row once the keyboard moves through it.
    property bool keyboardNavigated: false
    readonly property bool highlighted: ListView.isCurrentItem && keyboardNavigated && ListView.view.activeFocus
    readonly property int collapsedLines: 7
    readonly property bool failed: errorstring !== ""

    function toggle() {
        row.controller.toggleLineLimit(row.index)
    }
    // A tap makes the row the current one, so the keyboard goes on from there.
    function tapped() {
        if (row.ListView.view) {
            row.ListView.view.currentIndex = row.index
            row.ListView.view.forceActiveFocus()
        }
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
    Accessible.onPressAction: row.toggle()

    Rectangle {
        anchors.fill: parent
        visible: row.highlighted
        color: row.highlightColor
    }

    Column {
        id: content
        x: Theme.spacing + 4
        y: Theme.spacing
        width: parent.width - 2 * x
        spacing: 8

        Item {
            width: content.width
            height: Math.max(Theme.rowIcon, lines.implicitHeight)
            Image {
                id: icon
                anchors.verticalCenter: parent.verticalCenter
                width: Theme.rowIcon
                height: Theme.rowIcon
                sourceSize.width: 2 * Theme.rowIcon
                sourceSize.height: 2 * Theme.rowIcon
                source: Theme.symbol(row.trafficImage)
            }
            Column {
                id: lines
                anchors.left: icon.right
                anchors.leftMargin: Theme.spacing
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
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
                // A reply's round trip goes on a line of its own under the time, in the same
                // item: a flood makes rows faster with no item more per row.
                Text {
                    width: parent.width
                    text: row.replyLine === "" ? row.timeLine : row.timeLine + "\n" + row.replyLine
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize + 1
                    color: row.textColor
                    opacity: 0.7
                }
            }
        }

        // The Copy button, made only while the row is expanded.
        Loader {
            width: content.width
            active: row.expanded
            Component.onCompleted: setSource("CopyButton.qml", { row: row })
        }
        // "Send again" and "Save as packet", also made only while the row is expanded.
        Loader {
            width: content.width
            active: row.expanded
            Component.onCompleted: setSource("RecordActions.qml", { row: row })
        }
        // The TLS exchange of the record (trust, session, certificate, verification), also
        // made only while the row is expanded.
        Loader {
            width: content.width
            active: row.expanded
            Component.onCompleted: setSource("TlsRecordDetail.qml", { row: row })
        }

        Text {
            width: content.width
            text: row.payload
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            maximumLineCount: row.expanded ? 2147483647 : row.collapsedLines
            elide: Text.ElideRight
            font.family: Theme.monospace
            font.pixelSize: 13
            color: row.textColor
            TapHandler {
                onTapped: row.tapped()
            }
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
