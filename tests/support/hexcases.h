#pragma once

#include <QByteArray>
#include <QString>
#include <QTest>

/// HEX text as people type it, and what it must give: the bytes, or the message that
/// refuses it. One table for every place that reads typed HEX (the reader itself, the
/// packet editor, `wirelark send --hex`), so the window and the command line cannot drift
/// apart. Adds the columns "text", "bytes" and "error" and one row per case.
inline void addTypedHexRows()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    auto reads = [](const char *name, const QString &text, const char *hex) {
        QTest::newRow(name) << text << QByteArray::fromHex(hex) << QString();
    };
    auto refused = [](const char *name, const QString &text, const QString &error) {
        QTest::newRow(name) << text << QByteArray() << error;
    };

    reads("canonical", QStringLiteral("48 65 6c 00 ff"), "48656c00ff");
    reads("one run", QStringLiteral("DEADBEEF"), "deadbeef");
    reads("bytes and a run", QStringLiteral("de ad be ef 0d0a"), "deadbeef0d0a");
    reads("0x and commas", QStringLiteral("0x41,0x42"), "4142");
    reads("0X, comma and space", QStringLiteral("0X41, 0x4243"), "414243");
    reads("mixed case", QStringLiteral("dEaD Be eF"), "deadbeef");
    reads("line ends and tabs", QStringLiteral("41\r\n42\n43\r44\t45"), "4142434445");
    reads("leading zeros are bytes", QStringLiteral("00ff 0000"), "00ff0000");
    reads("separators at the edges", QStringLiteral(" ,41 42,\n"), "4142");

    refused("odd run", QStringLiteral("41, abc"),
            QStringLiteral("Odd number of hex digits in \"abc\" at character 5; each byte takes two digits."));
    refused("one digit", QStringLiteral("7"),
            QStringLiteral("Odd number of hex digits in \"7\" at character 1; each byte takes two digits."));
    refused("odd run after 0x", QStringLiteral("00 0x123"),
            QStringLiteral("Odd number of hex digits in \"0x123\" at character 4; each byte takes two digits."));
    refused("long odd run is quoted short", QStringLiteral("0123456789abcdef0"),
            QStringLiteral("Odd number of hex digits in \"0123456789abcdef…\" at character 1; each byte takes two "
                           "digits."));
    refused("letter past f", QStringLiteral("4g"), QStringLiteral("\"g\" at character 2 is not a hex digit."));
    refused("0x inside a run", QStringLiteral("410x42"), QStringLiteral("\"x\" at character 4 is not a hex digit."));
    refused("x without its 0", QStringLiteral("x41"), QStringLiteral("\"x\" at character 1 is not a hex digit."));
    refused("other separator", QStringLiteral("41;42"), QStringLiteral("\";\" at character 3 is not a hex digit."));
    refused("non-ASCII", QStringLiteral("48\u00e949"), QStringLiteral("\"\u00e9\" at character 3 is not a hex digit."));
    refused("control character", QStringLiteral("41\v42"), QStringLiteral("U+000B at character 3 is not a hex digit."));
    refused("0x alone", QStringLiteral("41 0x"), QStringLiteral("\"0x\" at character 4 has no hex digits after it."));
    refused("0x before a comma", QStringLiteral("0X,41"), QStringLiteral("\"0X\" at character 1 has no hex digits after it."));
    // The first fault in reading order is the one named.
    refused("first fault named", QStringLiteral("abc zz"),
            QStringLiteral("Odd number of hex digits in \"abc\" at character 1; each byte takes two digits."));
}
