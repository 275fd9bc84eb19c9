import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material

// The heading above a group of form rows, in the accent (4.5:1 and above in both themes).
Label {
    topPadding: 18
    bottomPadding: 4
    font.pixelSize: 14
    font.weight: Font.DemiBold
    color: Material.accent
    Accessible.role: Accessible.Heading
}
