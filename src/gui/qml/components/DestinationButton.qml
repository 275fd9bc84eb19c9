import QtQuick
import Wirelark
import QtQuick.Controls

// A toolbar link to another screen: its symbol, then its title in the caption size.
BarButton {
    id: link
    required property string symbol
    display: AbstractButton.TextBesideIcon
    icon.source: Theme.symbol(symbol)
    icon.width: 18
    icon.height: 18
    spacing: 1
    font.pixelSize: Theme.captionSize
    font.capitalization: Font.MixedCase
    leftPadding: 6
    rightPadding: 6
}
