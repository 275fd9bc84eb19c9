pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The sessions that stay open, over the traffic log: one line each with its method and peer,
// its state (opened when, bytes in and out, idle for how long) and Close. Shown only while a
// session is open. Tab reaches each Close; a screen reader hears each session in one line.
Rectangle {
    id: pane
    required property SessionsController sessions

    visible: sessions.count > 0
    implicitHeight: visible ? column.implicitHeight + Theme.spacing : 0
    color: Qt.rgba(Material.accent.r, Material.accent.g, Material.accent.b, 0.08)
    Accessible.role: Accessible.Grouping
    Accessible.name: qsTr("Open sessions")

    ColumnLayout {
        id: column
        x: Theme.spacing
        y: Theme.spacing / 2
        width: parent.width - 2 * Theme.spacing
        spacing: 2

        Label {
            text: pane.sessions.count === 1 ? qsTr("1 open session") : qsTr("%1 open sessions").arg(pane.sessions.count)
            font.pixelSize: Theme.labelSize
            font.bold: true
            color: pane.Material.foreground
            Accessible.ignored: true
        }

        Repeater {
            model: pane.sessions.sessions
            delegate: RowLayout {
                id: sessionRow
                required property var modelData
                Layout.fillWidth: true
                spacing: Theme.spacing

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Accessible.role: Accessible.StaticText
                    Accessible.name: sessionRow.modelData.summary
                    Label {
                        Layout.fillWidth: true
                        text: sessionRow.modelData.method + " · " + sessionRow.modelData.peer
                        font.bold: true
                        elide: Text.ElideRight
                        color: pane.Material.foreground
                        Accessible.ignored: true
                    }
                    Label {
                        Layout.fillWidth: true
                        text: [sessionRow.modelData.state,
                               sessionRow.modelData.opened !== "" ? qsTr("since %1").arg(sessionRow.modelData.opened) : "",
                               qsTr("%1 in").arg(sessionRow.modelData.bytesIn),
                               qsTr("%1 out").arg(sessionRow.modelData.bytesOut),
                               qsTr("idle %1").arg(sessionRow.modelData.idle)].filter(part => part !== "").join(" · ")
                        font.pixelSize: Theme.captionSize
                        wrapMode: Text.Wrap
                        color: Theme.secondaryText(pane.Material.theme)
                        Accessible.ignored: true
                    }
                }
                PushButton {
                    text: qsTr("Close")
                    role: PushButton.Secondary
                    Accessible.name: sessionRow.modelData.closeName
                    ToolTip.visible: hovered
                    ToolTip.text: sessionRow.modelData.closeName
                    onClicked: pane.sessions.closeSession(sessionRow.modelData.id)
                }
            }
        }
    }
}
