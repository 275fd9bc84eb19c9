import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Layouts

// A screen that is one form: the screen's bar, then its rows (fields, section headers, error
// lines, buttons) one under another in a column of at most 640 wide, centred, that scrolls
// when the window is short. Ctrl+S asks the screen to save.
Page {
    id: page
    // The form's rows, top to bottom, as in a ColumnLayout. What is not an item (the screen's
    // controller, a dialog) may stand among them: the layout passes over it.
    default property alias rows: form.data
    // The screen lies over another opened screen (an editor over the traffic log).
    property alias overScreen: screenHeader.overScreen
    // The form holds changes that leaving would lose: leave() asks first.
    property bool unsavedChanges: false
    property string discardQuestion: qsTr("Discard your changes?")
    signal closeRequested()
    signal saveRequested()

    // Leaving the screen (Back, Escape, another screen in its place): `proceed` runs at once,
    // or once the user chose to discard the unsaved changes.
    function leave(proceed: var) {
        if (!page.unsavedChanges) {
            proceed()
            return
        }
        discardDialog.proceed = proceed
        discardDialog.open()
    }

    header: ScreenHeader {
        id: screenHeader
        title: page.title
        onBackRequested: page.leave(() => page.closeRequested())
    }

    ConfirmDialog {
        id: discardDialog
        property var proceed: null
        title: page.discardQuestion
        body: qsTr("What you changed has not been saved.")
        acceptText: qsTr("Discard")
        rejectText: qsTr("Keep editing")
        destructive: true
        onAccepted: {
            const go = proceed
            proceed = null
            if (go)
                go()
        }
        onRejected: proceed = null
    }

    Shortcut {
        sequences: ["Ctrl+S"]
        onActivated: page.saveRequested()
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            id: form
            width: Math.min(scroller.availableWidth - 2 * Theme.spacing, 640)
            x: (scroller.availableWidth - width) / 2
            spacing: 6

            Item { Layout.preferredHeight: 4 }
        }
    }
}
