pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls.Material

// The desktop traffic table's header: the columns' names, each with a handle at its right
// edge that a drag moves to make the column wider or narrower (the payload's column takes
// the rest). The widths are TrafficColumns', kept for the whole session.
Rectangle {
    id: header
    implicitHeight: 28
    color: Material.background

    Repeater {
        model: TrafficColumns.titles.length
        delegate: Item {
            id: column
            required property int index
            readonly property bool last: index === TrafficColumns.titles.length - 1
            x: {
                let left = 0
                for (let i = 0; i < column.index; ++i)
                    left += TrafficColumns.widths[i]
                return left
            }
            width: last ? header.width - x : TrafficColumns.widths[index]
            height: header.height
            Accessible.role: Accessible.ColumnHeader
            Accessible.name: TrafficColumns.titles[index]

            Text {
                anchors.fill: parent
                leftPadding: 8
                rightPadding: 8
                verticalAlignment: Text.AlignVCenter
                horizontalAlignment: TrafficColumns.rightAligned[column.index] ? Text.AlignRight : Text.AlignLeft
                text: TrafficColumns.titles[column.index]
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: header.Material.foreground
                Accessible.ignored: true
            }

            // The drag handle: a thin line, and a wider area that takes the drag.
            Rectangle {
                visible: !column.last
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 1
                height: parent.height - 10
                color: handle.containsMouse || handle.pressed ? header.Material.accent : header.Material.dividerColor
            }
            MouseArea {
                id: handle
                objectName: "columnHandle" + column.index
                visible: !column.last
                x: parent.width - width / 2
                width: 10
                height: parent.height
                hoverEnabled: true
                cursorShape: Qt.SplitHCursor
                preventStealing: true
                property real startX: 0
                property int startWidth: 0
                onPressed: (mouse) => {
                    startX = mapToItem(header, mouse.x, 0).x
                    startWidth = TrafficColumns.widths[column.index]
                }
                onPositionChanged: (mouse) => {
                    if (pressed)
                        TrafficColumns.setWidth(column.index, startWidth + mapToItem(header, mouse.x, 0).x - startX)
                }
            }
        }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: header.Material.dividerColor
    }
}
