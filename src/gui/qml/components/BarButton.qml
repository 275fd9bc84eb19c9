import QtQuick
import Wirelark
import QtQuick.Controls

// A ToolButton with a touch-sized target that a screen reader's press action runs as a
// click does. An icon-only button names itself through Accessible.name.
ToolButton {
    implicitWidth: Math.max(Theme.touchTarget, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(Theme.touchTarget, implicitContentHeight + topPadding + bottomPadding)
    // Named by its text unless it says otherwise (icon-only buttons say what they do).
    Accessible.name: text
    Accessible.onPressAction: clicked()
}
