#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

class PacketEntity;
struct Packet;

// How the command line prints stored records: plain text the way a traffic row shows a
// record, or one JSON object per line with the stored attributes as they are (absent stays
// null, so a script can tell an empty text from a missing one).

/// "From " + fromip + ":" + fromport for a received record (toip is "you", any case),
/// otherwise "To " + toip + ":" + port.
QString directionLine(const Packet &packet);
/// The time in the local time zone as "MM-dd HH:mm:ss.SSSS" (milliseconds, padded with 0).
QString timeLine(const QDateTime &timestamp);
/// The payload shown in a render mode ("ascii", "hex", "raw"); nothing for any other mode.
std::optional<QString> payloadText(const Packet &packet, const QString &renderMode);
/// True for the three render modes.
bool isRenderMode(const QString &mode);

/// One traffic record as plain text: direction line, time line, the error text when there
/// is one, the payload in `renderMode`; every line ends with a line feed.
QString formatTrafficPlain(const PacketEntity &record, const QString &renderMode);
/// One stored packet as one tab-separated line: name, method, destination, ASCII payload.
QString formatPacketPlain(const PacketEntity &record);
/// One record as a compact JSON object followed by a line feed.
QByteArray formatRecordJson(const PacketEntity &record);
