#pragma once

#include "packet/rendermode.h"

#include <QByteArray>
#include <QString>

#include <optional>

class PacketEntity;
class TrafficRow;

// How the command line prints stored records: plain text the way a traffic row shows a
// record, or one JSON object per line with the stored attributes as they are (absent stays
// null, so a script can tell an empty text from a missing one).

/// One traffic record as plain text: direction line, time line, the reply line of a reply,
/// "id " and the record's id (for send --again and packets --save-record) when it has one,
/// the error text when there is one, the delivery line, the session line (SessionMark::line()), the TLS lines (recordTlsLines), the payload in `mode` (none without a mode); every line
/// ends with a line feed.
QString formatTrafficPlain(const PacketEntity &record, std::optional<RenderMode> mode);
/// One stored packet as one tab-separated line: name, method, destination, ASCII payload.
QString formatPacketPlain(const PacketEntity &record);
/// A traffic record's direction as log --direction names it: "sent", "received" or "failed"
/// (a send that did not go out); nothing for a stored packet.
const char *recordDirectionName(const PacketEntity &record);
/// One record as a compact JSON object (with "direction", recordDirectionName(), beside the
/// stored attributes) followed by a line feed.
QByteArray formatRecordJson(const PacketEntity &record);
/// formatRecordJson()'s line appended to `out`.
void appendRecordJson(QByteArray &out, const PacketEntity &record);

// The same forms of a row read in place (the walk of the whole log), byte for byte.

/// appendRecordJson() of the row's record.
void appendRecordJson(QByteArray &out, const TrafficRow &row);
/// formatTrafficPlain() of the row's record, in UTF-8, appended to `out`.
void appendTrafficPlain(QByteArray &out, const TrafficRow &row, std::optional<RenderMode> mode);
