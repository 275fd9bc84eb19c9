import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material

// A server's switch: the "wifi" symbol while the server is on, "wifi.slash" while it is
// off, then the switch. Drawn flat, so it looks the same wherever it is rendered.
Switch {
    id: toggle
    padding: 8
    spacing: 10
    readonly property int trackWidth: 44
    readonly property int trackHeight: 24
    implicitWidth: leftPadding + 24 + spacing + trackWidth + rightPadding
    implicitHeight: Math.max(Theme.touchTarget, trackHeight + topPadding + bottomPadding)
    // A screen reader's press or toggle flips the switch as a click does: toggled() follows,
    // so whoever listens to the user's flips (the settings) hears this one too.
    Accessible.onPressAction: toggle.flip()
    Accessible.onToggleAction: toggle.flip()

    function flip() {
        if (!toggle.enabled)
            return
        toggle.toggle()
        toggle.toggled()
    }

    contentItem: Item {
        IconImage {
            anchors.verticalCenter: parent.verticalCenter
            sourceSize.width: 24
            sourceSize.height: 24
            source: Theme.symbol(toggle.checked ? "wifi" : "wifi.slash")
            // The window's text colour: it reads in dark as in light (the palette's own text
            // colour stays black in dark). Off, the slashed symbol says it; no fading.
            color: toggle.Material.foreground
        }
    }

    indicator: Rectangle {
        x: toggle.width - width - toggle.rightPadding
        y: (toggle.height - height) / 2
        width: toggle.trackWidth
        height: toggle.trackHeight
        radius: height / 2
        color: toggle.checked ? toggle.Material.accent
                              : Theme.outline(toggle.Material.theme)
        border.width: toggle.visualFocus ? 2 : 0
        border.color: toggle.Material.foreground
        Rectangle {
            x: toggle.checked ? parent.width - width - 3 : 3
            y: 3
            width: parent.height - 6
            height: width
            radius: width / 2
            color: toggle.checked ? Theme.onAccent(toggle.Material.theme) : "white"
            Behavior on x {
                NumberAnimation { duration: 120; easing.type: Easing.OutCubic }
            }
        }
    }
}
