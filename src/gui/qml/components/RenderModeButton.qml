import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.impl

// The traffic screen's render-mode button: the symbol and the name of the mode in force,
// the name in a frame of its own width so the bar does not shift as the modes step.
BarButton {
    id: button
    property string symbol
    // At phone width the name stands beneath the symbol, as the bar's other actions do there.
    property bool narrow: false
    leftPadding: 6
    rightPadding: 6
    // Named by the mode it shows; what a press does is the description.
    Accessible.description: qsTr("Render mode; press for the next one")

    // The grid centred in the room the button gives (no ids under a deferred contentItem).
    contentItem: Item {
        implicitWidth: children[0].implicitWidth
        implicitHeight: children[0].implicitHeight
        Grid {
            anchors.centerIn: parent
            columns: button.narrow ? 1 : 2
            spacing: 2
            horizontalItemAlignment: Grid.AlignHCenter
            verticalItemAlignment: Grid.AlignVCenter
            // Tinted like the bar's other symbols, in light and dark.
            IconImage {
                visible: button.symbol !== ""
                sourceSize.width: Theme.barIconSize
                sourceSize.height: Theme.barIconSize
                source: button.symbol
                color: button.icon.color
            }
            Label {
                width: 45
                horizontalAlignment: Text.AlignHCenter
                text: button.text
                font: button.font
                // As the bar's other labels, in light and dark.
                color: button.icon.color
            }
        }
    }
}
