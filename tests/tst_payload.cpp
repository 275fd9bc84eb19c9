/*
 * Checks the conversions between HEX text, escaped ASCII text, raw bytes and lossily decoded
 * UTF-8. The table-driven tests come in pairs: a slot ending in _data fills a table, and the slot
 * of the same name runs once for each row. The later tests chain the conversions instead, some
 * with pseudo-random bytes, and require that a round trip gives back what went in. HEX is read in
 * two ways: strictly, with an error and its position, and leniently, taking what digits it can
 * from stored text.
 */
#include "packet/payload.h"

#include "hexcases.h"

#include <QRandomGenerator>
#include <QTest>

#include <vector>

// Builds a QString from a sequence of UTF-16 code units, for inputs with control characters.
static QString units(std::initializer_list<char16_t> list)
{
    QString s;
    for (char16_t c : list)
        s.append(QChar(c));
    return s;
}

static QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(hex);
}

// Qt Test calls the private slots in the order declared here. Where a slot has the same name as
// the function it tests, the call needs the leading ::, because inside the class the plain name
// finds the slot.
class TestPayload : public QObject
{
    Q_OBJECT

private slots:
    void hexDigit_data();
    void hexDigit();
    void readHex_data();
    void readHex();
    void asciiToHex_data();
    void asciiToHex();
    void hexToAscii_data();
    void hexToAscii();
    void hexToData_data();
    void hexToData();
    void rawText_data();
    void rawText();
    void bytesToHex_data();
    void bytesToHex();
    void editorCommitKeepsTheBytesTyped();
    void hexRoundTripsThroughAscii();
    void escapedTextRoundTripsThroughHex();
    void lossyDecodingMatchesStrictDecoderOnValidText();
};

void TestPayload::hexDigit_data()
{
    QTest::addColumn<QChar>("c");
    QTest::addColumn<bool>("expected");
    for (char c : QByteArrayLiteral("0123456789abcdefABCDEF"))
        if (c)
            QTest::addRow("%c", c) << QChar(c) << true;
    // The characters just outside the three digit ranges: / and : enclose 0 to 9, @ and G enclose
    // A to F, the backquote and g enclose a to f. The x of the 0x prefix is not a digit either.
    for (char c : QByteArrayLiteral("gGxX /:@`\\"))
        if (c)
            QTest::addRow("%c", c) << QChar(c) << false;
    // Fullwidth digits and letters are not hexadecimal digits.
    QTest::newRow("fullwidth 1") << QChar(0xFF11) << false;
    QTest::newRow("fullwidth A") << QChar(0xFF21) << false;
    QTest::newRow("nul") << QChar(0) << false;
}

void TestPayload::hexDigit()
{
    QFETCH(QChar, c);
    QFETCH(bool, expected);
    QCOMPARE(isHexDigit(c), expected);
}

void TestPayload::readHex_data()
{
    // The table comes from hexcases.h and has to supply the columns text, bytes and error that the
    // test fetches by name.
    addTypedHexRows();
}

// The reader, and hexToData on the text it reads: stored text gives the bytes typed text does.
void TestPayload::readHex()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    const HexReading reading = ::readHex(text);
    QCOMPARE(reading.error, error);
    QCOMPARE(reading.bytes, bytes);
    // A reading succeeds exactly when its error text is empty, and errorAt is negative exactly
    // then. The two checks hold the three together for refused rows as well as accepted ones.
    QCOMPARE(reading.ok(), error.isEmpty());
    QCOMPARE(reading.errorAt >= 0, !error.isEmpty());
    // The lenient functions are compared only on accepted text. Refused text may still give bytes
    // there: hexToData reads 48zz as the byte 48.
    if (reading.ok()) {
        QCOMPARE(::hexToData(text), bytes);
        QCOMPARE(::hexToAscii(text), bytesToAscii(bytes));
    }
}

void TestPayload::asciiToHex_data()
{
    QTest::addColumn<QString>("ascii");
    QTest::addColumn<QString>("hex");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("Hello") << "Hello" << "48 65 6c 6c 6f";
    QTest::newRow("non-ASCII anywhere") << "Hello \u00e9 world" << "";
    QTest::newRow("non-ASCII only") << "\u00e9" << "";
    QTest::newRow("emoji") << QString::fromUtf8("a\xF0\x9F\x98\x80") << "";
    QTest::newRow("DEL is ASCII") << "\x7f" << "7f";
    QTest::newRow("NUL character") << QString(QChar(0)) << "00";
    QTest::newRow("escaped line feed") << "a\\nb" << "61 0a 62";
    QTest::newRow("real line feed") << "a\nb" << "61 0a 62";
    // A real CR LF pair counts as one line end and gives the single byte 0a, while a CR without an
    // LF after it stays 0d.
    QTest::newRow("CR LF pair") << "a\r\nb" << "61 0a 62";
    QTest::newRow("lone CR") << "a\rb" << "61 0d 62";
    QTest::newRow("CR CR LF") << "\r\r\n" << "0d 0a";
    QTest::newRow("LF CR") << "\n\r" << "0a 0d";
    QTest::newRow("real tab") << "\t" << "09";
    QTest::newRow("letter escapes") << "\\t\\r\\n\\\\" << "09 0d 0a 5c";
    QTest::newRow("upper-case letters are not escapes") << "\\N\\T" << "4e 54";
    QTest::newRow("two-digit escapes") << "\\41\\42" << "41 42";
    // An escape takes one or two hex digits. With one, the digit is the whole value, so \4 gives
    // 04.
    QTest::newRow("single digit at end") << "\\4" << "04";
    QTest::newRow("single digit then non-digit") << "\\4g" << "04 67";
    QTest::newRow("single upper-case digit") << "\\A" << "0a";
    QTest::newRow("lower-case pair") << "\\ab" << "ab";
    QTest::newRow("upper-case pair") << "\\AB" << "ab";
    QTest::newRow("mixed-case pair") << "\\fF" << "ff";
    // At most two digits belong to an escape: \41 gives 41, and the 4 left over is the character
    // 4, byte 34.
    QTest::newRow("third digit is ordinary") << "\\414" << "41 34";
    QTest::newRow("unknown escape drops backslash") << "\\q" << "71";
    QTest::newRow("C form") << "\\x41\\x7E" << "41 7e";
    QTest::newRow("C form, one digit") << "\\x4g" << "04 67";
    QTest::newRow("C form, third digit is ordinary") << "\\x414" << "41 34";
    QTest::newRow("C form beside the short form") << "\\x0d\\0a" << "0d 0a";
    // No digit after the x: the x is an ordinary letter, as with any unknown escape.
    QTest::newRow("x without a digit") << "\\xg" << "78 67";
    QTest::newRow("x at the end") << "a\\x" << "61 78";
    QTest::newRow("upper-case X is not the C form") << "\\X41" << "58 34 31";
    QTest::newRow("escaped backslash before x") << "\\\\x41" << "5c 78 34 31";
    QTest::newRow("backslash space") << "\\ " << "20";
    QTest::newRow("backslash before CR LF") << "\\\r\n" << "0a";
    // A backslash with nothing after it stands for itself. Three in a row are therefore an escaped
    // pair plus a lone one, 5c 5c.
    QTest::newRow("trailing backslash") << "a\\" << "61 5c";
    QTest::newRow("only a backslash") << "\\" << "5c";
    QTest::newRow("two backslashes") << "\\\\" << "5c";
    QTest::newRow("three backslashes") << "\\\\\\" << "5c 5c";
    QTest::newRow("escaped backslash then digit") << "\\\\41" << "5c 34 31";
    QTest::newRow("edge spaces are bytes") << " a " << "20 61 20";
    QTest::newRow("escapes 00 and ff") << "\\00\\ff" << "00 ff";
}

void TestPayload::asciiToHex()
{
    QFETCH(QString, ascii);
    QFETCH(QString, hex);
    QCOMPARE(::asciiToHex(ascii), hex);
}

void TestPayload::hexToAscii_data()
{
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("ascii");
    QTest::newRow("empty") << "" << "";
    QTest::newRow("Hello upper-case digits") << "48 65 6C 6C 6F" << "Hello";
    QTest::newRow("0x prefixes") << "0x48 0x49" << "HI";
    QTest::newRow("comma separator") << "48,49" << "HI";
    QTest::newRow("CR LF separator") << "48\r\n49" << "HI";
    // Text the reader refuses reads as hexToData reads stored text (see hexToData_data).
    QTest::newRow("non-ASCII is no separator") << "48\u00e949" << "H";
    // Line feed, CR, tab and backslash have short escapes. Other bytes outside 20 to 7e come out
    // as a backslash and two lower-case digits, so a digit that follows cannot be taken into the
    // escape.
    QTest::newRow("escapes") << "0a 0d 09 5c 00 ff" << "\\n\\r\\t\\\\\\00\\ff";
    QTest::newRow("controls and DEL") << "1b 7f 1f" << "\\1b\\7f\\1f";
    QTest::newRow("printable bounds") << "20 7e" << " ~";
    QTest::newRow("0X is a prefix too") << "0X41" << "A";
    // The digits stop at the x. The three before it, 410, are padded to 0410 and give 04 10; x42
    // is dropped with the rest of the piece.
    QTest::newRow("0x inside a run is refused") << "410x42" << "\\04\\10";
    QTest::newRow("repeated 0x") << "0x0x41" << "\\00";
    QTest::newRow("00x41") << "00x41" << "\\00";
    QTest::newRow("four-digit run is two bytes") << "4142" << "AB";
    QTest::newRow("DEADBEEF") << "DEADBEEF" << "\\de\\ad\\be\\ef";
    QTest::newRow("three-digit run") << "100" << "\\01\\00";
    QTest::newRow("one digit") << "4" << "\\04";
    QTest::newRow("leading zeros are bytes") << "00000000000000000041"
                                             << "\\00\\00\\00\\00\\00\\00\\00\\00\\00A";
    QTest::newRow("eight bytes in a run") << "ffffffffffffffff" << "\\ff\\ff\\ff\\ff\\ff\\ff\\ff\\ff";
    QTest::newRow("long run") << QString(40, u'9') << QString(20, u'.').replace(u'.', QStringLiteral("\\99"));
    QTest::newRow("no digits") << "zz" << "";
    QTest::newRow("only separators") << "  ,\t\r\n" << "";
    QTest::newRow("only 0x") << "0x" << "\\00";
}

void TestPayload::hexToAscii()
{
    QFETCH(QString, hex);
    QFETCH(QString, ascii);
    QCOMPARE(::hexToAscii(hex), ascii);
}

void TestPayload::hexToData_data()
{
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << "" << QByteArray();
    QTest::newRow("two pieces") << "48 65" << bytes("4865");
    QTest::newRow("0x") << "0x48" << bytes("48");
    QTest::newRow("0X") << "0X48" << bytes("48");
    // Text that readHex refuses comes only from stores and files written before it: it
    // keeps the bytes it always gave, read piece by piece.
    QTest::newRow("trailing junk ignored") << "48zz" << bytes("48");
    QTest::newRow("piece without digits skipped") << "zz 48" << bytes("48");
    QTest::newRow("tab splits") << "48\t65" << bytes("4865");
    QTest::newRow("line feed splits") << "48\n65" << bytes("4865");
    QTest::newRow("leading white space skipped") << "\t\r\n48" << bytes("48");
    QTest::newRow("white space then 0x") << "\n0x41" << bytes("41");
    QTest::newRow("many spaces") << "  48   65  " << bytes("4865");
    QTest::newRow("mixed case") << "fF Ab" << bytes("ffab");
    QTest::newRow("one digit") << "7" << bytes("07");
    QTest::newRow("zero") << "0" << bytes("00");
    QTest::newRow("0x without digits is zero") << "0x" << bytes("00");
    QTest::newRow("0xzz is zero") << "0xzz" << bytes("00");
    QTest::newRow("x alone has no digit") << "x41" << QByteArray();
    QTest::newRow("00ff is two bytes") << "00ff" << bytes("00ff");
    QTest::newRow("0000 is two bytes") << "0000" << bytes("0000");
    QTest::newRow("4142 splits") << "4142" << bytes("4142");
    // The missing digit is added at the front: 123 becomes 0123, bytes 01 23, not 12 30.
    QTest::newRow("odd count takes leading zero") << "123" << bytes("0123");
    QTest::newRow("10000") << "10000" << bytes("010000");
    QTest::newRow("leading zeros are bytes") << "0x000100" << bytes("000100");
    // Nineteen digits are more than a 64-bit integer holds (sixteen), so the run has to be read as
    // digits and not as one number.
    QTest::newRow("beyond 64 bits") << "123456789abcdef0123" << bytes("0123456789abcdef0123");
    QTest::newRow("commas separate") << "41,42 43" << bytes("414243");
    // The semicolon ends the digits of its piece but does not begin a new one: 42 is skipped up to
    // the space, and 43 starts the next piece.
    QTest::newRow("other separators stop a piece") << "41;42 43" << bytes("4143");
    QTest::newRow("non-ASCII in piece") << "41\u00e9 42" << bytes("4142");
}

void TestPayload::hexToData()
{
    QFETCH(QString, hex);
    QFETCH(QByteArray, data);
    QCOMPARE(::hexToData(hex), data);
}

void TestPayload::rawText_data()
{
    // Expected texts as UTF-16 units; U+FFFD per maximal subpart of an ill-formed sequence.
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("text");
    const char16_t R = 0xFFFD;
    QTest::newRow("euro") << "e2 82 ac" << units({0x20AC});
    QTest::newRow("ff") << "ff" << units({R});
    QTest::newRow("Hi") << "48 69" << "Hi";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("nul") << "00" << units({0});
    QTest::newRow("two-byte") << "c3 a9" << units({0xE9});
    QTest::newRow("four-byte gives surrogate pair") << "f0 9f 98 80" << units({0xD83D, 0xDE00});
    QTest::newRow("largest code point") << "f4 8f bf bf" << units({0xDBFF, 0xDFFF});
    // The byte order mark is kept as a character, so the text does not hide three bytes of the
    // payload.
    QTest::newRow("BOM is kept") << "ef bb bf 41" << units({0xFEFF, 'A'});
    // The Unicode standard's examples for U+FFFD substitution.
    QTest::newRow("table 3-8") << "61 f1 80 80 e1 80 c2 62 80 63 80 bf 64"
                               << units({'a', R, R, R, 'b', R, 'c', R, R, 'd'});
    // No valid sequence starts with c0, and e0 cannot be followed by 80 nor f0 by 81. Each of the
    // eight bytes is therefore its own error: 2 + 3 + 3, then A.
    QTest::newRow("non-shortest forms") << "c0 af e0 80 bf f0 81 82 41"
                                        << units({R, R, R, R, R, R, R, R, 'A'});
    QTest::newRow("surrogates") << "ed a0 80 ed bf bf ed af 41" << units({R, R, R, R, R, R, R, R, 'A'});
    QTest::newRow("other ill-formed") << "f4 91 92 93 ff 41 80 bf 42"
                                      << units({R, R, R, R, R, 'A', R, R, 'B'});
    // Each sequence breaks off after a valid beginning, and that beginning as a whole counts once:
    // e1 80, e2, f0 91 92 and f1 bf give four marks.
    QTest::newRow("truncated sequences") << "e1 80 e2 f0 91 92 f1 bf 41" << units({R, R, R, R, 'A'});
    QTest::newRow("truncated at end") << "41 e2 82" << units({'A', R});
    QTest::newRow("truncated four-byte at end") << "f0 9f 98" << units({R});
    QTest::newRow("lone continuation") << "80" << units({R});
    QTest::newRow("overlong nul") << "c0 80" << units({R, R});
    QTest::newRow("above U+10FFFF") << "f4 90 80 80" << units({R, R, R, R});
    QTest::newRow("F5 to FF") << "f5 f8 fc fe ff" << units({R, R, R, R, R});
    // The byte that breaks a sequence is not swallowed. It is read afresh, here as A and in the
    // next row as the lead of a valid euro sign.
    QTest::newRow("lead then ASCII") << "c3 41" << units({R, 'A'});
    QTest::newRow("lead then lead") << "e2 e2 82 ac" << units({R, 0x20AC});
}

void TestPayload::rawText()
{
    QFETCH(QString, hex);
    QFETCH(QString, text);
    QCOMPARE(hexToRawText(hex), text);
    QCOMPARE(decodeUtf8Lossy(::hexToData(hex)), text);
}

void TestPayload::bytesToHex_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("hex");
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("one byte") << bytes("0a") << "0a";
    // Bytes from 80 up are negative where char is signed; they must still print as two digits.
    QTest::newRow("bounds") << bytes("00ff7f80") << "00 ff 7f 80";
    QTest::newRow("text") << QByteArray("Hello") << "48 65 6c 6c 6f";
}

void TestPayload::bytesToHex()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, hex);
    QCOMPARE(::bytesToHex(data), hex);
    QCOMPARE(::hexToData(::bytesToHex(data)), data);
}

// The editor's commit: HEX to ASCII, then that ASCII back to HEX, keeps the bytes typed.
void TestPayload::editorCommitKeepsTheBytesTyped()
{
    QCOMPARE(::asciiToHex(::hexToAscii(u"4142")), QStringLiteral("41 42"));
    QCOMPARE(::asciiToHex(::hexToAscii(u"DEADBEEF")), QStringLiteral("de ad be ef"));
    // The line end goes through ASCII as the escapes for CR and LF. As real characters the pair
    // would come back as 0a alone.
    QCOMPARE(::asciiToHex(::hexToAscii(u"de ad be ef 0d0a")), QStringLiteral("de ad be ef 0d 0a"));
    QCOMPARE(::asciiToHex(::hexToAscii(u"0x48 0X49 4a,4B")), QStringLiteral("48 49 4a 4b"));
}

void TestPayload::hexRoundTripsThroughAscii()
{
    // The seed is fixed, so a failure repeats with the same data on the next run.
    QRandomGenerator rng(20240501);
    for (int round = 0; round < 500; ++round) {
        QByteArray data(rng.bounded(0, 200), Qt::Uninitialized);
        for (char &b : data)
            b = char(rng.bounded(256));
        const QString hex = ::bytesToHex(data);
        const QString ascii = ::hexToAscii(hex);
        // Comparing text works here because hex comes from bytesToHex and already has the spaced
        // lower-case form that asciiToHex writes.
        QCOMPARE(::asciiToHex(ascii), hex);
        QCOMPARE(::hexToData(hex), data);
    }
}

// Random byte strings written in a random mix of every escape form, including real line ends,
// must read back as exactly those bytes.
void TestPayload::escapedTextRoundTripsThroughHex()
{
    QRandomGenerator rng(77);
    const char *digitsLower = "0123456789abcdef";
    const char *digitsUpper = "0123456789ABCDEF";
    for (int round = 0; round < 500; ++round) {
        const int count = rng.bounded(1, 120);
        QByteArray expected;
        QStringList forms;
        for (int i = 0; i < count; ++i) {
            const uchar b = uchar(rng.bounded(256));
            expected.append(char(b));
            const char *digits = rng.bounded(2) ? digitsLower : digitsUpper;
            // The two-digit escape can write any byte, so it is the starting form: 4a becomes a
            // backslash, 4 and a. The switch replaces it only where the drawn form can write this
            // byte.
            QString form = QString(u'\\') + QLatin1Char(digits[b >> 4]) + QLatin1Char(digits[b & 15]);
            switch (rng.bounded(5)) {
            case 0:
                // A bare backslash would start an escape and take in the next form, so that byte
                // is left to the other forms.
                if (b >= 32 && b <= 126 && b != '\\')
                    form = QChar(char16_t(b));
                break;
            case 1:
                if (b < 16)
                    form = QString(u'\\') + QLatin1Char(digits[b]);
                break;
            case 2:
                if (b == 0x0A)
                    form = rng.bounded(2) ? QStringLiteral("\r\n") : QStringLiteral("\n");
                else if (b == 0x0D)
                    form = QStringLiteral("\r");
                else if (b == 0x09)
                    form = rng.bounded(2) ? QStringLiteral("\\t") : QStringLiteral("\t");
                else if (b == 0x5C)
                    form = QStringLiteral("\\\\");
                break;
            case 3:
                form.insert(1, u'x'); // the C form, \x41
                break;
            default:
                break;
            }
            // Keep each form unambiguous next to its predecessor.
            if (!forms.isEmpty()) {
                QString &previous = forms.last();
                // A one-digit escape followed by a form that starts with a digit would be read as
                // one: \4 and 1 would give 41. Padding it to \04 keeps the two bytes apart.
                if (previous.size() == 2 && previous[0] == u'\\' && isHexDigit(previous[1])
                    && isHexDigit(form[0]))
                    previous.insert(1, u'0');
                // A real CR before a real LF would be read as one 0a and lose a byte. The escape
                // for CR does not join with it.
                if (previous == QLatin1String("\r") && form[0] == u'\n')
                    previous = QStringLiteral("\\r");
            }
            forms.append(form);
        }
        const QString ascii = forms.join(QString());
        QCOMPARE(::hexToData(::asciiToHex(ascii)), expected);
    }
}

void TestPayload::lossyDecodingMatchesStrictDecoderOnValidText()
{
    QRandomGenerator rng(5);
    for (int round = 0; round < 200; ++round) {
        QString text;
        for (int i = rng.bounded(1, 50); i > 0; --i) {
            char32_t cp = rng.bounded(0x110000);
            // Surrogate code points have no UTF-8 encoding, so a letter takes their place; the
            // text has to be well-formed for the comparison to hold.
            if (cp >= 0xD800 && cp <= 0xDFFF)
                cp = 'x';
            text.append(QString::fromUcs4(&cp, 1));
        }
        QCOMPARE(decodeUtf8Lossy(text.toUtf8()), text);
    }
}

// No application object is created, so the tests here may use only what works without one.
QTEST_APPLESS_MAIN(TestPayload)
#include "tst_payload.moc"
