pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Shapes
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// The round trip of each send over the run, drawn with Qt Quick Shapes: a line through the
// controller's points (already bounded and scaled to 0..1), a red tick at the foot for every
// stretch with a lost send, and the scale's top at the upper left.
Item {
    id: chart
    required property var points     // list of point, x and y in 0..1
    required property var lossMarks   // list of x in 0..1
    required property real maxMs
    readonly property real plotHeight: height - axisLabel.height

    Accessible.role: Accessible.Chart
    Accessible.name: qsTr("Round trip over the run")

    Rectangle {
        y: axisLabel.height
        width: parent.width
        height: chart.plotHeight
        color: "transparent"
        border.color: Theme.outline(chart.Material.theme)
        border.width: 1
    }
    Label {
        id: axisLabel
        text: qsTr("%1 ms").arg(chart.maxMs.toLocaleString(Qt.locale(), "f", chart.maxMs < 10 ? 1 : 0))
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText(chart.Material.theme)
    }
    Shape {
        y: axisLabel.height
        width: parent.width
        height: chart.plotHeight
        ShapePath {
            strokeColor: Theme.accentColor(chart.Material.theme)
            strokeWidth: 2
            fillColor: "transparent"
            joinStyle: ShapePath.RoundJoin
            PathPolyline {
                path: chart.points.map(p => Qt.point(p.x * chart.width, (1 - p.y) * chart.plotHeight))
            }
        }
        ShapePath {
            strokeColor: Theme.errorColor(chart.Material.theme)
            strokeWidth: 2
            fillColor: "transparent"
            PathMultiline {
                paths: chart.lossMarks.map(x => [Qt.point(x * chart.width, chart.plotHeight),
                                                 Qt.point(x * chart.width, chart.plotHeight - 8)])
            }
        }
    }
}
