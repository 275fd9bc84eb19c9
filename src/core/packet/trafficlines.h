#pragma once

#include "packet/rendermode.h"

#include <QDateTime>
#include <QString>

#include <optional>

struct Packet;

// The lines a traffic record is shown by, on its row and in the command line's log.

/// "From " + fromip + ":" + fromport for a received record (toip is "you", any case),
/// otherwise "To " + toip + ":" + port.
QString directionLine(const QString &toip, const QString &fromip, qint64 fromport, qint64 port);
QString directionLine(const Packet &packet);
/// The time in the local time zone as "yyyy-MM-dd HH:mm:ss.zzz" (milliseconds, padded with 0).
QString timeLine(const QDateTime &timestamp);
/// timeLine() of the time `utcMs` milliseconds after the epoch, appended to `out` in UTF-8.
void appendTimeLine(QByteArray &out, qint64 utcMs);
/// The time `utcMs` milliseconds after the epoch in UTC as QDateTime::toString() writes it
/// in Qt::ISODateWithMs ("2024-03-12T14:05:09.007Z"), appended to `out` in UTF-8.
void appendUtcIsoTime(QByteArray &out, qint64 utcMs);
/// "Reply after 12.3 ms" for a reply's round trip (one decimal, the C locale's point);
/// empty when the record answers nothing.
QString replyLine(std::optional<double> rttMs);

/// The payload shown and copied in a render mode: the ASCII text, the HEX text, or the bytes
/// read as UTF-8.
QString payloadText(const QString &asciistring, const QString &hexstring, RenderMode mode);
QString payloadText(const Packet &packet, RenderMode mode);
