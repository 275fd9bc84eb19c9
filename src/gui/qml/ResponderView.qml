pragma ComponentBehavior: Bound
import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The responder rules our servers answer by, in the order they are tried, each with its
// switch, its place (the arrows, or Ctrl+Up and Ctrl+Down) and how often it fired. A row's
// click, Return or a screen reader's press opens it in the draft below; Space turns it on or
// off; Delete asks before deleting it. The draft saves with Save or Ctrl+S.
FormPage {
    id: page
    title: qsTr("Responders")
    unsavedChanges: controller.draftModified
    discardQuestion: qsTr("Discard the rule's changes?")
    onSaveRequested: page.save()

    readonly property alias controller: controller

    function save() {
        if (!controller.editing)
            return
        saveButton.forceActiveFocus()
        if (!controller.saveRule())
            page.focusFaultyField()
    }
    function focusFaultyField() {
        const field = controller.draftErrorField
        if (field === "name")
            nameField.forceActiveFocus()
        else if (field === "match")
            matchField.forceActiveFocus()
        else if (field === "reply")
            replyField.forceActiveFocus()
        else if (field === "delay")
            delayField.forceActiveFocus()
    }
    // Scrolls the form so the item with the keyboard shows: the draft opens below the rules,
    // out of sight in a short window, and Tab walks through it.
    function reveal(target: Item) {
        let view = null
        let up = target.parent
        while (up && up !== page) {
            if (!view && (up as Flickable))
                view = up as Flickable
            up = up.parent
        }
        if (!view || up !== page)
            return
        const top = target.mapToItem(view.contentItem, 0, 0).y
        if (top < view.contentY)
            view.contentY = Math.max(0, top - 8)
        else if (top + target.height > view.contentY + view.height)
            view.contentY = Math.min(top + target.height + 8 - view.height, view.contentHeight - view.height)
    }
    readonly property Item focusedItem: Window.activeFocusItem
    onFocusedItemChanged: if (page.focusedItem) page.reveal(page.focusedItem)

    function focusRule(index: int) {
        const row = ruleRows.itemAt(index)
        if (row)
            row.forceActiveFocus()
    }
    function askDelete(index: int) {
        if (index < 0 || index >= controller.count)
            return
        deleteDialog.index = index
        deleteDialog.open()
    }

    StackView.onActivated: {
        if (controller.count > 0)
            page.focusRule(0)
        else
            addButton.forceActiveFocus()
    }

    ResponderController {
        id: controller
        network: AppServices.network
        settings: AppServices.settings
        viewContext: AppServices.viewContext
        // Once the rows and the draft's fields are placed and shown.
        onRuleFocusRequested: (index) => {
            focusLater.rule = index
            focusLater.restart()
        }
        onEditingChanged: if (editing) {
            focusLater.rule = -1
            focusLater.restart()
        }
    }
    Timer {
        id: focusLater
        // The rule to focus; -1 for the draft's first field.
        property int rule: -1
        interval: 0
        onTriggered: {
            if (rule >= 0)
                page.focusRule(rule)
            else if (controller.editing)
                nameField.forceActiveFocus()
        }
    }

    ConfirmDialog {
        id: deleteDialog
        property int index: -1
        title: qsTr("Delete this rule?")
        body: index >= 0 && index < controller.count ? ruleRows.itemAt(index)?.name ?? "" : ""
        acceptText: qsTr("Delete")
        destructive: true
        onAccepted: controller.removeRule(index)
        onClosed: if (controller.count === 0) addButton.forceActiveFocus()
    }

    // A rule's switch, drawn flat as the servers' switches are (the style's handle is a layer
    // effect that software rendering leaves out).
    component RuleSwitch: Switch {
        id: ruleSwitch
        padding: 8
        implicitWidth: leftPadding + 44 + rightPadding
        implicitHeight: Theme.touchTarget
        focusPolicy: Qt.NoFocus
        indicator: Rectangle {
            x: ruleSwitch.leftPadding
            y: (ruleSwitch.height - height) / 2
            width: 44
            height: 24
            radius: height / 2
            color: ruleSwitch.checked ? ruleSwitch.Material.accent : Theme.outline(ruleSwitch.Material.theme)
            Rectangle {
                x: ruleSwitch.checked ? parent.width - width - 3 : 3
                y: 3
                width: parent.height - 6
                height: width
                radius: width / 2
                color: ruleSwitch.checked ? Theme.onAccent(ruleSwitch.Material.theme) : "white"
            }
        }
        contentItem: Item {}
    }

    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.secondaryText(page.Material.theme)
        text: qsTr("When the UDP or TCP server receives a payload, the first rule that is on and matches answers it.")
    }

    SectionHeader {
        text: qsTr("Rules")
    }
    Label {
        visible: controller.count === 0
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: qsTr("No rules yet: the servers only record.")
    }

    Repeater {
        id: ruleRows
        model: controller.rules
        delegate: ItemDelegate {
            id: row
            required property int index
            required property string name
            required property bool ruleEnabled
            required property string summary
            required property string firedText
            required property string accessibleText
            Layout.fillWidth: true
            padding: 4
            leftPadding: 0
            // The rule in the draft below: a bar in the accent at its leading edge (a tinted row
            // would take the secondary lines under their contrast).
            readonly property bool inDraft: controller.editing && controller.editIndex === row.index
            activeFocusOnTab: true
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.ListItem
            Accessible.name: qsTr("Rule %1 of %2, %3").arg(row.index + 1).arg(controller.count).arg(row.accessibleText)
            Accessible.onPressAction: controller.editRule(row.index)
            onClicked: controller.editRule(row.index)

            Keys.onPressed: (event) => {
                const moveKey = (event.modifiers & (Qt.ControlModifier | Qt.AltModifier)) !== 0
                if (moveKey && event.key === Qt.Key_Up) {
                    controller.moveRule(row.index, -1)
                } else if (moveKey && event.key === Qt.Key_Down) {
                    controller.moveRule(row.index, 1)
                } else if (event.key === Qt.Key_Up) {
                    page.focusRule(row.index - 1)
                } else if (event.key === Qt.Key_Down) {
                    page.focusRule(row.index + 1)
                } else if (event.key === Qt.Key_Space) {
                    controller.setRuleEnabled(row.index, !row.ruleEnabled)
                } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                    controller.editRule(row.index)
                } else if (event.key === Qt.Key_Delete) {
                    page.askDelete(row.index)
                } else {
                    return
                }
                event.accepted = true
            }

            Rectangle {
                visible: row.inDraft
                width: 4
                height: parent.height - 8
                y: 4
                radius: 2
                color: row.Material.accent
            }
            // The keyboard's mark.
            Rectangle {
                anchors.fill: parent
                anchors.margins: 1
                z: 10
                visible: row.visualFocus || (row.activeFocus && InputModality.keyboard)
                color: "transparent"
                radius: 4
                border.width: 2
                border.color: Theme.focusMark(row.Material.theme)
            }

            contentItem: RowLayout {
                spacing: 4
                RuleSwitch {
                    checked: row.ruleEnabled
                    Accessible.name: qsTr("%1 on").arg(row.name)
                    Accessible.onPressAction: controller.setRuleEnabled(row.index, !row.ruleEnabled)
                    Accessible.onToggleAction: controller.setRuleEnabled(row.index, !row.ruleEnabled)
                    onToggled: controller.setRuleEnabled(row.index, checked)
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Label {
                        Layout.fillWidth: true
                        text: row.name
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        Accessible.ignored: true
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.summary
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText(row.Material.theme)
                        Accessible.ignored: true
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.ruleEnabled ? row.firedText : qsTr("Off · %1").arg(row.firedText)
                        font.pixelSize: Theme.captionSize
                        color: Theme.secondaryText(row.Material.theme)
                        Accessible.ignored: true
                    }
                }
                BarButton {
                    display: AbstractButton.IconOnly
                    icon.source: Theme.symbol("chevron.up")
                    text: qsTr("Move %1 up").arg(row.name)
                    enabled: row.index > 0
                    focusPolicy: Qt.NoFocus
                    onClicked: controller.moveRule(row.index, -1)
                }
                BarButton {
                    display: AbstractButton.IconOnly
                    icon.source: Theme.symbol("chevron.down")
                    text: qsTr("Move %1 down").arg(row.name)
                    enabled: row.index < controller.count - 1
                    focusPolicy: Qt.NoFocus
                    onClicked: controller.moveRule(row.index, 1)
                }
            }
        }
    }

    PushButton {
        id: addButton
        text: qsTr("Add rule")
        role: PushButton.Secondary
        enabled: !controller.editing
        onClicked: controller.addRule()
    }
    ErrorText {
        note: true
        text: controller.announcement
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // The draft.
    SectionHeader {
        visible: controller.editing
        text: controller.editIndex < 0 ? qsTr("New rule") : qsTr("Edit rule")
    }
    FormField {
        id: nameField
        visible: controller.editing
        Layout.fillWidth: true
        label: qsTr("Name")
        text: controller.draftName
        onTextEdited: controller.draftName = text
    }
    ErrorText {
        text: controller.editing && controller.draftErrorField === "name" ? controller.draftError : ""
    }
    Label {
        visible: controller.editing
        text: qsTr("Server")
        font.pixelSize: Theme.labelSize
        color: Theme.secondaryText(page.Material.theme)
    }
    SegmentedControl {
        visible: controller.editing
        labels: [qsTr("UDP"), qsTr("TCP"), qsTr("Both")]
        currentIndex: controller.draftServer
        Accessible.name: qsTr("Server")
        onActivated: (index) => controller.draftServer = index
    }
    Label {
        visible: controller.editing
        text: qsTr("When the payload")
        font.pixelSize: Theme.labelSize
        color: Theme.secondaryText(page.Material.theme)
    }
    SegmentedControl {
        visible: controller.editing
        labels: [qsTr("Has text"), qsTr("Has HEX"), qsTr("Pattern")]
        currentIndex: controller.draftMatch
        Accessible.name: qsTr("Match by")
        onActivated: (index) => controller.draftMatch = index
    }
    FormField {
        id: matchField
        visible: controller.editing
        Layout.fillWidth: true
        font.family: "monospace"
        label: controller.draftMatch === 0 ? qsTr("Contains the text")
             : controller.draftMatch === 1 ? qsTr("Contains the HEX bytes")
             : qsTr("Matches the regular expression")
        placeholderText: controller.draftMatch === 0 ? qsTr("e.g. PING\\r\\n")
                       : controller.draftMatch === 1 ? qsTr("e.g. de ad be ef")
                       : qsTr("e.g. ^GET /\\S+")
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhPreferLatin
        text: controller.draftMatchValue
        onTextEdited: controller.draftMatchValue = text
    }
    ErrorText {
        text: controller.editing && controller.draftErrorField === "match" ? controller.draftError : ""
    }
    ErrorText {
        visible: controller.editing && controller.draftMatch === 2
        note: true
        font.pixelSize: Theme.captionSize
        text: qsTr("The pattern runs on the payload's ASCII text as the log shows it (a line end is \\r\\n).")
    }
    Label {
        visible: controller.editing
        text: qsTr("Answer with")
        font.pixelSize: Theme.labelSize
        color: Theme.secondaryText(page.Material.theme)
    }
    SegmentedControl {
        visible: controller.editing
        labels: [qsTr("ASCII"), qsTr("HEX"), qsTr("Packet")]
        currentIndex: controller.draftReply
        Accessible.name: qsTr("Answer with")
        onActivated: (index) => controller.draftReply = index
    }
    FormField {
        id: replyField
        visible: controller.editing
        Layout.fillWidth: true
        font.family: controller.draftReply === 2 ? nameField.font.family : "monospace"
        label: controller.draftReply === 0 ? qsTr("Answer (ASCII)")
             : controller.draftReply === 1 ? qsTr("Answer (HEX)")
             : qsTr("Stored packet's name")
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhPreferLatin
        text: controller.draftReplyValue
        onTextEdited: controller.draftReplyValue = text
    }
    ErrorText {
        text: controller.editing && controller.draftErrorField === "reply" ? controller.draftError : ""
    }
    FormField {
        id: delayField
        visible: controller.editing
        Layout.fillWidth: true
        label: qsTr("Delay (ms)")
        inputMethodHints: Qt.ImhDigitsOnly
        text: controller.draftDelay
        onTextEdited: controller.draftDelay = text
    }
    ErrorText {
        text: controller.editing && controller.draftErrorField === "delay" ? controller.draftError : ""
    }
    RowLayout {
        visible: controller.editing
        spacing: 8
        PushButton {
            id: saveButton
            text: qsTr("Save")
            role: PushButton.Primary
            onClicked: page.save()
        }
        PushButton {
            text: qsTr("Cancel")
            role: PushButton.Secondary
            onClicked: {
                const index = controller.editIndex
                controller.cancelEdit()
                if (index >= 0)
                    page.focusRule(index)
                else
                    addButton.forceActiveFocus()
            }
        }
        PushButton {
            visible: controller.editIndex >= 0
            text: qsTr("Delete")
            destructive: true
            onClicked: page.askDelete(controller.editIndex)
        }
    }
    Item { Layout.preferredHeight: 16 }
}
