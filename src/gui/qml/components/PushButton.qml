import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// A Button in one of the three styles a screen uses, in sentence case, drawn flat (the
// raised look's shadow is a layer effect that software rendering leaves out, and the button
// with it). A screen reader's press action runs it as a click does.
Button {
    id: button
    enum Role {
        // A screen's one main action: filled with the accent.
        Primary,
        // Any other action beside it: a frame in the outline colour, accent text.
        Secondary,
        // Dialog buttons and quiet actions: accent text alone.
        Plain
    }
    property int role: PushButton.Plain
    // For what destroys: the danger colour instead of the accent.
    property bool destructive: false

    readonly property color tone: destructive ? (role === PushButton.Primary ? Theme.danger
                                                                             : Theme.errorColor(Material.theme))
                                              : Material.accent
    font.capitalization: Font.MixedCase
    font.weight: role === PushButton.Primary ? Font.DemiBold : Font.Medium
    Material.foreground: role === PushButton.Primary ? (destructive ? "#ffffff" : Theme.onAccent(Material.theme))
                                                     : tone
    Accessible.name: text
    Accessible.onPressAction: clicked()

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        // Centred in the button's touch height, as the style's own background is.
        y: (button.height - height) / 2
        height: Math.min(button.height, 40)
        radius: 6
        color: button.role === PushButton.Primary
               ? (button.down ? Qt.darker(button.tone, 1.15) : button.tone)
               : (button.down || button.visualFocus ? button.Material.listHighlightColor : "transparent")
        opacity: button.enabled ? 1 : 0.5
        border.width: button.visualFocus ? 2 : (button.role === PushButton.Secondary ? 1 : 0)
        border.color: button.visualFocus ? button.Material.foreground : Theme.outline(button.Material.theme)
    }
}
