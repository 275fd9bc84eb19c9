import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// A ToolButton with a touch-sized target that a screen reader's press action runs as a
// click does. Every toolbar action has symbols and labels of one size, in sentence case.
ToolButton {
    id: barButton
    implicitWidth: Math.max(Theme.touchTarget, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(Theme.touchTarget, implicitContentHeight + topPadding + bottomPadding)
    icon.width: Theme.barIconSize
    icon.height: Theme.barIconSize
    font.pixelSize: Theme.barLabelSize
    font.capitalization: Font.MixedCase
    // Named by its text unless it says otherwise (icon-only buttons say what they do).
    Accessible.name: text
    Accessible.onPressAction: clicked()

    // The keyboard's mark, the same ring as the rows': the style's own grey tint is too faint to
    // find on a toolbar.
    Rectangle {
        anchors.fill: parent
        anchors.margins: 3
        z: 10
        visible: barButton.visualFocus
        color: "transparent"
        radius: 4
        border.width: 2
        border.color: Theme.focusMark(barButton.Material.theme)
    }
}
