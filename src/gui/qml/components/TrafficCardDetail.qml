import QtQuick
import Wirelark

// An open traffic card's record in full (TrafficRecordDetail), made by the card's loader only
// while it is open, so that closed cards cost nothing for it.
TrafficRecordDetail {
    id: detail
    required property PacketRowTraffic row
    width: parent ? parent.width : implicitWidth
    // Read again whenever the card shows another row (a new record above moves its index).
    detail: row.controller.recordDetail(row.index)
    showsError: false
    controller: row.controller
    rowIndex: row.index
    sendable: row.sendable
    copied: row.copied
    resent: row.resent
    textColor: row.textColor
    errorColor: row.errorColor
    onCopyRequested: (view) => detail.row.controller.copyDetail(detail.row.index, view)
    onSendAgainRequested: detail.row.controller.sendAgain(detail.row.index)
    onSaveRequested: detail.row.controller.saveAsPacket(detail.row.index)
}
