import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The root screen: every stored packet by name. A row's icon or name sends it, the rest of
// the row opens the editor; the toolbar leads to the traffic log, the settings and a new
// packet, and its overflow menu to the import and the export of a packet file and to the
// responder rules. A deletion
// offers Undo; the pane's one snackbar says the newest of what happened.
Page {
    id: page
    title: controller.title

    // The screens this one leads to; the window decides where they open.
    signal editorRequested(var packet)
    signal trafficRequested()
    signal settingsRequested()
    signal respondersRequested()
    signal planRequested()
    // The repeat screen on the packet of `row` (its Repeat… control, or Ctrl+Shift+R on the
    // current row; Ctrl+R is the traffic log's send again).
    signal repeatRequested(int row)

    readonly property alias controller: controller
    // Beside an opened screen (wide windows) the title stands in the bar, at the height and
    // size of the other pane's title; alone, it stands large beneath the bar.
    readonly property bool titleInBar: Window.width >= Theme.twoColumnWidth

    function focusList() {
        list.forceActiveFocus()
    }
    function openImportDialog() {
        importDialog.currentFolder = exporter.suggestedFolder
        importDialog.open()
    }
    // The pane's one snackbar: what it shows ("export", "undo", "import" or ""). A new
    // message takes the place of the one before, which goes (a running export's stays
    // underneath and comes back once the newer one is gone).
    property string snack: ""
    readonly property string shownSnack: {
        const kinds = [page.snack, "export", "import", "undo"]
        for (let i = 0; i < kinds.length; ++i) {
            if (page.snackText(kinds[i]).length > 0)
                return kinds[i]
        }
        return ""
    }
    function snackText(kind: string): string {
        if (kind === "export")
            return exporter.message
        if (kind === "undo")
            return controller.undoText
        if (kind === "import")
            return controller.importMessage
        return ""
    }
    function dismissSnack(kind: string) {
        if (kind === "export" && !exporter.busy)
            exporter.dismissMessage()
        else if (kind === "undo")
            controller.dismissUndo()
        else if (kind === "import")
            controller.dismissImportMessage()
    }
    function showSnack(kind: string) {
        for (const other of ["export", "undo", "import"]) {
            if (other !== kind)
                page.dismissSnack(other)
        }
        page.snack = kind
    }
    function openExportDialog() {
        if (controller.count === 0 || exporter.busy)
            return
        exporter.refreshSuggestion()
        exportDialog.currentFolder = exporter.suggestedFolder
        exportDialog.selectedFile = exporter.suggestedFile
        exportDialog.open()
    }

    PacketListController {
        id: controller
        viewContext: AppServices.viewContext
        network: AppServices.network
        onEditorRequested: (packet) => page.editorRequested(packet)
        // Leaving edit mode with nothing left to edit.
        onCountChanged: if (count === 0) editMode = false
        onUndoChanged: if (undoText.length > 0) page.showSnack("undo")
        onImportMessageChanged: if (importMessage.length > 0) page.showSnack("import")
        onImportChanged: if (importPending) importQuestion.open()
    }

    ExportController {
        id: exporter
        viewContext: AppServices.viewContext
        kind: ExportController.Packets
        // Its start and its outcome are news; its progress is not.
        onBusyChanged: page.showSnack("export")
    }

    header: AppToolBar {
        RowLayout {
            anchors.fill: parent
            spacing: 0
            Label {
                visible: page.titleInBar
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacing
                text: page.title
                font.pixelSize: Theme.barTitleSize
                font.weight: Font.DemiBold
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 12
                elide: Label.ElideRight
                Accessible.role: Accessible.Heading
            }
            BarButton {
                text: controller.editMode ? qsTr("Done") : qsTr("Edit")
                enabled: controller.count > 0
                // A click leaves the keyboard where it was: a later Space never flips it unseen.
                focusPolicy: Qt.TabFocus
                font.capitalization: Font.MixedCase
                onClicked: controller.editMode = !controller.editMode
            }
            Item {
                visible: !page.titleInBar
                Layout.fillWidth: true
            }
            DestinationButton {
                symbol: "table"
                text: qsTr("Traffic")
                onClicked: page.trafficRequested()
            }
            DestinationButton {
                symbol: "gear"
                text: qsTr("Settings")
                onClicked: page.settingsRequested()
            }
            DestinationButton {
                symbol: "plus.circle"
                text: qsTr("New")
                onClicked: controller.newPacket()
            }
            // Actions used now and then, so the bar keeps room at phone width.
            BarButton {
                id: moreButton
                display: AbstractButton.IconOnly
                icon.source: Theme.symbol("ellipsis.circle")
                text: qsTr("More actions")
                ToolTip.visible: hovered && !moreMenu.visible && !exportDialog.visible && !importDialog.visible
                ToolTip.text: text
                onClicked: {
                    // From the keyboard, the first entry is chosen at once, so Return takes it
                    // (asked first: the open menu takes the focus).
                    const fromKeyboard = visualFocus
                    moreMenu.open()
                    if (fromKeyboard)
                        moreMenu.currentIndex = 0
                }

                Menu {
                    id: moreMenu
                    // What the chosen entry opens, once the menu has gone: a dialog opened while
                    // the menu still closes leaves the menu stuck on screen, over the shortcuts.
                    property var chosen: null
                    onClosed: {
                        const open = chosen
                        chosen = null
                        if (open)
                            open()
                    }
                    x: moreButton.width - width
                    y: moreButton.height
                    // Flat: the style's raised background is a layer effect that software
                    // rendering leaves out.
                    background: Rectangle {
                        implicitWidth: 200
                        color: moreMenu.Material.dialogColor
                        border.color: moreMenu.Material.dividerColor
                        radius: 4
                    }
                    MenuItem {
                        text: qsTr("Export…")
                        enabled: controller.count > 0 && !exporter.busy
                        Accessible.name: qsTr("Export packets to a file")
                        Accessible.role: Accessible.MenuItem
                        Accessible.onPressAction: clicked()
                        onTriggered: moreMenu.chosen = page.openExportDialog
                    }
                    MenuItem {
                        text: qsTr("Import…")
                        Accessible.name: qsTr("Import packets from a file")
                        Accessible.role: Accessible.MenuItem
                        Accessible.onPressAction: clicked()
                        onTriggered: moreMenu.chosen = page.openImportDialog
                    }
                    // In the menu, so the bar keeps its room beside an opened screen.
                    MenuItem {
                        text: qsTr("Responders")
                        Accessible.name: qsTr("Responders: rules that answer what the servers receive")
                        Accessible.role: Accessible.MenuItem
                        Accessible.onPressAction: clicked()
                        onTriggered: moreMenu.chosen = page.respondersRequested
                    }
                    MenuItem {
                        text: qsTr("Test plan…")
                        Accessible.name: qsTr("Run a test plan")
                        Accessible.role: Accessible.MenuItem
                        Accessible.onPressAction: clicked()
                        onTriggered: moreMenu.chosen = page.planRequested
                    }
                }
            }
        }
    }

    ColumnLayout {
        id: heading
        width: parent.width
        spacing: 8
        Label {
            visible: !page.titleInBar
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spacing + 4
            Layout.topMargin: 12
            Layout.bottomMargin: 4
            text: page.title
            font.pixelSize: Theme.titleSize
            font.weight: Font.Bold
        }
        ImportSamplesButton {
            visible: controller.count === 0
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 8
            onClicked: controller.importSamples()
        }
        Label {
            visible: controller.count === 0
            Layout.fillWidth: true
            Layout.margins: 20
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.secondaryText(page.Material.theme)
            text: qsTr("Store a few ready-made packets to try, or make your own with New.")
        }
    }

    SaveDialog {
        id: exportDialog
        host: page
        title: qsTr("Export packets")
        nameFilters: [qsTr("JSON (*.json)"), qsTr("All files (*)")]
        defaultSuffix: "json"
        onChosen: (file, folder) => exporter.exportTo(file, folder)
    }

    SaveDialog {
        id: importDialog
        host: page
        opens: true
        title: qsTr("Import packets")
        nameFilters: [qsTr("JSON (*.json)"), qsTr("All files (*)")]
        onChosen: (file) => controller.prepareImport(file)
    }

    // What an import from a file replaces, asked first, as for a set.
    ConfirmDialog {
        id: importQuestion
        title: controller.importQuestion
        body: controller.importNote
        acceptText: qsTr("Import")
        onAccepted: controller.confirmImport()
        onRejected: controller.cancelImport()
    }

    Shortcut {
        sequences: ["Ctrl+E"]
        onActivated: page.openExportDialog()
    }
    Shortcut {
        sequences: ["Ctrl+O"]
        onActivated: page.openImportDialog()
    }

    KeyboardListView {
        id: list
        anchors.top: heading.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        model: controller.model
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // The last rows can scroll out from under the snackbar.
        bottomMargin: exportBanner.visible ? exportBanner.height + 2 * Theme.spacing : 0
        Accessible.role: Accessible.List
        Accessible.name: page.title
        ScrollBar.vertical: ScrollBar {}

        // Rows leave and make room animated.
        remove: Transition {
            NumberAnimation { property: "opacity"; to: 0; duration: 180; easing.type: Easing.InOutQuad }
        }
        displaced: Transition {
            NumberAnimation { property: "y"; duration: 180; easing.type: Easing.InOutQuad }
        }

        // A jump far down the list takes rows made before rather than a screenful of new ones.
        reuseItems: true
        delegate: PacketRow {
            // Qt 6.4 cannot make ListView delegates of a "pragma ComponentBehavior: Bound" file
            // ("outside its creation context"), so the delegate reaches the page unbound.
            controller: page.controller // qmllint disable unqualified
            keyboardNavigated: list.keyboardNavigated // qmllint disable unqualified
            onRepeatRequested: page.repeatRequested(index) // qmllint disable unqualified
            onSessionRequested: (index, control, fromKeyboard) => page.openSessionMenu(index, control, fromKeyboard) // qmllint disable unqualified
        }

        // Return opens the current packet, Space sends it (as its row does), Delete removes
        // it in edit mode.
        pageRowHeight: 62
        deletesRows: true
        onActivated: (index) => controller.openPacket(index)
        onSpacePressed: (index) => controller.sendAndSpin(index)
        onDeleteRequested: (index) => {
            if (controller.editMode && index >= 0)
                controller.deleteItems([index])
        }
    }

    Shortcut {
        sequences: ["Ctrl+Shift+R"]
        enabled: list.currentIndex >= 0 && !page.controller.editMode
        onActivated: page.repeatRequested(list.currentIndex)
    }
    // "Send in session" of a row: a new session for its packet, or a send through one open.
    SessionsController {
        id: sessions
        network: AppServices.network
        viewContext: AppServices.viewContext
    }
    property int sessionRow: -1
    function openSessionMenu(index: int, control: Item, fromKeyboard: bool) {
        page.sessionRow = index
        const at = control.mapToItem(page, 0, control.height)
        sessionMenu.x = Math.max(0, Math.min(at.x + control.width - 260, page.width - 260))
        sessionMenu.y = at.y
        sessionMenu.openFromKeyboard(fromKeyboard)
    }
    SessionMenu {
        id: sessionMenu
        sessions: sessions
        packetSource: function() {
            const packet = controller.packetAt(page.sessionRow)
            return packet === null ? undefined : packet
        }
    }
    // Ctrl+Shift+S: the session menu of the current row (a UDP packet's is told it needs
    // TCP or SSL).
    Shortcut {
        sequence: "Ctrl+Shift+S"
        enabled: list.currentItem !== null
        onActivated: page.openSessionMenu(list.currentIndex, list.currentItem, true)
    }
    StatusBanner {
        parent: page
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.spacing
        z: 3
        text: sessions.message
        failed: sessions.messageFailed
        timeout: 4000
        onDismissed: sessions.dismissMessage()
    }

    StatusBanner {
        id: exportBanner
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.spacing
        busy: page.shownSnack === "export" && exporter.busy
        text: page.snackText(page.shownSnack)
        failed: page.shownSnack === "export" ? exporter.failed : page.shownSnack === "import" && controller.importFailed
        actionText: page.shownSnack === "undo" ? qsTr("Undo") : ""
        // An Undo stands for 5 seconds.
        timeout: page.shownSnack === "undo" ? 5000 : 10000
        onDismissed: page.dismissSnack(page.shownSnack)
        onCanceled: exporter.cancel()
        onActionTriggered: controller.undoDelete()
    }
}
