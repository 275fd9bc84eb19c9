import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Layouts

// The bar above a screen opened from the packet list: the back control while the screen
// covers the list (narrow windows), the screen's title, then the screen's own buttons.
AppToolBar {
    id: bar
    required property string title
    // The screen's buttons, at the trailing end.
    property alias actions: actionRow.data
    property int titleSize: Theme.barTitleSize
    // The screen lies over another opened screen (an editor over the traffic log), so it has
    // a back control at every width.
    property bool overScreen: false
    // The screen covers the packet list only in a narrow window.
    readonly property bool showBack: overScreen || Window.width < Theme.twoColumnWidth
    signal backRequested()

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.showBack ? 0 : Theme.spacing
        spacing: 0
        BarButton {
            visible: bar.showBack
            icon.source: Theme.symbol("chevron.left")
            text: qsTr("Back")
            display: AbstractButton.IconOnly
            onClicked: bar.backRequested()
        }
        Label {
            Layout.fillWidth: true
            text: bar.title
            font.pixelSize: bar.titleSize
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
            // A long title (a seven-digit count beside a full bar at phone width) shrinks
            // before it is cut.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 12
            elide: Label.ElideRight
        }
        Row {
            id: actionRow
            Layout.alignment: Qt.AlignVCenter
            Layout.rightMargin: 4
        }
    }
}
