import QtQuick
import Wirelark
import QtQuick.Controls

// An expanded traffic row's TLS lines: the packet's trust when it had options, the protocol
// and cipher, the peer's certificate and its SHA-256 fingerprint, and the verification.
Label {
    id: detail
    required property PacketRowTraffic row
    readonly property var lines: row.controller.tlsLinesAt(row.index)

    visible: lines.length > 0
    text: lines.join("\n")
    textFormat: Text.PlainText
    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    font.pixelSize: Theme.captionSize + 1
    color: row.textColor
    Accessible.name: text
}
