#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

// Conversions between the two forms in which a payload is kept (ASCII text with escapes
// and HEX text), the bytes that go on the wire, and readable text. Pure functions, linear in
// the length of their input, safe on any thread.

/// ASCII text with escapes to canonical HEX text ("48 65"); empty for any non-ASCII input.
QString asciiToHex(QStringView text);
/// Any HEX text (separators and "0x" tolerated) to ASCII text with escapes.
QString hexToAscii(QStringView text);
/// HEX text to bytes: pieces split at spaces, each read as one hexadecimal number.
/// A piece above 255 is split into bytes, most significant first (123 gives 01 23).
QByteArray hexToData(QStringView text);
/// The bytes of hexToData decoded as UTF-8, ill-formed parts replaced by U+FFFD.
QString hexToRawText(QStringView text);
/// "0"-"9", "a"-"f", "A"-"F".
bool isHexDigit(QChar c);

/// Canonical HEX text of raw bytes: two lower-case digits per byte, single spaces.
QString bytesToHex(const QByteArray &bytes);
/// UTF-8 decoding with maximal-subpart replacement of ill-formed sequences.
QString decodeUtf8Lossy(const QByteArray &bytes);
