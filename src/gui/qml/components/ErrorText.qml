import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// What went wrong, in a line of a form: in the danger colour for the theme in use, verbatim,
// and only while there is something to say.
Label {
    // The line says something that is not an error (a note on the field above): it is drawn
    // in the hint colour instead.
    property bool note: false

    Layout.fillWidth: true
    visible: text.length > 0
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    color: note ? Theme.secondaryText(Material.theme) : Theme.errorColor(Material.theme)
}
