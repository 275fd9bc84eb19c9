pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Shapes
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// How the round trips spread: the controller's bins from 0 to maxMs as one filled outline of
// steps, drawn with Qt Quick Shapes, with the scale's ends under it.
Item {
    id: histogram
    required property var bins   // list of counts
    required property int peak
    required property real maxMs
    readonly property real plotHeight: height - scaleRow.height

    Accessible.role: Accessible.Chart
    Accessible.name: qsTr("Round trips by time")

    function outline(): var {
        const n = histogram.bins.length
        const w = histogram.width / Math.max(1, n)
        const h = histogram.plotHeight
        const points = [Qt.point(0, h)]
        for (let i = 0; i < n; ++i) {
            const top = h - (histogram.peak > 0 ? histogram.bins[i] / histogram.peak * (h - 2) : 0)
            points.push(Qt.point(i * w, top), Qt.point((i + 1) * w, top))
        }
        points.push(Qt.point(n * w, h), Qt.point(0, h))
        return points
    }

    Shape {
        width: parent.width
        height: histogram.plotHeight
        ShapePath {
            strokeColor: Theme.accentColor(histogram.Material.theme)
            strokeWidth: 1
            fillColor: Qt.alpha(Theme.accentColor(histogram.Material.theme), 0.35)
            PathPolyline { path: histogram.outline() }
        }
    }
    Item {
        id: scaleRow
        y: histogram.plotHeight
        width: parent.width
        height: zeroLabel.height
        Label {
            id: zeroLabel
            text: qsTr("0 ms")
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText(histogram.Material.theme)
        }
        Label {
            anchors.right: parent.right
            text: qsTr("%1 ms").arg(histogram.maxMs.toLocaleString(Qt.locale(), "f", histogram.maxMs < 10 ? 1 : 0))
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText(histogram.Material.theme)
        }
    }
}
