import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// One record of the traffic log: its icon, the error if the send failed, where it went to
// or came from, when, and its payload in the render mode, cut to 7 lines. A tap on the
// payload shows it in full with a Copy button; another tap cuts it back. Whether the row is
// expanded or copied belongs to its record (the model keeps it), not to this item. Built
// from plain items: a row is made for every row scrolled into view.
Item {
    id: row
    required property int index
    required property string trafficImage
    required property string errorstring
    required property string directionLine
    required property string timeLine
    required property string payload
    required property bool expanded
    required property bool copied
    required property TrafficController controller
    // The list shows its current row once the keyboard moves through it.
    property bool keyboardNavigated: false
    readonly property bool highlighted: ListView.isCurrentItem && keyboardNavigated && ListView.view.activeFocus
    readonly property int collapsedLines: 7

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
    Accessible.name: row.directionLine + ", " + row.timeLine + (row.errorstring !== "" ? ", " + row.errorstring : "")
    Accessible.description: row.payload
    Accessible.onPressAction: row.toggle()

    Rectangle {
        anchors.fill: parent
        visible: row.highlighted
        color: row.Material.listHighlightColor
    }

    Column {
        id: content
        x: Theme.spacing + 4
        y: Theme.spacing
        width: parent.width - 2 * x
        spacing: 8

        Row {
            spacing: Theme.spacing
            Image {
                width: Theme.rowIcon
                height: Theme.rowIcon
                sourceSize.width: 2 * Theme.rowIcon
                sourceSize.height: 2 * Theme.rowIcon
                source: Theme.symbol(row.trafficImage)
                asynchronous: false
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: content.width - Theme.rowIcon - Theme.spacing
                spacing: 2
                Row {
                    visible: row.errorstring !== ""
                    width: parent.width
                    spacing: 6
                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16
                        height: 16
                        sourceSize.width: 32
                        sourceSize.height: 32
                        source: Theme.symbol("xmark.octagon.fill")
                    }
                    Label {
                        width: parent.width - 22
                        text: row.errorstring
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: row.Material.theme === Material.Dark ? Theme.dangerOnDark : Theme.danger
                    }
                }
                Label {
                    width: parent.width
                    text: row.directionLine
                    textFormat: Text.PlainText
                    font.weight: Font.Bold
                    elide: Text.ElideRight
                }
                Label {
                    width: parent.width
                    text: row.timeLine
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.captionSize + 1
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

        Label {
            id: payloadText
            width: content.width
            text: row.payload
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            maximumLineCount: row.expanded ? 2147483647 : row.collapsedLines
            elide: Text.ElideRight
            font.family: Theme.monospace
            font.pixelSize: 13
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
        color: row.Material.dividerColor
    }
}
