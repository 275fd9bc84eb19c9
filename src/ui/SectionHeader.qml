import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// The heading above a group of form rows.
Label {
    topPadding: 18
    bottomPadding: 4
    font.pixelSize: 13
    font.weight: Font.DemiBold
    font.capitalization: Font.AllUppercase
    font.letterSpacing: 0.6
    color: Material.accent
}
