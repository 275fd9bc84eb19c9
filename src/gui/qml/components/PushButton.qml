import QtQuick
import Wirelark
import QtQuick.Controls

// A Button that a screen reader's press action runs as a click does.
Button {
    Accessible.name: text
    Accessible.onPressAction: clicked()
}
