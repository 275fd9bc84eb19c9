pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A test plan: its file (typed, or chosen with Browse), Run and Stop, and each step's result
// as it comes, passed or failed with the reason. A failed step's Show records opens the
// traffic log on its destination, where its send and reply are.
Page {
    id: page
    signal closeRequested()
    signal trafficRequested(string search)
    title: qsTr("Test plan")

    readonly property alias controller: controller

    function openTyped() {
        if (controller.open(pathField.text))
            runButton.forceActiveFocus()
    }

    StackView.onActivated: pathField.forceActiveFocus()

    PlanController {
        id: controller
        viewContext: AppServices.viewContext
        settings: AppServices.settings
    }

    header: ScreenHeader {
        title: page.title
        onBackRequested: page.closeRequested()
        actions: [
            BarButton {
                id: runButton
                text: controller.running ? qsTr("Stop") : qsTr("Run")
                icon.source: Theme.symbol(controller.running ? "xmark.octagon.fill" : "checkmark.circle")
                enabled: controller.running || controller.canRun
                onClicked: controller.running ? controller.stop() : controller.run()
            }
        ]
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.spacing
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            FormField {
                id: pathField
                Layout.fillWidth: true
                label: qsTr("Plan file")
                placeholderText: qsTr("/path/to/plan.json")
                text: controller.planPath
                enabled: !controller.running
                onAccepted: page.openTyped()
            }
            PushButton {
                text: qsTr("Open")
                role: PushButton.Secondary
                enabled: !controller.running && pathField.text.length > 0
                onClicked: page.openTyped()
            }
            PushButton {
                text: qsTr("Browse…")
                enabled: !controller.running
                Accessible.name: qsTr("Choose a plan file")
                onClicked: openDialog.open()
            }
        }

        Label {
            Layout.fillWidth: true
            visible: text.length > 0
            text: controller.planTitle
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }
        ErrorText {
            text: controller.error
        }
        Label {
            Layout.fillWidth: true
            visible: text.length > 0
            text: controller.summary
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        TextMetrics {
            id: passedMetrics
            font.weight: Font.DemiBold
            text: qsTr("Passed")
        }
        TextMetrics {
            id: failedMetrics
            font.weight: Font.DemiBold
            text: qsTr("Failed")
        }

        ListView {
            id: results
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: controller.results
            activeFocusOnTab: true
            keyNavigationEnabled: true
            Accessible.role: Accessible.List
            Accessible.name: qsTr("Step results")
            delegate: ItemDelegate {
                id: row
                required property var modelData
                required property int index
                width: ListView.view.width
                highlighted: ListView.isCurrentItem && results.activeFocus
                Accessible.role: Accessible.ListItem
                Accessible.name: row.modelData.spoken
                onClicked: results.currentIndex = row.index
                contentItem: RowLayout {
                    spacing: 12
                    Label {
                        Layout.alignment: Qt.AlignTop
                        // One width for both verdicts, so the steps' names line up.
                        Layout.preferredWidth: Math.max(passedMetrics.advanceWidth, failedMetrics.advanceWidth)
                        text: row.modelData.passed ? qsTr("Passed") : qsTr("Failed")
                        font.weight: Font.DemiBold
                        color: row.modelData.passed ? row.Material.accent : Theme.errorColor(row.Material.theme)
                        Accessible.ignored: true
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: row.modelData.number + "  " + row.modelData.name
                            elide: Text.ElideRight
                            Accessible.ignored: true
                        }
                        Label {
                            Layout.fillWidth: true
                            text: row.modelData.reason
                            wrapMode: Text.Wrap
                            color: Theme.secondaryText(row.Material.theme)
                            Accessible.ignored: true
                        }
                    }
                    PushButton {
                        visible: !row.modelData.passed && row.modelData.hasRecords
                        text: qsTr("Show records")
                        Accessible.name: qsTr("Show the records of step %1").arg(row.modelData.number)
                        onClicked: page.trafficRequested(controller.trafficSearch(row.index))
                    }
                }
            }
        }
    }

    SaveDialog {
        id: openDialog
        host: page
        opens: true
        title: qsTr("Open a test plan")
        nameFilters: [qsTr("JSON (*.json)"), qsTr("All files (*)")]
        onChosen: (file) => {
            if (controller.open(file.toString()))
                runButton.forceActiveFocus()
        }
    }
}
