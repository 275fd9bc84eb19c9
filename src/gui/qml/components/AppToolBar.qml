import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// The bar above every screen: the window's own colour with a hairline below, drawn flat
// so it looks the same wherever it is rendered (the raised style needs a layer effect that
// software rendering leaves out).
ToolBar {
    id: bar
    Material.foreground: undefined
    background: Rectangle {
        implicitHeight: Theme.touchTarget
        color: bar.Material.background
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: bar.Material.dividerColor
        }
    }
}
