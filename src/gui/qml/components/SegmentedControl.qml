pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// A row of mutually exclusive segments. Tab reaches it as one stop; Left and Right move
// the choice, as clicking a segment does.
FocusScope {
    id: control
    required property list<string> labels
    property int currentIndex: 0
    signal activated(int index)

    function choose(index: int) {
        if (index >= 0 && index < labels.length && index !== currentIndex)
            control.activated(index)
    }

    implicitWidth: segments.implicitWidth
    implicitHeight: Theme.touchTarget
    activeFocusOnTab: true
    Accessible.role: Accessible.Grouping
    Keys.onLeftPressed: choose(currentIndex - 1)
    Keys.onRightPressed: choose(currentIndex + 1)

    Rectangle {
        anchors.fill: segments
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        radius: 8
        color: "transparent"
        border.width: control.activeFocus ? 2 : 1
        border.color: control.activeFocus ? control.Material.accent : Theme.outline(control.Material.theme)
    }

    Row {
        id: segments
        height: parent.height
        Repeater {
            model: control.labels
            delegate: AbstractButton {
                id: segment
                required property int index
                required property string modelData
                width: Math.max(64, implicitContentWidth + 28)
                height: segments.height
                text: modelData
                checked: index === control.currentIndex
                focusPolicy: Qt.NoFocus
                // Shown to screen readers as a toggle button that is on while chosen.
                Accessible.name: text
                Accessible.checkable: true
                Accessible.checked: checked
                Accessible.onPressAction: control.choose(index)
                // The choice is the control's: a click asks, the binding shows the answer.
                onClicked: control.choose(index)
                contentItem: Label {
                    text: segment.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.weight: segment.checked ? Font.DemiBold : Font.Normal
                    color: segment.checked ? Theme.onAccent(control.Material.theme) : control.Material.foreground
                }
                background: Rectangle {
                    y: 6
                    height: parent.height - 12
                    radius: 8
                    color: segment.checked ? control.Material.accent
                                           : (segment.down ? control.Material.rippleColor : "transparent")
                }
            }
        }
    }
}
