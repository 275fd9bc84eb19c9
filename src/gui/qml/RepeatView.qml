pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Repeats one packet: N times every X ms, or R a second for T seconds, each send waiting for
// its reply. While it runs the figures, the round-trip chart and the histogram follow it
// (refreshed a few times a second), and Stop ends it.
Page {
    id: page
    signal closeRequested()
    // The list's model and row of the packet to repeat.
    property var packetModel: null
    property int packetRow: -1
    readonly property alias controller: controller

    Component.onCompleted: {
        if (page.packetModel)
            controller.setPacketAt(page.packetModel, page.packetRow)
    }
    StackView.onActivated: (controller.byRate ? rateField : countField).field.forceActiveFocus()
    StackView.onRemoved: controller.stop()

    RepeatController {
        id: controller
        viewContext: AppServices.viewContext
        network: AppServices.network
    }

    header: ScreenHeader {
        title: qsTr("Repeat")
        onBackRequested: page.closeRequested()
    }

    // A labelled number field that writes the controller as it is typed.
    component NumberField: ColumnLayout {
        id: numberField
        required property string label
        required property string value
        property alias field: input
        signal edited(string text)
        spacing: 2
        Layout.fillWidth: true
        Label {
            text: numberField.label
            font.pixelSize: Theme.labelSize
            color: Theme.secondaryText(page.Material.theme)
        }
        TextField {
            id: input
            Layout.fillWidth: true
            text: numberField.value
            inputMethodHints: Qt.ImhFormattedNumbersOnly
            enabled: !controller.running
            Accessible.name: numberField.label
            onTextEdited: numberField.edited(text)
            Keys.onReturnPressed: controller.start()
            Keys.onEnterPressed: controller.start()
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 2 * Theme.spacing
        clip: true
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: column
            x: Theme.spacing
            y: Theme.spacing
            width: parent.width - 2 * Theme.spacing
            spacing: Theme.spacing

            Label {
                Layout.fillWidth: true
                text: controller.packetName
                font.pixelSize: 20
                font.bold: true
                elide: Text.ElideRight
            }
            Label {
                Layout.fillWidth: true
                text: controller.destination
                color: Theme.secondaryText(page.Material.theme)
            }

            SegmentedControl {
                id: modeControl
                labels: [qsTr("Count"), qsTr("Rate")]
                currentIndex: controller.byRate ? 1 : 0
                enabled: !controller.running
                onActivated: (index) => controller.byRate = index === 1
            }

            GridLayout {
                Layout.fillWidth: true
                columns: page.width >= 560 ? 3 : 2
                columnSpacing: Theme.spacing
                NumberField {
                    id: countField
                    visible: !controller.byRate
                    label: qsTr("Sends")
                    value: String(controller.count)
                    onEdited: (text) => controller.count = parseInt(text) || 0
                }
                NumberField {
                    visible: !controller.byRate
                    label: qsTr("Every (ms)")
                    value: String(controller.intervalMs)
                    onEdited: (text) => controller.intervalMs = Number(text)
                }
                NumberField {
                    id: rateField
                    visible: controller.byRate
                    label: qsTr("Per second")
                    value: String(controller.rate)
                    onEdited: (text) => controller.rate = Number(text)
                }
                NumberField {
                    visible: controller.byRate
                    label: qsTr("For (s)")
                    value: String(controller.durationSeconds)
                    onEdited: (text) => controller.durationSeconds = Number(text)
                }
                NumberField {
                    label: qsTr("Wait for reply (ms)")
                    value: String(controller.waitMs)
                    onEdited: (text) => controller.waitMs = parseInt(text) || 0
                }
            }

            ErrorText {
                Layout.fillWidth: true
                visible: text.length > 0 && !controller.running
                text: controller.problem
            }

            RowLayout {
                spacing: Theme.spacing
                PushButton {
                    id: startButton
                    role: PushButton.Primary
                    text: controller.running ? qsTr("Stop") : controller.hasRun ? qsTr("Run again") : qsTr("Start")
                    enabled: controller.running || controller.problem.length === 0
                    Accessible.name: text
                    onClicked: controller.running ? controller.stop() : controller.start()
                }
                BusyIndicator {
                    running: controller.running
                    visible: running
                    implicitWidth: 32
                    implicitHeight: 32
                }
            }

            Label {
                id: status
                Layout.fillWidth: true
                visible: controller.hasRun
                text: controller.statusText
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            ProgressBar {
                Layout.fillWidth: true
                visible: controller.hasRun
                from: 0
                to: Math.max(1, controller.planned)
                value: controller.issued
            }

            GridLayout {
                Layout.fillWidth: true
                visible: controller.hasRun
                columns: page.width >= 560 ? 4 : 2
                columnSpacing: Theme.spacing * 2
                rowSpacing: 4
                Repeater {
                    model: [
                        [qsTr("Sent"), String(controller.sent)],
                        [qsTr("Answered"), String(controller.answered)],
                        [qsTr("Lost"), String(controller.lost) + "  (" + controller.lossText + ")"],
                        [qsTr("Not sent"), String(controller.failed)],
                        [qsTr("Minimum"), controller.minText],
                        [qsTr("Median"), controller.medianText],
                        [qsTr("95th percentile"), controller.p95Text],
                        [qsTr("Maximum"), controller.maxText]
                    ]
                    delegate: ColumnLayout {
                        id: figure
                        required property var modelData
                        spacing: 0
                        Accessible.role: Accessible.StaticText
                        Accessible.name: figure.modelData[0] + ": " + figure.modelData[1]
                        Label {
                            text: figure.modelData[0]
                            font.pixelSize: Theme.captionSize
                            color: Theme.secondaryText(page.Material.theme)
                            Accessible.ignored: true
                        }
                        Label {
                            text: figure.modelData[1]
                            font.pixelSize: 16
                            font.bold: true
                            Accessible.ignored: true
                        }
                    }
                }
            }

            SectionHeader {
                visible: controller.hasRun
                text: qsTr("Round trip over the run")
            }
            RttChart {
                visible: controller.hasRun
                Layout.fillWidth: true
                Layout.preferredHeight: 160
                points: controller.chartPoints
                lossMarks: controller.lossMarks
                maxMs: controller.chartMaxMs
            }
            SectionHeader {
                visible: controller.hasRun
                text: qsTr("Round trips by time")
            }
            RttHistogram {
                visible: controller.hasRun
                Layout.fillWidth: true
                Layout.preferredHeight: 120
                bins: controller.histogram
                peak: controller.histogramPeak
                maxMs: controller.chartMaxMs
            }
        }
    }
}
