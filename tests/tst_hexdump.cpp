// The hex dump of the traffic detail, line for line as `xxd` prints the same bytes (the
// expected texts below were made by xxd from these bytes).

#include "packet/hexdump.h"

#include <QtTest>

namespace {

// Control bytes, the printable edges (0x20, 0x7e), DEL, high bytes, then digits and
// letters: 33 bytes, cut to each case's length.
QByteArray fixture(int size)
{
    QByteArray bytes("\x00\x41\x7e\x7f\x20\x1f\x80\xff", 8);
    for (char c = 0x30; bytes.size() < 33; ++c)
        bytes += c;
    return bytes.left(size);
}

const char kLine0[] = "00000000: 0041 7e7f 201f 80ff 3031 3233 3435 3637  .A~. ...01234567\n";
const char kLine1[] = "00000010: 3839 3a3b 3c3d 3e3f 4041 4243 4445 4647  89:;<=>?@ABCDEFG\n";

} // namespace

class TestHexDump : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void likeXxd_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("dump");
        QTest::newRow("0 bytes") << 0 << "";
        QTest::newRow("1 byte") << 1 << "00000000: 00                                       .\n";
        QTest::newRow("15 bytes, odd last group")
            << 15 << "00000000: 0041 7e7f 201f 80ff 3031 3233 3435 36    .A~. ...0123456\n";
        QTest::newRow("16 bytes, one full line") << 16 << kLine0;
        QTest::newRow("17 bytes, a second line")
            << 17 << QString::fromLatin1(kLine0) + "00000010: 38                                       8\n";
        QTest::newRow("33 bytes, offsets go on")
            << 33
            << QString::fromLatin1(kLine0) + kLine1 + "00000020: 48                                       H\n";
    }
    void likeXxd()
    {
        QFETCH(int, size);
        QFETCH(QString, dump);
        QCOMPARE(hexDump(fixture(size)), dump);
    }

    // The detail shows the start of a long payload: whole lines up to the limit, and the
    // offsets of a large one take all eight digits.
    void cutAndLongOffsets()
    {
        QCOMPARE(hexDump(fixture(33), 16), QString::fromLatin1(kLine0));
        QCOMPARE(hexDump(fixture(33), 18), QString::fromLatin1(kLine0) + "00000010: 3839                                     89\n");
        QCOMPARE(hexDump(fixture(3), 100), hexDump(fixture(3)));
        QCOMPARE(hexDump(fixture(3), -1), QString());
        const QByteArray big(0x12345 + 1, 'a');
        const QStringList lines = hexDump(big).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 0x12346 / 16 + 1);
        QCOMPARE(lines.last(), QStringLiteral("00012340: 6161 6161 6161                           aaaaaa"));
    }
};

QTEST_APPLESS_MAIN(TestHexDump)
#include "tst_hexdump.moc"
