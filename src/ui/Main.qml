import QtQuick
import QtQuick.Controls

// The application window; the screens are pushed onto its stack.
ApplicationWindow {
    id: window
    title: "Wirelark"
    width: 480
    height: 800
    visible: true

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: Page {
            Label {
                anchors.centerIn: parent
                text: "Wirelark"
                font.pixelSize: 24
            }
        }
    }
}
