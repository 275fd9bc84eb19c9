import QtQuick
import Wirelark
import QtQuick.Controls

// The settings (their fields come next; for now the screen's title).
Page {
    id: page
    signal closeRequested()
    title: qsTr("Settings")
    header: ScreenHeader {
        title: page.title
        onBackRequested: page.closeRequested()
    }
}
