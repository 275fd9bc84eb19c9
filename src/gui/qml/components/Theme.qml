pragma Singleton
import QtQuick
import QtQuick.Controls.Material
import Wirelark

// The application's own colours and sizes, beside what the Material style gives. Every colour
// that text or a symbol is drawn in is chosen per theme so that text stands out from the
// window and dialog backgrounds by at least 4.5:1 and symbols and control outlines by 3:1
// (the window is #fafafa in light and #303030 in dark, dialogs #ffffff and #424242); the
// screen_contrast tests measure it from the rendered screens.
QtObject {
    // The "Import samples" capsule: white text on it stays above 5:1 from end to end.
    readonly property color darkGreen: "#1b5e20"
    readonly property color lightGreen: "#2e7d32"
    // The accent in light (5.1:1 on the window, white text on it 5.3:1) and in dark (6.3:1 on
    // the window, 4.8:1 on a dialog; dark text on it).
    readonly property color accent: "#00796b"
    readonly property color accentOnDark: "#5fc4b0"
    // The fill of a destructive control, with white text on it (5.6:1), in light and dark
    // alike; and error text, which in dark takes a lighter red to be read.
    readonly property color danger: "#c62828"
    readonly property color dangerOnDark: "#ff9e96"

    // From this window width on, the packet list and the screen it opened stand side by side.
    readonly property int twoColumnWidth: 720
    // Touch targets never fall below this.
    readonly property int touchTarget: 48
    readonly property int rowIcon: 50
    readonly property int spacing: 12
    readonly property int captionSize: 12
    // A field's label above what was typed.
    readonly property int labelSize: 12
    readonly property int titleSize: 28
    // The title of a screen in its bar.
    readonly property int barTitleSize: 20
    // The symbols and labels of every toolbar action.
    readonly property int barIconSize: 18
    readonly property int barLabelSize: 13
    // Payloads line up byte by byte.
    readonly property string monospace: "monospace"

    // The accent of a Material theme (an item's Material.theme).
    function accentColor(theme: int): color {
        return theme === Material.Dark ? accentOnDark : accent
    }
    // Text and symbols on a filled accent background.
    function onAccent(theme: int): color {
        return theme === Material.Dark ? "#00201a" : "#ffffff"
    }
    // The colour of error text on a Material theme.
    function errorColor(theme: int): color {
        return theme === Material.Dark ? dangerOnDark : danger
    }
    // Secondary text: field labels, hints, notes, empty-state text (5.5:1 and above).
    function secondaryText(theme: int): color {
        return theme === Material.Dark ? "#b0b0b0" : "#666666"
    }
    // The outline of a control (a field's underline, a button's frame), 3:1 and above.
    function outline(theme: int): color {
        return theme === Material.Dark ? "#9e9e9e" : "#767676"
    }

    // The mark around what has the keyboard's focus (a list's current row): at least 3:1
    // against the background of either theme.
    function focusMark(theme: int): color {
        return theme === Material.Dark ? "#8ab4f8" : "#1a56c4"
    }

    function symbol(name: string): string {
        return "qrc:/icons/" + name + ".svg"
    }
}
