import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs

// The save dialog of both exports: where a file goes, "Save" on its accept button. chosen()
// hands over the answer with the folder the dialog showed, which Qt's own dialog puts in front
// of an absolute path typed into its name field (ExportController::exportTo undoes that).
FileDialog {
    id: dialog
    // An item of the screen that opens the dialog, whose window holds its popup.
    required property Item host

    signal chosen(url file, url folder)

    fileMode: FileDialog.SaveFile
    acceptLabel: qsTr("Save")
    onAccepted: dialog.chosen(dialog.selectedFile, dialog.currentFolder)
    // The style draws the built-in dialog's raised background as a layer effect, which
    // software rendering leaves out, so the dialog would show without one: there its layers
    // are turned off and it is drawn flat.
    onVisibleChanged: {
        if (dialog.visible && dialog.host && dialog.host.GraphicsInfo.api === GraphicsInfo.Software)
            dialog.flatten()
    }

    function flatten() {
        const popupItems = dialog.host.Overlay.overlay.children
        for (let i = 0; i < popupItems.length; ++i) {
            const parts = popupItems[i].children
            for (let j = 0; j < parts.length; ++j)
                parts[j].layer.enabled = false
        }
    }
}
