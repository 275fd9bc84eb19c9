pragma Singleton
import QtQuick

// The desktop traffic table's columns: their names and widths, and the detail's chosen view.
// One object for the whole window, so that widths dragged on one visit of the log are there
// on the next, for as long as the program runs.
QtObject {
    // Names as the header shows them, and what each column holds (the role a row reads).
    readonly property list<string> titles: [qsTr("Time"), qsTr("Direction"), qsTr("Peer"), qsTr("Method"),
        qsTr("Length"), qsTr("RTT"), qsTr("Payload")]
    // Widths in pixels; the last column (the payload) takes what the others leave, and at
    // least its own width.
    property list<int> widths: [186, 84, 150, 72, 68, 76, 160]
    readonly property int minimumWidth: 40
    // Numbers line up on the right.
    readonly property list<bool> rightAligned: [false, false, false, false, true, true, false]
    // "hexDump", "ascii" or "raw".
    property string detailView: "hexDump"

    // Where each column starts, and the width of them all with the payload's at its own:
    // worked out once per change, not by every row.
    readonly property list<int> lefts: {
        let left = [0]
        for (let i = 0; i < widths.length - 1; ++i)
            left.push(left[i] + widths[i])
        return left
    }
    readonly property int totalWidth: lefts[widths.length - 1] + widths[widths.length - 1]

    function setWidth(column: int, width: int) {
        let copy = []
        for (let i = 0; i < widths.length; ++i)
            copy.push(i === column ? Math.max(minimumWidth, Math.round(width)) : widths[i])
        widths = copy
    }
}
