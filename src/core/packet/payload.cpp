#include "packet/payload.h"

#include <array>
#include <cstdint>
#include <cstring>

// Every conversion walks its input once and writes into a buffer sized once for the worst
// case, then trims it: payloads of several MiB arrive from the network, and per-character
// QString appends or regular expressions would dominate the engine's turn.

namespace {

constexpr char16_t lowerDigits[] = u"0123456789abcdef";

// Value of a hexadecimal digit (either case), or -1.
constexpr std::array<int8_t, 128> makeHexValues()
{
    std::array<int8_t, 128> table{};
    for (auto &v : table)
        v = -1;
    for (int i = 0; i < 10; ++i)
        table[size_t('0' + i)] = int8_t(i);
    for (int i = 0; i < 6; ++i) {
        table[size_t('a' + i)] = int8_t(10 + i);
        table[size_t('A' + i)] = int8_t(10 + i);
    }
    return table;
}
constexpr std::array<int8_t, 128> hexValues = makeHexValues();

inline int hexValue(char16_t c)
{
    return c < 128 ? hexValues[c] : -1;
}

// "xx" per byte value, lower case, as two UTF-16 units.
struct HexPair {
    char16_t hi, lo;
};
constexpr std::array<HexPair, 256> makeHexPairs()
{
    std::array<HexPair, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[size_t(i)] = {lowerDigits[i >> 4], lowerDigits[i & 15]};
    return table;
}
constexpr std::array<HexPair, 256> hexPairs = makeHexPairs();

// Writes "aa bb cc" for the bytes [begin, end) at `out`; returns the end of what it wrote.
inline char16_t *writeSpacedHex(const uint8_t *begin, const uint8_t *end, char16_t *out)
{
    if (begin == end)
        return out;
    const HexPair first = hexPairs[*begin++];
    *out++ = first.hi;
    *out++ = first.lo;
    for (; begin != end; ++begin) {
        const HexPair pair = hexPairs[*begin];
        *out++ = u' ';
        *out++ = pair.hi;
        *out++ = pair.lo;
    }
    return out;
}

// Canonical HEX of `count` bytes written at `bytes`, without a second buffer.
QString spacedHex(const uint8_t *bytes, qsizetype count)
{
    if (count == 0)
        return {};
    QString result(count * 3 - 1, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(result.data());
    writeSpacedHex(bytes, bytes + count, out);
    return result;
}

// How bytesToAscii writes each byte value: up to three characters, padded to four so that a
// form can be copied as one 8-byte block.
struct AsciiForm {
    char16_t units[4];
    uint8_t length;
};
constexpr std::array<AsciiForm, 256> makeAsciiForms()
{
    std::array<AsciiForm, 256> table{};
    for (int v = 0; v < 256; ++v) {
        AsciiForm &f = table[size_t(v)];
        auto letter = [&f](char16_t c) {
            f.units[0] = u'\\';
            f.units[1] = c;
            f.length = 2;
        };
        if (v == 0x09)
            letter(u't');
        else if (v == 0x0A)
            letter(u'n');
        else if (v == 0x0D)
            letter(u'r');
        else if (v == 0x5C)
            letter(u'\\');
        else if (v >= 32 && v <= 126) {
            f.units[0] = char16_t(v);
            f.length = 1;
        } else {
            f.units[0] = u'\\';
            f.units[1] = lowerDigits[v >> 4];
            f.units[2] = lowerDigits[v & 15];
            f.length = 3;
        }
    }
    return table;
}
constexpr std::array<AsciiForm, 256> asciiForms = makeAsciiForms();

// Shape of the bytes that may follow a UTF-8 lead byte (WHATWG decoder ranges).
struct Utf8Lead {
    uint8_t needed;   // continuation bytes to come; 0 for ASCII and for invalid bytes
    uint8_t lower;    // allowed range of the first continuation byte
    uint8_t upper;
    uint8_t bits;     // payload bits of the lead byte
    char16_t unit;    // what a byte that starts nothing writes: itself, or U+FFFD
};
constexpr std::array<Utf8Lead, 256> makeUtf8Leads()
{
    std::array<Utf8Lead, 256> table{};
    for (int b = 0; b < 256; ++b)
        table[size_t(b)] = {0, 0, 0, 0, char16_t(b < 0x80 ? b : 0xFFFD)};
    for (int b = 0xC2; b <= 0xDF; ++b)
        table[size_t(b)] = {1, 0x80, 0xBF, uint8_t(b & 0x1F), 0};
    for (int b = 0xE0; b <= 0xEF; ++b)
        table[size_t(b)] = {2, uint8_t(b == 0xE0 ? 0xA0 : 0x80), uint8_t(b == 0xED ? 0x9F : 0xBF),
                            uint8_t(b & 0x0F), 0};
    for (int b = 0xF0; b <= 0xF4; ++b)
        table[size_t(b)] = {3, uint8_t(b == 0xF0 ? 0x90 : 0x80), uint8_t(b == 0xF4 ? 0x8F : 0xBF),
                            uint8_t(b & 0x07), 0};
    return table;
}
constexpr std::array<Utf8Lead, 256> utf8Leads = makeUtf8Leads();

// What stopped scanHex, if anything.
enum class HexFault : uint8_t { None, OddRun, Foreign, BarePrefix };
struct HexScan {
    HexFault fault = HexFault::None;
    qsizetype at = -1;      // first character of the fault (of the run, for an odd run)
    qsizetype runEnd = -1;  // end of the run, for an odd run or a bare prefix
};

inline bool isHexSeparator(char16_t c)
{
    return c == u' ' || c == u',' || c == u'\n' || c == u'\r' || c == u'\t';
}

// readHex's rules, writing the bytes at `out` (room for length / 2 bytes) and advancing it.
// Builds no text: hexToData runs it on every payload the engine sends.
HexScan scanHex(const char16_t *const begin, const char16_t *const end, uint8_t *&out)
{
    const char16_t *in = begin;
    while (in != end) {
        // Fast path for the canonical form: a pair of digits standing alone.
        if (end - in >= 2) {
            const int high = hexValue(in[0]);
            const int low = hexValue(in[1]);
            if ((high | low) >= 0 && (end - in == 2 || in[2] == u' ')) {
                *out++ = uint8_t(high << 4 | low);
                in += end - in == 2 ? 2 : 3;
                continue;
            }
        }
        if (isHexSeparator(*in)) {
            ++in;
            continue;
        }
        const char16_t *const run = in;
        if (*in == u'0' && end - in >= 2 && (in[1] == u'x' || in[1] == u'X')) {
            in += 2;
            if (in == end || isHexSeparator(*in))
                return {HexFault::BarePrefix, run - begin, in - begin};
        }
        const char16_t *const digits = in;
        while (in != end && hexValue(*in) >= 0)
            ++in;
        if (in != end && !isHexSeparator(*in))
            return {HexFault::Foreign, in - begin, -1};
        if ((in - digits) & 1)
            return {HexFault::OddRun, run - begin, in - begin};
        for (const char16_t *p = digits; p != in; p += 2)
            *out++ = uint8_t(hexValue(p[0]) << 4 | hexValue(p[1]));
    }
    return {};
}

// A fault's text as the message quotes it: at most 16 characters, then "…".
QString quotedRun(QStringView run)
{
    constexpr qsizetype kShown = 16;
    if (run.size() <= kShown)
        return u'"' + run.toString() + u'"';
    return u'"' + run.left(kShown).toString() + QStringLiteral("…\"");
}

// The character at `at` as the message names it: quoted when it prints, else as U+XXXX.
QString namedCharacter(QStringView text, qsizetype at)
{
    char32_t code = text[at].unicode();
    qsizetype units = 1;
    if (QChar::isHighSurrogate(code) && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
        code = QChar::surrogateToUcs4(text[at], text[at + 1]);
        units = 2;
    }
    if (QChar::isPrint(code))
        return u'"' + text.mid(at, units).toString() + u'"';
    return QStringLiteral("U+") + QString::number(uint(code), 16).toUpper().rightJustified(4, u'0');
}

// How hexToData read every piece before readHex: kept for stored text that readHex refuses.
QByteArray readPieces(QStringView text)
{
    const qsizetype length = text.size();
    const char16_t *in = text.utf16();
    const char16_t *const end = in + length;

    // A piece of k characters gives at most ceil(k / 2) bytes and pieces are at least one space
    // apart, so (length + 1) / 2 bytes always suffice.
    QByteArray result((length + 1) / 2 + 1, Qt::Uninitialized);
    uint8_t *const start = reinterpret_cast<uint8_t *>(result.data());
    uint8_t *out = start;

    while (in != end) {
        if (*in == u' ') {
            ++in;
            continue;
        }
        const char16_t *p = in;
        while (in != end && *in != u' ')
            ++in;
        const char16_t *const pieceEnd = in;

        // Read one number from the start of the piece, as a hexadecimal scanner would.
        while (p != pieceEnd && (*p == u'\t' || *p == u'\n' || *p == u'\r' || *p == u'\v' || *p == u'\f'))
            ++p;
        if (pieceEnd - p >= 2 && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
            if (pieceEnd - p >= 3 && hexValue(p[2]) >= 0)
                p += 2;
            else {
                *out++ = 0; // "0x" with no digits after it reads as the number 0
                continue;
            }
        }
        const char16_t *digits = p;
        while (p != pieceEnd && hexValue(*p) >= 0)
            ++p;
        const char16_t *const digitsEnd = p;
        if (digits == digitsEnd)
            continue;

        while (digitsEnd - digits > 1 && *digits == u'0')
            ++digits;
        qsizetype count = digitsEnd - digits;
        if (count <= 2) {
            int value = hexValue(digits[0]);
            if (count == 2)
                value = value << 4 | hexValue(digits[1]);
            *out++ = uint8_t(value);
            continue;
        }
        // Above 255: split into bytes, most significant first; an odd count gets a leading 0.
        if (count & 1) {
            *out++ = uint8_t(hexValue(*digits++));
            --count;
        }
        for (; digits != digitsEnd; digits += 2)
            *out++ = uint8_t(hexValue(digits[0]) << 4 | hexValue(digits[1]));
    }
    result.resize(out - start);
    return result;
}

} // namespace

bool isHexDigit(QChar c)
{
    return hexValue(c.unicode()) >= 0;
}

QString asciiToHex(QStringView text)
{
    const qsizetype length = text.size();
    if (length == 0)
        return {};
    const char16_t *in = text.utf16();
    for (qsizetype i = 0; i < length; ++i) {
        if (in[i] > 127)
            return {};
    }

    // At most one byte per character; the bytes are written straight out as HEX.
    QString result(length * 3, Qt::Uninitialized);
    char16_t *const start = reinterpret_cast<char16_t *>(result.data());
    char16_t *out = start;
    auto put = [&out](uint8_t byte) {
        const HexPair pair = hexPairs[byte];
        *out++ = u' ';
        *out++ = pair.hi;
        *out++ = pair.lo;
    };

    const char16_t *const end = in + length;
    while (in != end) {
        // Fast path for an ordinary character or a two-digit escape, decided without branches
        // that random payloads would mispredict; everything else takes the full rules below.
        if (end - in >= 3) {
            const char16_t c = in[0];
            // Negative unless both following characters are digits (the text is ASCII here).
            const int pair = hexValues[in[1]] << 4 | hexValues[in[2]];
            const bool escape = c == u'\\';
            const bool simple = (c != u'\r') & (!escape | (pair >= 0));
            if (simple) {
                put(uint8_t(escape ? pair : c));
                in += escape ? 3 : 1;
                continue;
            }
        }
        const char16_t c = *in++;
        if (c == u'\r' && in != end && *in == u'\n') {
            ++in;
            put(0x0A);
            continue;
        }
        if (c != u'\\') {
            put(uint8_t(c));
            continue;
        }
        if (in == end) {
            put(0x5C);
            break;
        }
        const char16_t next = *in;
        switch (next) {
        case u'\\':
            put(0x5C);
            ++in;
            continue;
        case u'n':
            put(0x0A);
            ++in;
            continue;
        case u'r':
            put(0x0D);
            ++in;
            continue;
        case u't':
            put(0x09);
            ++in;
            continue;
        default:
            break;
        }
        // "\x41", the C form, is "\41"; an "x" with no digit after it is an ordinary letter.
        const char16_t *digit = in;
        if (next == u'x' && end - in >= 2 && hexValue(in[1]) >= 0)
            ++digit;
        const int high = hexValue(*digit);
        if (high < 0)
            continue; // the lone backslash vanishes; `next` is read as an ordinary character
        in = digit + 1;
        const int low = in != end ? hexValue(*in) : -1;
        if (low >= 0) {
            ++in;
            put(uint8_t(high << 4 | low));
        } else {
            put(uint8_t(high));
        }
    }

    // Drop the leading space of the first pair.
    if (out == start)
        return {};
    result.resize(out - start);
    result.remove(0, 1);
    return result;
}

HexReading readHex(QStringView text)
{
    const char16_t *const begin = text.utf16();
    HexReading reading;
    reading.bytes = QByteArray(text.size() / 2 + 1, Qt::Uninitialized);
    uint8_t *const start = reinterpret_cast<uint8_t *>(reading.bytes.data());
    uint8_t *out = start;
    const HexScan scan = scanHex(begin, begin + text.size(), out);
    if (scan.fault == HexFault::None) {
        reading.bytes.resize(out - start);
        return reading;
    }
    reading.bytes.clear();
    reading.errorAt = scan.at;
    // Everything before a fault is ASCII, so its index counts characters as a person does.
    const qsizetype character = scan.at + 1;
    switch (scan.fault) {
    case HexFault::OddRun:
        reading.error = QStringLiteral("Odd number of hex digits in %1 at character %2; each byte takes two digits.")
                            .arg(quotedRun(text.mid(scan.at, scan.runEnd - scan.at)))
                            .arg(character);
        break;
    case HexFault::BarePrefix:
        reading.error = QStringLiteral("%1 at character %2 has no hex digits after it.")
                            .arg(quotedRun(text.mid(scan.at, scan.runEnd - scan.at)))
                            .arg(character);
        break;
    case HexFault::Foreign:
    case HexFault::None:
        reading.error = QStringLiteral("%1 at character %2 is not a hex digit.")
                            .arg(namedCharacter(text, scan.at))
                            .arg(character);
        break;
    }
    return reading;
}

QString hexToAscii(QStringView text)
{
    return bytesToAscii(hexToData(text));
}

QString bytesToAscii(const QByteArray &bytes)
{
    const qsizetype length = bytes.size();
    if (length == 0)
        return {};
    // At most three characters a byte; the slack lets the last form be copied as a block.
    QString result(length * 3 + 4, Qt::Uninitialized);
    char16_t *const start = reinterpret_cast<char16_t *>(result.data());
    char16_t *out = start;
    const uint8_t *in = reinterpret_cast<const uint8_t *>(bytes.constData());
    for (const uint8_t *const end = in + length; in != end; ++in) {
        const AsciiForm &form = asciiForms[*in];
        std::memcpy(out, form.units, sizeof form.units);
        out += form.length;
    }
    result.resize(out - start);
    return result;
}

QByteArray hexToData(QStringView text)
{
    const char16_t *const begin = text.utf16();
    QByteArray result(text.size() / 2 + 1, Qt::Uninitialized);
    uint8_t *const start = reinterpret_cast<uint8_t *>(result.data());
    uint8_t *out = start;
    if (scanHex(begin, begin + text.size(), out).fault != HexFault::None)
        return readPieces(text);
    result.resize(out - start);
    return result;
}

QString hexToRawText(QStringView text)
{
    return decodeUtf8Lossy(hexToData(text));
}

QString bytesToHex(const QByteArray &bytes)
{
    return spacedHex(reinterpret_cast<const uint8_t *>(bytes.constData()), bytes.size());
}

QString decodeUtf8Lossy(const QByteArray &bytes)
{
    // Each byte gives at most one UTF-16 unit (four bytes give a surrogate pair).
    const qsizetype length = bytes.size();
    QString result(length, Qt::Uninitialized);
    char16_t *const start = reinterpret_cast<char16_t *>(result.data());
    char16_t *out = start;
    const uint8_t *in = reinterpret_cast<const uint8_t *>(bytes.constData());
    const uint8_t *const end = in + length;

    while (in != end) {
        // ASCII and invalid bytes take one table look-up and one well-predicted branch, which
        // matters for binary payloads where they alternate at random.
        const Utf8Lead shape = utf8Leads[*in++];
        if (shape.needed == 0) {
            *out++ = shape.unit;
            continue;
        }
        // Consume the longest valid prefix; the first byte that does not fit ends the maximal
        // subpart (one U+FFFD) and is read again as the start of what follows.
        uint32_t code = shape.bits;
        uint8_t lower = shape.lower;
        uint8_t upper = shape.upper;
        int needed = shape.needed;
        while (needed > 0 && in != end && *in >= lower && *in <= upper) {
            code = code << 6 | (*in++ & 0x3F);
            lower = 0x80;
            upper = 0xBF;
            --needed;
        }
        if (needed > 0) {
            *out++ = 0xFFFD;
        } else if (code < 0x10000) {
            *out++ = char16_t(code);
        } else {
            code -= 0x10000;
            *out++ = char16_t(0xD800 | (code >> 10));
            *out++ = char16_t(0xDC00 | (code & 0x3FF));
        }
    }
    result.resize(out - start);
    return result;
}
