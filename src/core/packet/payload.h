#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// Conversions between the two forms in which a payload is kept (ASCII text with escapes
// and HEX text), the bytes that go on the wire, and readable text. Pure functions, linear in
// the length of their input, safe on any thread.

/// What readHex made of a text: its bytes, or the first fault in it.
struct HexReading {
    /// The bytes the text stands for; empty when it has a fault.
    QByteArray bytes;
    /// The first fault, in a sentence that names its place ("… at character 5 …"); empty when
    /// the text reads.
    QString error;
    /// Index in the text of the fault's first character; -1 when the text reads.
    qsizetype errorAt = -1;

    bool ok() const { return error.isEmpty(); }
};

/// The HEX reader for text as people type it, in the window and on the command line alike.
/// The text is runs of hexadecimal digits (either case), two digits to a byte, so "DEADBEEF"
/// is de ad be ef and "0d0a" is 0d 0a. A run may start with "0x" or "0X". Spaces, tabs,
/// commas and line ends separate runs. A run of an odd number of digits, a "0x" with no
/// digits and any other character are faults: nothing is guessed or split anew.
HexReading readHex(QStringView text);

/// ASCII text with escapes to canonical HEX text ("48 65"); empty for any non-ASCII input.
/// Escapes: \n \r \t \\, one or two hex digits (\41, \7) and the C form \x41. A
/// backslash before anything else vanishes and leaves that character ("\q" is q, "\xg" xg).
QString asciiToHex(QStringView text);
/// HEX text to ASCII text with escapes, through hexToData.
QString hexToAscii(QStringView text);
/// Bytes to ASCII text with escapes: printable ASCII as itself, \n \r \t \\, and \HH
/// (lower case) for every other byte.
QString bytesToAscii(const QByteArray &bytes);
/// Stored HEX text to bytes, as readHex reads it. Text that readHex refuses can only come
/// from a store or a packet file written before that reader; it keeps the bytes it always
/// gave (pieces split at spaces, each read as one hexadecimal number, 123 giving 01 23), so
/// a stored packet sends what it sent before.
QByteArray hexToData(QStringView text);
/// The bytes of hexToData decoded as UTF-8, ill-formed parts replaced by U+FFFD.
QString hexToRawText(QStringView text);
/// "0"-"9", "a"-"f", "A"-"F".
bool isHexDigit(QChar c);

/// Canonical HEX text of raw bytes: two lower-case digits per byte, single spaces.
QString bytesToHex(const QByteArray &bytes);
/// UTF-8 decoding with maximal-subpart replacement of ill-formed sequences.
QString decodeUtf8Lossy(const QByteArray &bytes);
