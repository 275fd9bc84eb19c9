import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Dialogs

// The file dialog of the window's exports and import: where a file goes ("Save" on its
// accept button) or, with `opens`, which file to read ("Open"). chosen() hands over the
// answer with the folder the dialog showed, which Qt's own dialog puts in front of an
// absolute path typed into its name field (ExportController::exportTo undoes that). At phone
// width its buttons go on a row of their own, so the name field keeps the dialog's width.
FileDialog {
    id: dialog
    // An item of the screen that opens the dialog, whose window holds its popup.
    required property Item host
    // The dialog picks a file to open rather than a name to save under.
    property bool opens: false

    signal chosen(url file, url folder)

    fileMode: opens ? FileDialog.OpenFile : FileDialog.SaveFile
    acceptLabel: opens ? qsTr("Open") : qsTr("Save")
    onAccepted: dialog.chosen(dialog.selectedFile, dialog.currentFolder)
    // The style draws the built-in dialog's raised background as a layer effect, which
    // software rendering leaves out, so the dialog would show without one: there its layers
    // are turned off and it is drawn flat.
    onVisibleChanged: {
        if (!dialog.visible || !dialog.host)
            return
        if (dialog.host.GraphicsInfo.api === GraphicsInfo.Software)
            dialog.flatten()
        const field = dialog.findItem(dialog.host.Overlay.overlay, "fileNameTextField")
        if (field)
            DialogLayout.fitFileDialog(field, dialog.host.Window.width < Theme.twoColumnWidth)
    }

    function flatten() {
        const popupItems = dialog.host.Overlay.overlay.children
        for (let i = 0; i < popupItems.length; ++i) {
            const parts = popupItems[i].children
            for (let j = 0; j < parts.length; ++j)
                parts[j].layer.enabled = false
        }
    }
    function findItem(item: Item, name: string): Item {
        if (item.objectName === name && item.visible)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = dialog.findItem(item.children[i], name)
            if (found)
                return found
        }
        return null
    }
}
