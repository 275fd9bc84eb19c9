import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl
import QtQuick.Layouts

// One set of a cloud fetch: its symbol, name, packet count and description. A tap asks
// for the import (chosen).
ItemDelegate {
    id: setRow
    required property int index
    required property string name
    required property string countText
    required property string description
    required property string confirmation
    signal chosen(int row, string question)

    width: ListView.view ? ListView.view.width : implicitWidth
    text: name
    highlighted: ListView.isCurrentItem && ListView.view.activeFocus
    Accessible.name: name
    Accessible.description: countText
    Accessible.onPressAction: clicked()
    onClicked: chosen(index, confirmation)
    Keys.onReturnPressed: clicked()

    contentItem: RowLayout {
        spacing: Theme.spacing
        IconImage {
            source: Theme.symbol("square.and.arrow.down.on.square.fill")
            color: setRow.Material.accent
            sourceSize.width: 100
            sourceSize.height: 100
            Layout.preferredWidth: Theme.rowIcon
            Layout.preferredHeight: Theme.rowIcon
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Label {
                Layout.fillWidth: true
                text: setRow.name
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: setRow.countText
                textFormat: Text.PlainText
            }
            Label {
                Layout.fillWidth: true
                visible: text.length > 0
                text: setRow.description
                textFormat: Text.PlainText
                font.pixelSize: Theme.captionSize
                wrapMode: Text.Wrap
                opacity: 0.75
            }
        }
    }
}
