import QtQuick
import Wirelark
import QtQuick.Controls

// The traffic screen's "Export…": asks where to save the traffic log as a pcapng capture and
// has it written on a thread of its own; the screen's banner shows the controller's progress
// and outcome.
DestinationButton {
    id: button
    // At phone width the name stands beneath the symbol.
    property bool narrow: false
    readonly property alias controller: controller
    // The screen whose rows are exported, its search in force included.
    property TrafficController traffic: null
    // An item of the screen, for the save dialog (SaveDialog.host).
    required property Item host
    readonly property alias dialog: dialog

    symbol: "square.and.arrow.up"
    text: qsTr("Export…")
    enabled: !controller.busy
    display: narrow ? AbstractButton.TextUnderIcon : AbstractButton.TextBesideIcon
    // Pressed once, the tip stays away until the pointer leaves: it never lingers over the dialog.
    property bool used: false
    hoverEnabled: true
    onPressed: used = true
    onHoveredChanged: if (!hovered) used = false
    ToolTip.visible: hovered && !used && !dialog.visible
    ToolTip.delay: 600
    ToolTip.text: qsTr("Save the traffic log as a pcapng capture")
    Accessible.description: ToolTip.text
    onClicked: {
        controller.refreshSuggestion()
        dialog.currentFolder = controller.suggestedFolder
        dialog.selectedFile = controller.suggestedFile
        dialog.open()
    }

    ExportController {
        id: controller
        viewContext: AppServices.viewContext
        kind: ExportController.Traffic
        traffic: button.traffic
    }

    SaveDialog {
        id: dialog
        host: button.host
        title: qsTr("Export the traffic log")
        defaultSuffix: "pcapng"
        nameFilters: [qsTr("pcapng captures (*.pcapng)"), qsTr("All files (*)")]
        onChosen: (file, folder) => controller.exportTo(file, folder)
    }
}
