/*
 * Formats bytes as fixed-width lines of offset, hex groups and ASCII, built in one pass over the
 * input into a string reserved beforehand.
 */
#include "packet/hexdump.h"

#include <algorithm>

namespace {

constexpr qsizetype kBytesPerLine = 16;
// "xxxx " for each group of two bytes, less the last space: the ASCII column starts two
// spaces after it, whether the line is full or not.
constexpr qsizetype kHexWidth = kBytesPerLine / 2 * 5 - 1;

constexpr char kDigits[] = "0123456789abcdef";

} // namespace

QString hexDump(const QByteArray &bytes)
{
    return hexDump(bytes, bytes.size());
}

QString hexDump(const QByteArray &bytes, qsizetype maxBytes)
{
    // A negative limit becomes 0 and gives an empty dump.
    const qsizetype size = std::clamp<qsizetype>(maxBytes, 0, bytes.size());
    // Offset (8) + ": " (2) + HEX + "  " (2) + ASCII (16) + "\n" (1).
    constexpr qsizetype kLineWidth = 8 + 2 + kHexWidth + 2 + kBytesPerLine + 1;
    QString out;
    // Rounds up to whole lines of 68 characters: 18 bytes reserve 2 lines, 136 characters.
    out.reserve((size + kBytesPerLine - 1) / kBytesPerLine * kLineWidth);
    for (qsizetype start = 0; start < size; start += kBytesPerLine) {
        const qsizetype end = std::min(size, start + kBytesPerLine);
        // Eight digits, highest first, from the low 32 bits of the offset: 16 prints as
        // "00000010".
        for (int shift = 28; shift >= 0; shift -= 4)
            out += QLatin1Char(kDigits[(quint64(start) >> shift) & 0xf]);
        out += QLatin1String(": ");
        const qsizetype lineStart = out.size();
        for (qsizetype i = start; i < end; ++i) {
            // Unsigned, since a negative char shifted right would index before the digits.
            const auto byte = uchar(bytes[i]);
            out += QLatin1Char(kDigits[byte >> 4]);
            out += QLatin1Char(kDigits[byte & 0xf]);
            if ((i - start) % 2 == 1 && i + 1 < end)
                out += QLatin1Char(' ');
        }
        // A full line has 39 hex characters and gets 2 spaces; a line of 2 bytes has 4 and gets
        // 37.
        out += QString(kHexWidth - (out.size() - lineStart) + 2, QLatin1Char(' '));
        for (qsizetype i = start; i < end; ++i) {
            const auto byte = uchar(bytes[i]);
            out += byte >= 0x20 && byte < 0x7f ? QLatin1Char(char(byte)) : QLatin1Char('.');
        }
        out += QLatin1Char('\n');
    }
    return out;
}
