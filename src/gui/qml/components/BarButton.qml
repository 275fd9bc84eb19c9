import QtQuick
import Wirelark
import QtQuick.Controls

// A ToolButton with a touch-sized target that a screen reader's press action runs as a
// click does. Every toolbar action has symbols and labels of one size, in sentence case.
ToolButton {
    implicitWidth: Math.max(Theme.touchTarget, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(Theme.touchTarget, implicitContentHeight + topPadding + bottomPadding)
    icon.width: Theme.barIconSize
    icon.height: Theme.barIconSize
    font.pixelSize: Theme.barLabelSize
    font.capitalization: Font.MixedCase
    // Named by its text unless it says otherwise (icon-only buttons say what they do).
    Accessible.name: text
    Accessible.onPressAction: clicked()
}
