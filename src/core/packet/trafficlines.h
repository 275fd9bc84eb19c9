#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

struct Packet;

// The lines a traffic record is shown by, on its row and in the command line's log.

/// "From " + fromip + ":" + fromport for a received record (toip is "you", any case),
/// otherwise "To " + toip + ":" + port.
QString directionLine(const QString &toip, const QString &fromip, qint64 fromport, qint64 port);
QString directionLine(const Packet &packet);
/// The time in the local time zone as "MM-dd HH:mm:ss.SSSS" (milliseconds, padded with 0).
QString timeLine(const QDateTime &timestamp);
/// "Reply after 12.3 ms" for a reply's round trip (one decimal, the C locale's point);
/// empty when the record answers nothing.
QString replyLine(std::optional<double> rttMs);

/// True for the three render modes, "ascii", "hex" and "raw" (lowercase, exact).
bool isRenderMode(const QString &mode);
/// The render mode that follows `mode` (ascii, hex, raw, ascii ...); any other text stays.
QString nextRenderMode(const QString &mode);
/// The payload shown and copied in a render mode: the ASCII text, the HEX text, or the bytes
/// read as UTF-8; nothing for any other mode.
std::optional<QString> payloadText(const QString &asciistring, const QString &hexstring, const QString &renderMode);
std::optional<QString> payloadText(const Packet &packet, const QString &renderMode);
