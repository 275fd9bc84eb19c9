import QtQuick
import Wirelark
import QtQuick.Controls

// A text field of a form, named for screen readers by the placeholder the user sees.
TextField {
    selectByMouse: true
    Accessible.name: placeholderText
}
