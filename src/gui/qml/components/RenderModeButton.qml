import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.impl

// The traffic screen's render-mode button: the symbol and the name of the mode in force,
// the name in a frame of its own width so the bar does not shift as the modes step.
BarButton {
    id: button
    property string symbol
    leftPadding: 6
    rightPadding: 6
    // Named by the mode it shows; what a press does is the description.
    Accessible.description: qsTr("Render mode; press for the next one")

    contentItem: Row {
        spacing: 2
        // Tinted like the bar's other symbols, in light and dark.
        IconImage {
            anchors.verticalCenter: parent.verticalCenter
            visible: button.symbol !== ""
            sourceSize.width: Theme.barIconSize
            sourceSize.height: Theme.barIconSize
            source: button.symbol
            color: button.icon.color
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            width: 45
            horizontalAlignment: Text.AlignHCenter
            text: button.text
            font: button.font
            // As the bar's other labels, in light and dark.
            color: button.icon.color
        }
    }
}
