// The engine's records written off the main thread: what the traffic writer commits, when the
// context sees it, and that the context's own saves and its end leave nothing behind.

#include "store/persistence.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

PacketEntityRef trafficRecord(TrafficSink &sink, int number)
{
    PacketEntityRef record = sink.createTrafficRecord();
    record->setTraffic(1);
    record->setTcporudp(QStringLiteral("UDP"));
    record->setFromip(QStringLiteral("127.0.0.1"));
    record->setToip(QStringLiteral("You"));
    record->setAsciistring(QString::number(number));
    record->setTimestamp(QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + number, Qt::UTC));
    return record;
}

QList<PacketEntityRef> group(TrafficSink &sink, int from, int count)
{
    QList<PacketEntityRef> records;
    for (int i = from; i < from + count; ++i)
        records << trafficRecord(sink, i);
    return records;
}

// The payload numbers of the stored traffic, oldest first.
QList<int> storedNumbers(ViewContext &context)
{
    QList<int> numbers;
    const QList<PacketEntityRef> records = context.fetch(PacketQuery::Traffic);
    for (auto it = records.crbegin(); it != records.crend(); ++it)
        numbers << (*it)->asciistring().value_or(QString()).toInt();
    return numbers;
}

QList<int> range(int count)
{
    QList<int> numbers;
    for (int i = 0; i < count; ++i)
        numbers << i;
    return numbers;
}

} // namespace

class TestTrafficWriter : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path() const { return m_dir.filePath(QStringLiteral("store.sqlite")); }

    std::unique_ptr<PersistenceController> open()
    {
        StoreError error;
        auto store = PersistenceController::open(path(), &error);
        if (!store)
            qWarning() << error.message();
        return store;
    }

private slots:
    void init() { QFile::remove(path()); }

    // Handed over, records stay out of the file's view, unreported and keyless, until the main
    // thread commits them; then they join the context as a save's new records do.
    void recordsAreSeenOnlyOnceCommittedOnTheMainThread()
    {
        auto store = open();
        QVERIFY(store);
        ViewContext &context = store->container().viewContext();
        QSignalSpy saved(&context, &ViewContext::saved);
        QList<PacketEntityRef> reported;
        const QList<PacketEntityRef> records = group(context, 0, 50);
        context.writeTrafficRecords(records, [&](const QList<PacketEntityRef> &done) { reported += done; });

        // Without a turn of the event loop the writer's transaction stays open.
        QTest::qSleep(200);
        QCOMPARE(context.count(PacketQuery::Traffic), 0);
        QVERIFY(context.fetch(PacketQuery::Traffic).isEmpty());
        QVERIFY(reported.isEmpty());
        QCOMPARE(saved.count(), 0);
        QCOMPARE(records.first()->storeKey(), 0);

        // The event loop's turn commits them.
        QTRY_COMPARE_WITH_TIMEOUT(reported.size(), records.size(), 5000);
        QCOMPARE(reported, records);
        QCOMPARE(context.count(PacketQuery::Traffic), 50);
        QCOMPARE(saved.count(), 1);
        const auto changes = saved.first().first().value<SaveChanges>();
        QCOMPARE(changes.inserted, records);
        // The same objects, with their keys, are what the context gives back.
        const QList<PacketEntityRef> fetched = context.fetch(PacketQuery::Traffic);
        QCOMPARE(fetched.size(), 50);
        QCOMPARE(fetched.constLast(), records.first());
        QVERIFY(records.first()->storeKey() > 0);
        QVERIFY(records.first()->storeKey() < records.last()->storeKey());
    }

    // Many groups, some while the context saves its own changes: every record lands, in the
    // order it was handed over, each group reported in turn, and the context's saves go
    // through meanwhile.
    void floodInterleavedWithSavesKeepsOrder()
    {
        auto store = open();
        QVERIFY(store);
        ViewContext &context = store->container().viewContext();
        constexpr int groups = 200;
        constexpr int perGroup = 37;
        QList<int> reportedGroups;
        for (int g = 0; g < groups; ++g) {
            context.writeTrafficRecords(group(context, g * perGroup, perGroup),
                                        [&, g](const QList<PacketEntityRef> &) { reportedGroups << g; });
            if (g % 20 == 0) {
                PacketEntityRef packet = context.createEntity();
                packet->setName(QStringLiteral("packet %1").arg(g));
                context.save();
            }
            if (g % 7 == 0)
                QCoreApplication::processEvents();
        }
        context.flushTrafficRecords();
        QCOMPARE(reportedGroups, [] {
            QList<int> all;
            for (int g = 0; g < groups; ++g)
                all << g;
            return all;
        }());
        QCOMPARE(storedNumbers(context), range(groups * perGroup));
        QCOMPARE(context.count(PacketQuery::Traffic), groups * perGroup);
        QCOMPARE(context.count(PacketQuery::StoredPackets), 10);
    }

    // The store's end commits what was handed over and not committed yet.
    void closingTheStoreCommitsEverything()
    {
        {
            auto store = open();
            QVERIFY(store);
            ViewContext &context = store->container().viewContext();
            for (int g = 0; g < 10; ++g)
                context.writeTrafficRecords(group(context, g * 100, 100), {});
        }
        auto reopened = open();
        QVERIFY(reopened);
        QCOMPARE(storedNumbers(reopened->container().viewContext()), range(1000));
    }
};

QTEST_GUILESS_MAIN(TestTrafficWriter)
#include "tst_trafficwriter.moc"
