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
    property list<int> widths: [172, 84, 150, 72, 68, 76, 160]
    readonly property int minimumWidth: 40
    // Numbers line up on the right.
    readonly property list<bool> rightAligned: [false, false, false, false, true, true, false]
    // "hexDump", "ascii" or "raw".
    property string detailView: "hexDump"

    function setWidth(column: int, width: int) {
        let copy = []
        for (let i = 0; i < widths.length; ++i)
            copy.push(i === column ? Math.max(minimumWidth, Math.round(width)) : widths[i])
        widths = copy
    }
    // The sum of every column but the payload's.
    function fixedWidth(): int {
        let sum = 0
        for (let i = 0; i < widths.length - 1; ++i)
            sum += widths[i]
        return sum
    }
}
