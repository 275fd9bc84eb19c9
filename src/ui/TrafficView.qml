import QtQuick
import Wirelark
import QtQuick.Controls

// The traffic log (its rows come next; for now the screen's title).
Page {
    id: page
    signal closeRequested()
    title: qsTr("Traffic")
    header: ScreenHeader {
        title: page.title
        onBackRequested: page.closeRequested()
    }
}
