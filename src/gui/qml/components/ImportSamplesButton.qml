import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts

// The one row of an empty packet list: a capsule with a green gradient that stores the
// starter set.
AbstractButton {
    id: button
    text: qsTr("Import samples")
    padding: 16
    implicitHeight: Math.max(Theme.touchTarget, implicitContentHeight + topPadding + bottomPadding)
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: clicked()

    contentItem: RowLayout {
        spacing: 10
        Item { Layout.fillWidth: true }
        IconImage {
            source: Theme.symbol("square.and.arrow.down.fill")
            color: "white"
            sourceSize.width: 26
            sourceSize.height: 26
            Layout.preferredWidth: 26
            Layout.preferredHeight: 26
        }
        Label {
            text: button.text
            color: "white"
            font.pixelSize: 20
            font.weight: Font.DemiBold
        }
        Item { Layout.fillWidth: true }
    }

    background: Rectangle {
        radius: Math.min(40, height / 2)
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Theme.darkGreen }
            GradientStop { position: 1; color: Theme.lightGreen }
        }
        border.width: button.visualFocus ? 3 : 0
        border.color: Qt.darker(Theme.darkGreen, 1.6)
        opacity: button.down ? 0.85 : 1
    }
}
