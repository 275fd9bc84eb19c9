import QtQuick
import Wirelark
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// An expanded traffic row's detail lines: how a datagram travelled when it was broadcast or
// multicast, then the TLS lines: the packet's trust when it had options, the protocol
// and cipher, the peer's certificate and its SHA-256 fingerprint, and the verification. A
// failed handshake's row then offers "Trust this certificate", which shows the certificate
// once more with where the pin goes (TrustCertificateDialog) before it pins it.
ColumnLayout {
    id: detail
    // An open card (PacketRowTraffic) or the desktop table's chosen row (TrafficTableRow):
    // each has the screen's controller, its index and the list's text colour.
    required property var row
    readonly property TrafficController controller: row ? row.controller : null
    readonly property int rowIndex: row ? row.index : -1
    readonly property color textColor: row ? row.textColor : Material.foreground
    // How a broadcast or multicast record travelled, before the TLS lines.
    readonly property string delivery: controller ? controller.deliveryLineAt(rowIndex) : ""
    // The session a record belongs to and what it marks there ("Session 5f0c2a9e opened").
    readonly property string session: controller ? controller.sessionLineAt(rowIndex) : ""
    readonly property var lines: (delivery.length > 0 ? [delivery] : []).concat(session.length > 0 ? [session] : []).concat(controller ? controller.tlsLinesAt(rowIndex) : [])
    readonly property var certificate: controller ? controller.certificateAt(rowIndex) : ({})
    property string outcome: ""
    // The pane's instance goes on to the next chosen row: what was done was done on this one.
    onRowChanged: outcome = ""

    width: parent ? parent.width : implicitWidth
    visible: lines.length > 0
    spacing: Theme.spacing

    Label {
        Layout.fillWidth: true
        text: detail.lines.join("\n")
        textFormat: Text.PlainText
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        font.pixelSize: Theme.captionSize + 1
        color: detail.textColor
        Accessible.name: text
    }
    PushButton {
        id: trustButton
        Layout.fillWidth: true
        visible: detail.certificate.fingerprint !== undefined
        enabled: detail.outcome.length === 0
        flat: true
        // The list keeps the keyboard, as for the row's other actions; the screen reader's
        // press action reaches the button.
        focusPolicy: Qt.NoFocus
        font.capitalization: Font.MixedCase
        icon.source: Theme.symbol("checkmark.circle")
        text: detail.outcome.length > 0 ? detail.outcome : qsTr("Trust this certificate")
        ToolTip.visible: hovered
        ToolTip.delay: 600
        ToolTip.text: qsTr("Show the certificate, then pin it on %1 (Ctrl+T)").arg(detail.certificate.target || "")
        onClicked: trustDialog.open()
    }
    Connections {
        target: detail.controller
        function onTrustRequested(index: int) {
            if (index === detail.rowIndex && detail.outcome.length === 0)
                trustDialog.open()
        }
    }
    TrustCertificateDialog {
        id: trustDialog
        parent: Overlay.overlay
        certificate: detail.certificate
        onAccepted: detail.outcome = detail.controller.trustCertificate(detail.rowIndex)
    }
}
