#pragma once

#include <QByteArray>
#include <QString>

// The bytes of a payload as a hex dump: one line per 16 bytes, each with its offset, the bytes
// in HEX (two bytes to a group) and the same bytes as ASCII, where every byte outside the
// printable range 0x20-0x7e shows as ".". The layout is the one the common `xxd` tool prints
// by default, so a dump pasted from the window reads like one made in a terminal:
//
//   00000000: 4745 5420 2f20 4854 5450 2f31 2e31 0d0a  GET / HTTP/1.1..
//   00000010: 0d0a                                     ..

/// The whole dump of `bytes`, every line ended by "\n"; empty for no bytes.
QString hexDump(const QByteArray &bytes);
/// The dump of the first `maxBytes` bytes (all of them when there are fewer).
QString hexDump(const QByteArray &bytes, qsizetype maxBytes);
