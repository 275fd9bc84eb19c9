#include "packet/trafficlines.h"

#include "packet/packet.h"
#include "packet/payload.h"

#include <QTimeZone>

#include <limits>

QString directionLine(const QString &toip, const QString &fromip, qint64 fromport, qint64 port)
{
    if (isReceivedAddress(toip))
        return QStringLiteral("From ") + fromip + u':' + QString::number(fromport);
    return QStringLiteral("To ") + toip + u':' + QString::number(port);
}

QString directionLine(const Packet &packet)
{
    return directionLine(packet.toip, packet.fromip, packet.fromport, packet.port);
}

namespace {

// The local time zone's offset over one stretch between two of its transitions. A log of a
// million records crosses a handful of them, so the zone's rules are consulted once for each
// stretch rather than once for each record.
struct LocalOffsetSpan {
    qint64 fromMs = 0; // first instant of the stretch
    qint64 toMs = 0;   // first instant after it
    int offsetSeconds = 0;
};

constexpr qint64 kNoEnd = std::numeric_limits<qint64>::max();
constexpr qint64 kNoStart = std::numeric_limits<qint64>::min();

LocalOffsetSpan localOffsetSpan(qint64 msecs)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    // The offset the local-time conversion itself gives, so the lines read as they always did.
    const int offset = at.toLocalTime().offsetFromUtc();
    const QTimeZone zone = QTimeZone::systemTimeZone();
    if (!zone.isValid() || zone.offsetFromUtc(at) != offset)
        return {msecs, msecs + 1, offset}; // rules the zone object cannot tell: no reuse
    if (!zone.hasTransitions())
        return {kNoStart, kNoEnd, offset};
    // The first transition at or after `msecs`; previousTransition() looks strictly before.
    const QTimeZone::OffsetData next = zone.nextTransition(at.addMSecs(-1));
    LocalOffsetSpan span{kNoStart, kNoEnd, offset};
    if (next.atUtc.isValid() && next.atUtc.toMSecsSinceEpoch() == msecs) {
        span.fromMs = msecs;
        const QTimeZone::OffsetData after = zone.nextTransition(at);
        if (after.atUtc.isValid())
            span.toMs = after.atUtc.toMSecsSinceEpoch();
    } else {
        if (next.atUtc.isValid())
            span.toMs = next.atUtc.toMSecsSinceEpoch();
        const QTimeZone::OffsetData previous = zone.previousTransition(at);
        if (previous.atUtc.isValid())
            span.fromMs = previous.atUtc.toMSecsSinceEpoch();
    }
    if (span.fromMs > msecs || span.toMs <= msecs)
        return {msecs, msecs + 1, offset};
    return span;
}

int localOffsetSeconds(qint64 msecs)
{
    thread_local LocalOffsetSpan cached;
    if (msecs < cached.fromMs || msecs >= cached.toMs)
        cached = localOffsetSpan(msecs);
    return cached.offsetSeconds;
}

template<typename Char>
void putDigits(Char *out, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = Char('0' + value % 10);
        value /= 10;
    }
}

// Times from year 1000 to 9999 (four-digit years) take the quick path.
constexpr qint64 kQuickFromMs = -30610224000000;  // 1000-01-01T00:00:00Z
constexpr qint64 kQuickToMs = 253402300800000;    // 10000-01-01T00:00:00Z
constexpr qint64 kMargin = 2 * 86400 * 1000;      // more than any zone's offset

bool quick(qint64 utcMs)
{
    return utcMs >= kQuickFromMs + kMargin && utcMs < kQuickToMs - kMargin;
}

// "yyyy-MM-dd" + `separator` + "HH:mm:ss.zzz" (23 characters) of a time counted in
// milliseconds from 1970-01-01T00:00 of its own zone, for a four-digit year.
template<typename Char>
void putDateTime(Char *out, qint64 ms, char separator)
{
    qint64 days = ms / 86400000;
    qint64 msOfDay = ms % 86400000;
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    // The proleptic Gregorian date of a day count from 1970-01-01 (civil_from_days).
    const qint64 z = days + 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    const int year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));

    putDigits(out, year, 4);
    out[4] = Char('-');
    putDigits(out + 5, month, 2);
    out[7] = Char('-');
    putDigits(out + 8, day, 2);
    out[10] = Char(separator);
    putDigits(out + 11, int(msOfDay / 3600000), 2);
    out[13] = Char(':');
    putDigits(out + 14, int(msOfDay / 60000 % 60), 2);
    out[16] = Char(':');
    putDigits(out + 17, int(msOfDay / 1000 % 60), 2);
    out[19] = Char('.');
    putDigits(out + 20, int(msOfDay % 1000), 3);
}

constexpr qsizetype kDateTimeLength = 23;

} // namespace

QString timeLine(const QDateTime &timestamp)
{
    // The full date, so that a record of another year or day reads unambiguously, and the
    // milliseconds the clock keeps (no digit beyond them).
    const qint64 utcMs = timestamp.isValid() ? timestamp.toMSecsSinceEpoch() : 0;
    if (!timestamp.isValid() || !quick(utcMs))
        return timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    QString text(kDateTimeLength, Qt::Uninitialized);
    putDateTime(reinterpret_cast<char16_t *>(text.data()), utcMs + qint64(localOffsetSeconds(utcMs)) * 1000, ' ');
    return text;
}

void appendTimeLine(QByteArray &out, qint64 utcMs)
{
    if (!quick(utcMs)) {
        out += timeLine(QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC)).toUtf8();
        return;
    }
    const qsizetype at = out.size();
    out.resize(at + kDateTimeLength);
    putDateTime(out.data() + at, utcMs + qint64(localOffsetSeconds(utcMs)) * 1000, ' ');
}

void appendUtcIsoTime(QByteArray &out, qint64 utcMs)
{
    if (!quick(utcMs)) {
        out += QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC).toString(Qt::ISODateWithMs).toUtf8();
        return;
    }
    const qsizetype at = out.size();
    out.resize(at + kDateTimeLength + 1);
    putDateTime(out.data() + at, utcMs, 'T');
    out[at + kDateTimeLength] = 'Z';
}

QString replyLine(std::optional<double> rttMs)
{
    if (!rttMs)
        return QString();
    // QString::number formats in the C locale, whatever the user's locale.
    return QStringLiteral("Reply after ") + QString::number(*rttMs, 'f', 1) + QStringLiteral(" ms");
}

QString payloadText(const QString &asciistring, const QString &hexstring, RenderMode mode)
{
    switch (mode) {
    case RenderMode::Ascii:
        return asciistring;
    case RenderMode::Hex:
        return hexstring;
    case RenderMode::Raw:
        return hexToRawText(hexstring);
    }
    return {};
}

QString payloadText(const Packet &packet, RenderMode mode)
{
    return payloadText(packet.asciistring, packet.hexstring, mode);
}
