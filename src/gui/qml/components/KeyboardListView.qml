import QtQuick
import QtQuick.Controls.Material
import Wirelark

// A list the keyboard moves through alike on every screen: Up and Down by a row, Home and End
// to the first and the last, Page Up and Page Down by about a screenful. Return or Enter is
// the current row's main action (activated), Space its quick one (spacePressed); Delete asks
// to delete it where the list deletes rows. A row that takes one of these keys itself keeps
// it. The screen's own keys come as otherKeyPressed. Tab reaches the list (its current row);
// a row that a screen reader focuses becomes the current one; the row with the keyboard's
// focus has a clear mark around it.
ListView {
    id: list
    // Rows show the current one only once the keyboard moves through them.
    property bool keyboardNavigated: false
    // About a row's height: Page Up and Page Down move by as many rows as fit.
    property real pageRowHeight: 120
    // Delete is this list's key (deleteRequested); elsewhere it goes on as any other.
    property bool deletesRows: false

    signal activated(int index)
    signal spacePressed(int index)
    signal deleteRequested(int index)
    // A key that the list itself does not use, with the current row at currentIndex: the
    // screen accepts the event if it takes the key.
    signal otherKeyPressed(var event)

    focus: true
    activeFocusOnTab: true
    keyNavigationEnabled: true

    // The keyboard's focus arriving while the keyboard is in use (Tab, Escape back to the
    // list) shows where it is at once; after a click or a tap it shows once a key moves it.
    onActiveFocusChanged: if (activeFocus && InputModality.keyboard) list.keyboardNavigated = true
    // A row given the focus directly (a screen reader's SetFocus) is the current one.
    readonly property Item focusedItem: Window.activeFocusItem
    onFocusedItemChanged: {
        const row = list.focusedItem
        if (!row || row.parent !== list.contentItem || row === list.currentItem)
            return
        const index = list.indexAt(row.x + 1, row.y + 1)
        if (index >= 0) {
            list.currentIndex = index
            list.keyboardNavigated = true
        }
    }

    // The focus mark: a ring around the current row while the list has the keyboard, over
    // the row's own highlight.
    Rectangle {
        readonly property Item row: list.currentItem
        parent: list.contentItem
        visible: row !== null && list.activeFocus && list.keyboardNavigated
        x: row ? row.x + 1 : 0
        y: row ? row.y + 1 : 0
        z: 10
        width: row ? row.width - 2 : 0
        height: row ? row.height - 2 : 0
        color: "transparent"
        border.width: 2
        border.color: Theme.focusMark(list.Material.theme)
        radius: 2
    }

    // Keys that act on the current row: they do not move it, so the rows' highlight stays as
    // it was.
    Keys.onReturnPressed: list.activated(list.currentIndex)
    Keys.onEnterPressed: list.activated(list.currentIndex)
    Keys.onSpacePressed: list.spacePressed(list.currentIndex)
    Keys.onDeletePressed: (event) => {
        if (list.deletesRows)
            list.deleteRequested(list.currentIndex)
        else
            event.accepted = false // then it goes on as any other key (onPressed)
    }
    // Every other key; Up and Down go on to the list itself.
    Keys.onPressed: (event) => {
        list.keyboardNavigated = true
        event.accepted = true
        if (event.key === Qt.Key_Home) {
            list.currentIndex = 0
        } else if (event.key === Qt.Key_End) {
            list.currentIndex = list.count - 1
        } else if (event.key === Qt.Key_PageDown || event.key === Qt.Key_PageUp) {
            const step = Math.max(1, Math.floor(list.height / list.pageRowHeight))
            list.currentIndex = Math.max(0, Math.min(list.count - 1,
                list.currentIndex + (event.key === Qt.Key_PageDown ? step : -step)))
        } else {
            event.accepted = false
            list.otherKeyPressed(event)
        }
    }
}
