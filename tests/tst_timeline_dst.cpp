#include "packet/trafficlines.h"

#include <QTimeZone>
#include <QtTest>

// The time line in a zone with summer time (CTest runs this one with TZ=Europe/Berlin): the
// offset is reused between the zone's transitions, so the instants either side of one must
// still read as the local clock showed them, whichever way the log is walked.
class TestTimeLineDst : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QCOMPARE(qgetenv("TZ"), QByteArray("Europe/Berlin"));
    }

    void aroundTransitions_data()
    {
        QTest::addColumn<QDateTime>("utc");
        QTest::addColumn<QString>("expected");
        auto utc = [](int y, int mo, int d, int h, int mi, int s, int ms) {
            return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
        };
        // Spring forward at 01:00 UTC: 02:00 local becomes 03:00.
        QTest::newRow("last ms of winter") << utc(2024, 3, 31, 0, 59, 59, 999) << "2024-03-31 01:59:59.999";
        QTest::newRow("first ms of summer") << utc(2024, 3, 31, 1, 0, 0, 0) << "2024-03-31 03:00:00.000";
        // Fall back at 01:00 UTC: 03:00 local becomes 02:00 again.
        QTest::newRow("last ms of summer") << utc(2024, 10, 27, 0, 59, 59, 999) << "2024-10-27 02:59:59.999";
        QTest::newRow("first ms of winter") << utc(2024, 10, 27, 1, 0, 0, 0) << "2024-10-27 02:00:00.000";
        QTest::newRow("new year in winter") << utc(2023, 12, 31, 23, 0, 0, 5) << "2024-01-01 00:00:00.005";
        QTest::newRow("before 1970") << utc(1969, 7, 20, 20, 17, 40, 0) << "1969-07-20 21:17:40.000";
        QTest::newRow("far future summer") << utc(2100, 7, 1, 12, 0, 0, 0) << "2100-07-01 14:00:00.000";
    }
    void aroundTransitions()
    {
        QFETCH(QDateTime, utc);
        QFETCH(QString, expected);
        QCOMPARE(timeLine(utc), expected);
        QCOMPARE(timeLine(utc.toLocalTime()), expected);
    }

    // A walk down and back up over two years of records an hour and a minute apart, each
    // line the one the local-time conversion gives.
    void walksAgreeWithLocalConversion()
    {
        const qint64 start = QDateTime(QDate(2023, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        const qint64 step = 61 * 60 * 1000 + 7;
        QList<qint64> stamps;
        for (qint64 t = start; t < start + qint64(2 * 366) * 86400000; t += step)
            stamps << t;
        // The instants right at each transition and next to it.
        const QTimeZone zone = QTimeZone::systemTimeZone();
        for (const QTimeZone::OffsetData &transition :
             zone.transitions(QDateTime::fromMSecsSinceEpoch(start, Qt::UTC),
                              QDateTime::fromMSecsSinceEpoch(start + qint64(2 * 366) * 86400000, Qt::UTC))) {
            const qint64 at = transition.atUtc.toMSecsSinceEpoch();
            stamps << at - 1 << at << at + 1;
        }
        QVERIFY(stamps.size() > 12000);
        for (const bool downward : {true, false}) {
            std::sort(stamps.begin(), stamps.end());
            if (downward)
                std::reverse(stamps.begin(), stamps.end());
            for (const qint64 t : stamps) {
                const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(t, Qt::UTC);
                const QString reference = stamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
                QCOMPARE(timeLine(stamp), reference);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestTimeLineDst)
#include "tst_timeline_dst.moc"
