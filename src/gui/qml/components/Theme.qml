pragma Singleton
import QtQuick
import QtQuick.Controls.Material
import Wirelark

// The application's own colours and sizes, beside what the Material style gives.
QtObject {
    // The named colours of the "Import Samples" gradient.
    readonly property color darkGreen: "#1e7b45"
    readonly property color lightGreen: "#52c27a"
    readonly property color accent: "#1f8a70"
    // What deletes or failed: the fill of a destructive control (light and dark alike), and
    // error text on a light background. On a dark one that red is too dark to read, so error
    // text takes the lighter one there.
    readonly property color danger: "#d32f2f"
    readonly property color dangerOnDark: "#ff6e66"

    // From this window width on, the packet list and the screen it opened stand side by side.
    readonly property int twoColumnWidth: 720
    // Touch targets never fall below this.
    readonly property int touchTarget: 48
    readonly property int rowIcon: 50
    readonly property int spacing: 12
    readonly property int captionSize: 12
    readonly property int titleSize: 28
    // Payloads line up byte by byte.
    readonly property string monospace: "monospace"

    // The colour of error text on a Material theme (an item's Material.theme).
    function errorColor(theme: int): color {
        return theme === Material.Dark ? dangerOnDark : danger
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
