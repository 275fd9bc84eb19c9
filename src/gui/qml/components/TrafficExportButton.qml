import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts

// The traffic screen's "Export…": asks where to save the traffic log as a pcapng capture,
// writes it on a thread of its own, shows that it is busy, then says what it did. The
// outcome stays at the bottom of the window until it is closed (a success for ten seconds).
DestinationButton {
    id: button
    // At phone width the bar shows the symbol alone; the name stays for screen readers.
    property bool narrow: false
    readonly property alias controller: controller
    // The screen whose rows are exported, its search in force included.
    property TrafficController traffic: null
    readonly property alias dialog: dialog
    readonly property alias status: status

    symbol: "square.and.arrow.up"
    text: qsTr("Export…")
    enabled: !controller.busy
    display: narrow ? AbstractButton.IconOnly : AbstractButton.TextBesideIcon
    ToolTip.visible: hovered
    ToolTip.text: qsTr("Save the traffic log as a pcapng capture")
    Accessible.description: ToolTip.text
    onClicked: {
        controller.refreshSuggestion()
        dialog.selectedFile = controller.suggestedFile
        dialog.open()
    }

    TrafficExportController {
        id: controller
        viewContext: AppServices.viewContext
        traffic: button.traffic
        onMessageChanged: {
            if (message !== "")
                status.open()
            else
                status.close()
        }
        onFinished: {
            if (!failed)
                hideTimer.restart()
        }
    }

    FileDialog {
        id: dialog
        title: qsTr("Export the traffic log")
        fileMode: FileDialog.SaveFile
        defaultSuffix: "pcapng"
        nameFilters: [qsTr("pcapng captures (*.pcapng)"), qsTr("All files (*)")]
        currentFolder: controller.suggestedFolder
        onAccepted: controller.exportTo(selectedFile)
    }

    Timer {
        id: hideTimer
        interval: 10000
        onTriggered: controller.dismissMessage()
    }

    Popup {
        id: status
        objectName: "exportStatus"
        parent: Overlay.overlay
        width: Math.min(parent ? parent.width - 2 * Theme.spacing : 360, 560)
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height - Theme.spacing : 0
        padding: Theme.spacing
        modal: false
        focus: true
        closePolicy: Popup.CloseOnEscape
        onClosed: {
            hideTimer.stop()
            controller.dismissMessage()
        }

        // Flat: the software renderer draws no Material elevation.
        background: Rectangle {
            radius: 4
            color: status.Material.dialogColor
            border.width: 1
            border.color: status.Material.dividerColor
        }

        contentItem: RowLayout {
            spacing: Theme.spacing
            BusyIndicator {
                visible: controller.busy
                running: controller.busy
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                Accessible.name: qsTr("Exporting")
            }
            Label {
                objectName: "exportMessage"
                Layout.fillWidth: true
                text: controller.message
                wrapMode: Text.Wrap
                color: controller.failed
                    ? (status.Material.theme === Material.Dark ? Theme.dangerOnDark : Theme.danger)
                    : status.Material.foreground
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            Button {
                flat: true
                text: controller.busy ? qsTr("Cancel") : qsTr("Close")
                focus: true
                Accessible.name: text
                Accessible.onPressAction: clicked()
                onClicked: {
                    if (controller.busy)
                        controller.cancel()
                    else
                        status.close()
                }
            }
        }
    }
}
