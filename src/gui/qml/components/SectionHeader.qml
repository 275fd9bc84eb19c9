import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// The heading above a group of form rows.
Label {
    topPadding: 18
    bottomPadding: 4
    font.pixelSize: 14
    font.weight: Font.DemiBold
    color: Material.accent
}
