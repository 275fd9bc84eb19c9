import QtQuick
import Wirelark
import QtQuick.Controls

// The sets of a cloud fetch, one row per set in the service's order (two sets of one name
// are two rows).
// A row takes Return and Space itself (as a tap); the list moves as every list does.
KeyboardListView {
    id: list
    required property CloudSetModel sets
    // A set was tapped; `question` is its confirmation text.
    signal chosen(int row, string question)

    clip: true
    model: sets
    boundsBehavior: Flickable.StopAtBounds
    Accessible.role: Accessible.List
    Accessible.name: sets.title
    ScrollBar.vertical: ScrollBar {}

    delegate: PacketSetRow {
        // Qt 6.4 cannot make ListView delegates of a "pragma ComponentBehavior: Bound" file
        // ("outside its creation context"), so the delegate reaches its list unbound.
        onChosen: (row, question) => list.chosen(row, question) // qmllint disable unqualified
    }
}
