import QtQuick
import Wirelark
import QtQuick.Controls

// A toolbar link to another screen: its symbol, then its title (beneath
// the symbol where the bar is narrow and the caller asks for it).
BarButton {
    id: link
    required property string symbol
    display: AbstractButton.TextBesideIcon
    icon.source: Theme.symbol(symbol)
    spacing: 2
    leftPadding: 6
    rightPadding: 6
}
