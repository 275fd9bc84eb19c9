pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The traffic log's search: a text field and the direction and method filters. On a wide
// screen they share one line; at phone width the filters go on a line of their own. Ctrl+F
// comes to the field; Escape there empties the text, then the filters, then goes back.
Rectangle {
    id: bar
    required property TrafficController controller
    readonly property bool wide: width >= 640
    readonly property bool filtered: controller.directions.length > 0 || controller.methods.length > 0
    // Moves the keyboard on to the list below.
    signal leaveRequested()

    function focusField() {
        field.forceActiveFocus()
        field.selectAll()
    }

    implicitHeight: layout.implicitHeight + 12
    color: Material.background

    Shortcut {
        sequence: "Ctrl+F"
        enabled: bar.visible
        onActivated: bar.focusField()
    }

    GridLayout {
        id: layout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 4
        columns: bar.wide ? 2 : 1
        columnSpacing: 16
        rowSpacing: 0

        // A form field without a label: the placeholder says what the search looks through, and
        // the field takes the form's colours (placeholder and underline readable in both themes).
        FormField {
            id: field
            objectName: "trafficSearchField"
            Layout.fillWidth: true
            placeholderText: qsTr("Search payload, HEX, address or port")
            text: bar.controller.searchText
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            rightPadding: clearButton.visible ? clearButton.width + 4 : padding
            Accessible.name: qsTr("Search traffic")
            Accessible.description: qsTr("Ctrl+F to search, Escape to clear")
            onTextEdited: bar.controller.searchText = text
            Keys.onReturnPressed: bar.controller.applySearch()
            Keys.onEnterPressed: bar.controller.applySearch()
            Keys.onDownPressed: bar.leaveRequested()
            // Escape is also the window's "back": the field takes it first while there is a
            // search to empty, and leaves it to the window once there is none.
            Keys.onShortcutOverride: (event) => {
                event.accepted = event.key === Qt.Key_Escape && (text !== "" || bar.filtered)
            }
            Keys.onEscapePressed: {
                if (text !== "") {
                    bar.controller.clearSearchText()
                } else {
                    bar.controller.directions = []
                    bar.controller.methods = []
                }
            }

            AbstractButton {
                id: clearButton
                objectName: "trafficSearchClear"
                visible: field.text !== ""
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 36
                height: 36
                focusPolicy: Qt.NoFocus
                text: qsTr("Clear search")
                Accessible.name: text
                Accessible.onPressAction: bar.controller.clearSearchText()
                onClicked: bar.controller.clearSearchText()
                contentItem: Item {
                    Repeater {
                        model: [45, -45]
                        delegate: Rectangle {
                            required property int modelData
                            anchors.centerIn: parent
                            width: 14
                            height: 2
                            radius: 1
                            rotation: modelData
                            color: Theme.secondaryText(bar.Material.theme)
                        }
                    }
                }
                background: Rectangle {
                    radius: width / 2
                    color: clearButton.down ? bar.Material.rippleColor : "transparent"
                }
            }
        }

        Row {
            id: filters
            Layout.alignment: Qt.AlignVCenter
            spacing: 4
            Accessible.role: Accessible.Grouping
            Accessible.name: qsTr("Filters")

            Repeater {
                model: [
                    { name: "sent", label: qsTr("Sent") },
                    { name: "received", label: qsTr("Received") },
                    { name: "failed", label: qsTr("Failed") }
                ]
                delegate: FilterToggle {
                    required property var modelData
                    text: modelData.label
                    checked: bar.controller.directions.indexOf(modelData.name) >= 0
                    onToggled: bar.controller.toggleDirection(modelData.name)
                }
            }
            Item {
                width: 8
                height: 1
            }
            Repeater {
                model: [
                    { name: "tcp", label: "TCP" },
                    { name: "udp", label: "UDP" },
                    { name: "ssl", label: "SSL" }
                ]
                delegate: FilterToggle {
                    required property var modelData
                    text: modelData.label
                    checked: bar.controller.methods.indexOf(modelData.name) >= 0
                    onToggled: bar.controller.toggleMethod(modelData.name)
                }
            }
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: bar.Material.dividerColor
    }

    // A compact toggle, a checkable button to screen readers: on while its direction or
    // method is chosen. The state is the controller's: a click asks, the binding shows it.
    component FilterToggle: AbstractButton {
        id: toggle
        signal toggled()
        height: Theme.touchTarget
        width: Math.max(40, implicitContentWidth + 14)
        font.pixelSize: 12
        Accessible.name: text
        Accessible.checkable: true
        Accessible.checked: checked
        Accessible.onPressAction: toggle.toggled()
        Accessible.onToggleAction: toggle.toggled()
        onClicked: toggle.toggled()
        contentItem: Label {
            text: toggle.text
            font: toggle.font
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: toggle.checked ? Theme.onAccent(toggle.Material.theme) : toggle.Material.foreground
        }
        background: Rectangle {
            y: 8
            height: parent.height - 16
            radius: height / 2
            color: toggle.checked ? toggle.Material.accent
                                  : (toggle.down ? toggle.Material.rippleColor : "transparent")
            border.width: toggle.visualFocus ? 2 : 1
            border.color: toggle.visualFocus || toggle.checked ? toggle.Material.accent : Theme.outline(toggle.Material.theme)
        }
    }
}
