// The engine's records written off the main thread: what the traffic writer commits, when the
// context sees it, and that the context's own saves and its end leave nothing behind.

#include "store/persistence.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sqlite3.h>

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

// A bare connection of another program to the same file: it writes rows as any SQLite
// client would, without the store's code.
struct OtherWriter {
    sqlite3 *db = nullptr;
    explicit OtherWriter(const QString &path)
    {
        sqlite3_open(QFile::encodeName(path).constData(), &db);
        sqlite3_busy_timeout(db, 10000);
    }
    ~OtherWriter() { sqlite3_close(db); }
    bool exec(const QByteArray &sql) { return sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK; }
    qint64 value(const QByteArray &sql)
    {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr);
        const qint64 result = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return result;
    }
    QString text(const QByteArray &sql)
    {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr);
        QString result;
        if (sqlite3_step(stmt) == SQLITE_ROW)
            result = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return result;
    }
};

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

    // Rows go in several to a statement: each record gets the key of its own row, groups of
    // any size included (a whole statement's worth, less, and more).
    void eachRecordGetsItsOwnRow()
    {
        auto store = open();
        QVERIFY(store);
        ViewContext &context = store->container().viewContext();
        QList<PacketEntityRef> records;
        int next = 0;
        for (int size : {1, 16, 50, 7, 33}) {
            const QList<PacketEntityRef> one = group(context, next, size);
            next += size;
            records += one;
            context.writeTrafficRecords(one, {});
        }
        context.flushTrafficRecords();
        OtherWriter raw(path());
        for (const PacketEntityRef &record : std::as_const(records)) {
            QVERIFY(record->storeKey() > 0);
            QCOMPARE(raw.text("SELECT asciistring FROM PacketEntity WHERE pk = " + QByteArray::number(record->storeKey())),
                     record->asciistring().value());
        }
        QCOMPARE(context.count(PacketQuery::Traffic), next);
    }

    // The counts stay those of the rows in the file through floods, deletes, a record
    // changing sides, and rows another program wrote, deleted and changed without the
    // store's code, both before and after the store's next write.
    void countsFollowEveryWriter()
    {
        auto store = open();
        QVERIFY(store);
        ViewContext &context = store->container().viewContext();
        OtherWriter raw(path());
        auto check = [&] {
            QCOMPARE(context.count(PacketQuery::Traffic), raw.value("SELECT count(*) FROM PacketEntity WHERE traffic > 0"));
            QCOMPARE(context.count(PacketQuery::StoredPackets),
                     raw.value("SELECT count(*) FROM PacketEntity WHERE traffic = 0"));
        };
        for (int g = 0; g < 20; ++g)
            context.writeTrafficRecords(group(context, g * 100, 100), {});
        for (int i = 0; i < 3; ++i)
            context.createEntity()->setName(QStringLiteral("packet %1").arg(i));
        context.save();
        context.flushTrafficRecords();
        QCOMPARE(context.count(PacketQuery::Traffic), 2000);
        QCOMPARE(context.count(PacketQuery::StoredPackets), 3);
        check();

        const QList<PacketEntityRef> traffic = context.fetch(PacketQuery::Traffic, 10);
        context.deleteEntity(traffic.at(0));
        context.deleteEntity(traffic.at(1));
        traffic.at(2)->setTraffic(0);
        context.save();
        QCOMPARE(context.count(PacketQuery::Traffic), 1997);
        QCOMPARE(context.count(PacketQuery::StoredPackets), 4);
        check();

        // Another program: new rows, then one of them and one older row deleted, and one of
        // each moved to the stored packets.
        QVERIFY(raw.exec("INSERT INTO PacketEntity (name, traffic, timestamp) VALUES"
                         " ('a', 1, 1), ('b', 1, 2), ('c', 1, 3), ('d', 1, 4), ('e', 0, NULL)"));
        check();
        const QByteArray older = QByteArray::number(traffic.at(5)->storeKey());
        const QByteArray another = QByteArray::number(traffic.at(6)->storeKey());
        QVERIFY(raw.exec("DELETE FROM PacketEntity WHERE name = 'a'; DELETE FROM PacketEntity WHERE pk = " + another));
        QVERIFY(raw.exec("UPDATE PacketEntity SET traffic = 0 WHERE name = 'b' OR pk = " + older));
        QCOMPARE(context.count(PacketQuery::Traffic), 1997 + 4 - 2 - 2);
        check();

        // The store's next write counts the other program's rows in with its own.
        context.writeTrafficRecords(group(context, 5000, 10), {});
        context.flushTrafficRecords();
        check();
        QCOMPARE(raw.value("SELECT sum(n) FROM PacketCount WHERE traffic > 0"),
                 raw.value("SELECT count(*) FROM PacketEntity WHERE traffic > 0"));
        QCOMPARE(raw.value("SELECT countedTo FROM PacketCountProgress"), raw.value("SELECT max(pk) FROM PacketEntity"));
        // Deleting rows counted that way takes them off again.
        QVERIFY(raw.exec("DELETE FROM PacketEntity WHERE name IN ('c', 'd', 'e')"));
        check();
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
