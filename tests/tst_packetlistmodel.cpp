/*
 * Exercises PacketListModel over a real SQLite store and holds its rows, row signals and roles
 * against what the context fetches from the same file. Each test function starts with a freshly
 * opened store, adds records through the context, saves, and then looks at the model and its
 * recorded signals. Record changes reach a model when its context saves or clears, or when the
 * context notices another connection's writes, so the order is model, then spies, then the change
 * under test. Tests that wait for background work depend on a running event loop.
 */
#include "packet/trafficlines.h"
#include "store/packetactions.h"
#include "models/packetlistmodel.h"
#include "teststore.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

namespace {

// Makes an unsaved record; callers save the context themselves, so several records can go into one
// save. A traffic of 0 puts it among the stored packets and 1 in the traffic log. With toip "You"
// and UDP it has the rx_udp icon unless a test changes those fields.
PacketEntityRef add(ViewContext &context, const QString &name, qint16 traffic, qint64 msecs = 0)
{
    auto record = context.createEntity();
    record->setId(QUuid::createUuid());
    record->setName(name);
    record->setTraffic(traffic);
    // Zero means no timestamp at all, so a record at exactly the epoch cannot be made through this
    // helper.
    if (msecs)
        record->setTimestamp(QDateTime::fromMSecsSinceEpoch(msecs));
    record->setToip(QStringLiteral("You"));
    record->setTcporudp(QStringLiteral("UDP"));
    return record;
}

// Reads every row from the top through data(), so a call on a long model also walks it across page
// edges.
QStringList names(const QAbstractItemModel &model)
{
    QStringList result;
    for (int row = 0; row < model.rowCount(); ++row)
        result << model.index(row, 0).data(PacketListModel::NameRole).toString();
    return result;
}

// Gives the order to expect: the same query run by the context without the model. An absent name
// becomes an empty string, so such a record still takes its place in the list.
QStringList namesInFile(ViewContext &context, PacketQuery query)
{
    QStringList result;
    for (const auto &record : context.fetch(query))
        result << record->name().value_or(QString());
    return result;
}

// Counts structural signals, so a test can tell an insert from a reset.
struct Signals {
    // A spy records only what is emitted after its construction. Make this after the setup has
    // been saved and before the change under test, or the counts include the setup.
    QSignalSpy inserted, removed, reset, changed;
    explicit Signals(QAbstractItemModel *model)
        : inserted(model, &QAbstractItemModel::rowsInserted)
        , removed(model, &QAbstractItemModel::rowsRemoved)
        , reset(model, &QAbstractItemModel::modelReset)
        , changed(model, &QAbstractItemModel::dataChanged)
    {
    }
    // Arguments 1 and 2 of rowsInserted and rowsRemoved are the first and last row, both
    // inclusive, so one row at the top reads as (0, 0). Argument 0 is the parent index. The signal
    // numbered i must have been recorded, as the list is indexed without a check here.
    QPair<int, int> insertedRange(int i) const { return {inserted[i][1].toInt(), inserted[i][2].toInt()}; }
    QPair<int, int> removedRange(int i) const { return {removed[i][1].toInt(), removed[i][2].toInt()}; }
};

} // namespace

// Holds one store per test function. The directory is declared before the store, so it is
// destroyed after it.
class TestPacketListModel : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<PersistenceController> m_store;
    // Points into the container of m_store and dangles once the store is reset, until init() sets
    // it again.
    ViewContext *m_context = nullptr;
    QString path() const { return m_dir.filePath(QStringLiteral("Wirelark.sqlite")); }

private Q_SLOTS:
    // Runs once before all tests. Test mode moves the QStandardPaths locations away from the
    // user's own, and without a valid directory every path() would be useless.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    // Runs before each test function and again for each data row, so no records carry over from
    // one row to the next.
    void init()
    {
        m_store = openStore(path());
        QVERIFY(m_store);
        m_context = &m_store->container().viewContext();
    }

    // Closes the store before deleting its file. It removes all files in the directory rather than
    // just path(), so anything SQLite left beside the database goes too and the next init() starts
    // empty.
    void cleanup()
    {
        m_store.reset();
        for (const QString &file : QDir(m_dir.path()).entryList(QDir::Files))
            QFile::remove(m_dir.filePath(file));
    }

    // The icon role reads the record's own attributes, as a packet made from it would.
    void iconRoleAgreesWithThePacket_data()
    {
        // The host name row guards against a substring match: "yourdevice.local" begins with "you"
        // but is still a sent packet. The nameless row has toip "You" and UDP, yet without a name
        // the whole record reads as a default packet, hence the plain "tx" and "To :0".
        QTest::addColumn<bool>("named");
        QTest::addColumn<QString>("toip");
        QTest::addColumn<bool>("hasMethod");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("direction");
        QTest::newRow("received UDP") << true << "You" << true << "rx_udp" << "From 10.1.1.1:4000";
        QTest::newRow("received, any case") << true << "yOu" << true << "rx_udp" << "From 10.1.1.1:4000";
        QTest::newRow("host name with you in it")
            << true << "yourdevice.local" << true << "tx_udp" << "To yourdevice.local:5005";
        QTest::newRow("no method reads as tcp") << true << "10.0.0.1" << false << "tx_tcp" << "To 10.0.0.1:5005";
        QTest::newRow("nameless reads as a default packet") << false << "You" << true << "tx" << "To :0";
    }
    void iconRoleAgreesWithThePacket()
    {
        QFETCH(bool, named);
        QFETCH(QString, toip);
        QFETCH(bool, hasMethod);
        QFETCH(QString, expected);
        QFETCH(QString, direction);
        // The time is 50709 seconds and 123 ms into its UTC day, which is 14:05:09.123, the text
        // the time line is compared with below.
        auto record = add(*m_context, QStringLiteral("x"), 0, 1710252309123);
        record->setFromip(QStringLiteral("10.1.1.1"));
        // The two ports differ so the direction line shows which one it took: a received packet
        // names fromip and fromport (4000), a sent one toip and port (5005).
        record->setFromport(4000);
        record->setPort(5005);
        if (!named)
            record->setName(std::nullopt);
        record->setToip(toip);
        if (!hasMethod)
            record->setTcporudp(std::nullopt);
        m_context->save();
        PacketListModel model(m_context, PacketQuery::StoredPackets);
        // The role and the packet built from the entity are each held against the same literal, so
        // the two paths cannot drift apart, nor be wrong together.
        QCOMPARE(model.index(0, 0).data(PacketListModel::TrafficImageRole).toString(), expected);
        QCOMPARE(fromEntity(*record).trafficImage(), expected);
        // The row's lines are the log's lines.
        QCOMPARE(model.index(0, 0).data(PacketListModel::DirectionLineRole).toString(), direction);
        QCOMPARE(directionLine(fromEntity(*record)), direction);
        if (named)
            QCOMPARE(model.index(0, 0).data(PacketListModel::TimeLineRole).toString(),
                     QStringLiteral("2024-03-12 14:05:09.123"));
    }

    // With no rows, rowCount() and the count property agree on 0, and entityAt() past the end
    // gives a null reference instead of failing.
    void emptyStoreGivesEmptyLists()
    {
        for (PacketQuery query : {PacketQuery::StoredPackets, PacketQuery::Traffic}) {
            PacketListModel model(m_context, query);
            // The tester rechecks the model's consistency whenever the model signals a change, and
            // in this mode a broken rule fails the running test. That is why many tests create one
            // and never call it.
            QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
            QCOMPARE(model.rowCount(), 0);
            QCOMPARE(model.property("count").toInt(), 0);
            QVERIFY(!model.entityAt(0));
        }
    }

    // Names sort by character code, so upper case comes before lower: "Echo", "b", "echo". Traffic
    // sorts newest first, and of two records with the same time the one saved later stands higher.
    void queriesKeepTheirKindsApartInOrder()
    {
        add(*m_context, QStringLiteral("echo"), 0);
        add(*m_context, QStringLiteral("Echo"), 0);
        add(*m_context, QStringLiteral("b"), 0);
        add(*m_context, QStringLiteral("t-old"), 1, 1000);
        add(*m_context, QStringLiteral("t-new"), 1, 3000);
        add(*m_context, QStringLiteral("t-tie1"), 1, 2000);
        add(*m_context, QStringLiteral("t-tie2"), 1, 2000); // later row wins the tie
        m_context->save();

        PacketListModel packets(m_context, PacketQuery::StoredPackets);
        PacketListModel traffic(m_context, PacketQuery::Traffic);
        QAbstractItemModelTester t1(&packets, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester t2(&traffic, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(names(packets), QStringList({"Echo", "b", "echo"}));
        QCOMPARE(names(traffic), QStringList({"t-new", "t-tie2", "t-tie1", "t-old"}));

        // A new record of each kind shows in its own list only.
        Signals packetSignals(&packets);
        Signals trafficSignals(&traffic);
        add(*m_context, QStringLiteral("c"), 0);
        m_context->save();
        QCOMPARE(names(packets), QStringList({"Echo", "b", "c", "echo"}));
        QCOMPARE(packetSignals.inserted.size(), 1);
        // "c" falls between "b" (row 1) and "echo" (row 2), so it takes row 2 and pushes "echo"
        // down.
        QCOMPARE(packetSignals.insertedRange(0), qMakePair(2, 2));
        QCOMPARE(trafficSignals.inserted.size() + trafficSignals.reset.size() + trafficSignals.changed.size(), 0);
        // 2500 lies between 3000 and the two records at 2000, so the insert is at row 1 and not at
        // the top.
        add(*m_context, QStringLiteral("t-mid"), 1, 2500);
        m_context->save();
        QCOMPARE(names(traffic), QStringList({"t-new", "t-mid", "t-tie2", "t-tie1", "t-old"}));
        QCOMPARE(trafficSignals.insertedRange(0), qMakePair(1, 1));
        QCOMPARE(packetSignals.inserted.size(), 1);
        QCOMPARE(packetSignals.reset.size() + trafficSignals.reset.size(), 0);
    }

    // Each new record shifts all cached rows down by one. Saving and reading row 0 seventy times
    // over shows whether the cached pages shift with them.
    void newestRecordIsInsertedAtRowZero()
    {
        for (int i = 0; i < 150; ++i)
            add(*m_context, QStringLiteral("old%1").arg(i), 1, 1000 + i);
        m_context->save();
        PacketListModel traffic(m_context, PacketQuery::Traffic);
        QAbstractItemModelTester tester(&traffic, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Touch rows on more than one page so the cached pages have to stay right.
        QCOMPARE(traffic.index(149, 0).data(PacketListModel::NameRole).toString(), QStringLiteral("old0"));
        QCOMPARE(traffic.index(0, 0).data(PacketListModel::NameRole).toString(), QStringLiteral("old149"));
        Signals sig(&traffic);
        QSignalSpy countChanged(&traffic, &PacketListModel::countChanged);
        for (int i = 0; i < 70; ++i) {
            add(*m_context, QStringLiteral("new%1").arg(i), 1, 5000 + i);
            m_context->save();
            QCOMPARE(traffic.index(0, 0).data(PacketListModel::NameRole).toString(), QStringLiteral("new%1").arg(i));
        }
        QCOMPARE(sig.inserted.size(), 70);
        for (int i = 0; i < 70; ++i)
            QCOMPARE(sig.insertedRange(i), qMakePair(0, 0));
        QCOMPARE(sig.reset.size(), 0);
        // One countChanged for each save that altered the count: 70 saves, from 150 to 220 rows.
        QCOMPARE(countChanged.size(), 70);
        QCOMPARE(traffic.count(), 220);
        QCOMPARE(names(traffic), namesInFile(*m_context, PacketQuery::Traffic));
        // The model hands out the context's own objects.
        QCOMPARE(traffic.entityAt(5).get(), m_context->fetch(PacketQuery::Traffic, 1, 5).first().get());
        const Packet packet = traffic.packetAt(0);
        QCOMPARE(packet.name, QStringLiteral("new69"));
        QCOMPARE(traffic.index(0, 0).data(PacketListModel::TrafficImageRole).toString(), QStringLiteral("rx_udp"));
    }

    // Saves of new traffic in quick succession, as a burst of datagrams makes them: each
    // group lands where the file sorts it, nothing goes missing, and a chosen row stays on
    // its record. Times are offsets from the newest old record's; a group may hold records
    // older than the top row (a clock set back), equal to it, or newer.
    void burstOfRecordsLandsInFileOrder_data()
    {
        QTest::addColumn<QList<QList<int>>>("groups");
        QTest::addColumn<bool>("readFarOnly"); // only rows far down were read: the top page is not at hand
        QTest::addColumn<bool>("deleteTopFirst");
        // Offsets are in milliseconds and the old records are 10 apart, so -30, -40 and -500 each
        // tie with an old record and the new one goes just above it. In {1, -40, 2} the old rows
        // separate one record from the other two, so that group needs two ranges. With the top row
        // deleted the newest old record is at -10, and -1 is then a new top.
        const QList<QList<int>> newer = {{1, 2, 3}, {4}, {5, 6, 7, 8, 9, 10, 11}, {12, 13}, {14, 15, 16}};
        QTest::newRow("newer, top shown") << newer << false << false;
        QTest::newRow("newer, top not read") << newer << true << false;
        QTest::newRow("same time as the top") << QList<QList<int>>{{0, 0}, {0}, {0, 0, 0}} << false << false;
        QTest::newRow("clock set back") << QList<QList<int>>{{1, 2}, {-30, -30}, {3}, {-500}} << false << false;
        QTest::newRow("one old in a group") << QList<QList<int>>{{1, -40, 2}, {3, 4}} << true << false;
        QTest::newRow("top row deleted, then between") << QList<QList<int>>{{-1}, {1}} << false << true;
    }

    void burstOfRecordsLandsInFileOrder()
    {
        QFETCH(QList<QList<int>>, groups);
        QFETCH(bool, readFarOnly);
        QFETCH(bool, deleteTopFirst);
        constexpr qint64 kNewest = 100000;
        // old299 gets kNewest itself and old0 gets kNewest - 2990, so row r holds old(299 - r).
        for (int i = 0; i < 300; ++i)
            add(*m_context, QStringLiteral("old%1").arg(i), 1, kNewest - 300 * 10 + (i + 1) * 10);
        m_context->save();
        PacketListModel traffic(m_context, PacketQuery::Traffic);
        QAbstractItemModelTester tester(&traffic, QAbstractItemModelTester::FailureReportingMode::QtTest);
        if (readFarOnly) {
            // More pages than are kept: the top ones leave the cache.
            for (int row = traffic.rowCount() - 1; row >= 100; --row)
                QVERIFY(traffic.entityAt(row));
        } else {
            QCOMPARE(traffic.index(0, 0).data(PacketListModel::NameRole).toString(), QStringLiteral("old299"));
        }
        // The deletion is saved before the spies exist, so its signals are not counted. It leaves
        // a gap between kNewest - 10 and kNewest for the data row to insert into.
        if (deleteTopFirst) {
            m_context->deleteEntity(traffic.entityAt(0));
            m_context->save();
        }
        // Row 120 is about 1200 ms older than the newest record, below even the -500 offset. Every
        // insert therefore lands above it, and the persistent index has to move down with its
        // record. The store key is kept to prove that it is still the same record.
        const QPersistentModelIndex chosen = traffic.index(120, 0);
        const qint64 chosenKey = traffic.entityAt(120)->storeKey();
        Signals sig(&traffic);

        int made = 0;
        for (const QList<int> &group : groups) {
            // made runs on across the groups, so every new record has a name of its own and the
            // final comparison notices a swap or a loss.
            for (int offset : group)
                add(*m_context, QStringLiteral("new%1").arg(made++), 1, kNewest + offset);
            m_context->save();
            QVERIFY(chosen.isValid());
            QCOMPARE(traffic.entityAt(chosen.row())->storeKey(), chosenKey);
            QCOMPARE(traffic.index(0, 0).data(PacketListModel::NameRole).toString(),
                     m_context->fetch(PacketQuery::Traffic, 1).first()->name().value_or(QString()));
        }
        QCOMPARE(sig.reset.size(), 0);
        // Exact inserts: a group in one range, or in more where old rows come between.
        QVERIFY(sig.inserted.size() >= groups.size());
        QCOMPARE(traffic.rowCount(), 300 - int(deleteTopFirst) + made);
        QCOMPARE(names(traffic), namesInFile(*m_context, PacketQuery::Traffic));
    }

    void scrollingEitherWayFollowsTheFileOrder_data()
    {
        // The query travels as an int and is cast back to PacketQuery in the test.
        QTest::addColumn<int>("query");
        QTest::newRow("traffic") << int(PacketQuery::Traffic);
        QTest::newRow("stored packets") << int(PacketQuery::StoredPackets);
    }

    void scrollingEitherWayFollowsTheFileOrder()
    {
        QFETCH(int, query);
        // Ties on the sort attribute across page edges, and some absent ones (they sort to
        // one end), so the page fetches next to a cached page meet every edge case.
        for (int i = 0; i < 700; ++i) {
            // i / 5 gives runs of five equal names and times, 140 different values in all. The
            // bool serves as the traffic value: 1 for the log, 0 for stored packets.
            auto record = add(*m_context, QStringLiteral("n%1").arg(i / 5), query == int(PacketQuery::Traffic), 1000 + i / 5);
            // Hits i = 0, 97, 194 and so on up to 679, eight records. Both attributes are cleared
            // so that either query has rows without its sort attribute.
            if (i % 97 == 0) {
                record->setTimestamp(std::nullopt);
                record->setName(std::nullopt);
            }
        }
        m_context->save();
        const auto inFile = m_context->fetch(PacketQuery(query));
        QCOMPARE(inFile.size(), 700);
        for (bool downwards : {true, false}) {
            // A new model for each direction starts with nothing read. Going down, pages are
            // reached from the rows above them; going up, from the rows below.
            PacketListModel model(m_context, PacketQuery(query));
            for (int i = 0; i < 700; ++i) {
                const int row = downwards ? i : 699 - i;
                QCOMPARE(model.entityAt(row).get(), inFile[row].get());
            }
        }
    }

    // Each step depends on the rows the previous one left, so the order of the blocks matters. The
    // signal counts also run on from step to step.
    void deleteAndChangeAreExact()
    {
        for (const char *name : {"a", "b", "c", "d"})
            add(*m_context, QString::fromLatin1(name), 0);
        m_context->save();
        PacketListModel packets(m_context, PacketQuery::StoredPackets);
        QAbstractItemModelTester tester(&packets, QAbstractItemModelTester::FailureReportingMode::QtTest);
        Signals sig(&packets);

        m_context->deleteEntity(packets.entityAt(1));
        m_context->save();
        QCOMPARE(sig.removed.size(), 1);
        QCOMPARE(sig.removedRange(0), qMakePair(1, 1));
        QCOMPARE(names(packets), QStringList({"a", "c", "d"}));

        packets.entityAt(1)->setPort(42); // stays where it is
        m_context->save();
        QCOMPARE(sig.changed.size(), 1);
        QCOMPARE(sig.changed[0][0].value<QModelIndex>().row(), 1);
        QCOMPARE(packets.index(1, 0).data(PacketListModel::PortRole).toInt(), 42);

        packets.entityAt(0)->setName(QStringLiteral("z")); // moves to the end
        m_context->save();
        QCOMPARE(names(packets), QStringList({"c", "d", "z"}));
        // A move is reported as a remove followed by an insert. "a" leaves row 0, and the insert
        // row counts in the list after that: "c" and "d" are 0 and 1, so "z" goes in at 2. This is
        // the second removal, after that of "b", hence index 1.
        QCOMPARE(sig.removedRange(1), qMakePair(0, 0));
        QCOMPARE(sig.insertedRange(0), qMakePair(2, 2));

        packets.entityAt(0)->setTraffic(1); // leaves the packet list
        m_context->save();
        QCOMPARE(names(packets), QStringList({"d", "z"}));
        QCOMPARE(sig.reset.size(), 0);
    }

    void mixedSaveIsAppliedExactly()
    {
        // t000 is at 10000 and t199 at 11990, so row r holds t(199 - r). The names are padded to
        // three digits.
        for (int i = 0; i < 200; ++i)
            add(*m_context, QStringLiteral("t%1").arg(i, 3, 10, QLatin1Char('0')), 1, 10000 + i * 10);
        m_context->save();
        PacketListModel traffic(m_context, PacketQuery::Traffic);
        QAbstractItemModelTester tester(&traffic, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Reading every 37th row loads scattered parts of the list, so the save has to correct
        // cached rows in several places.
        for (int row = 0; row < traffic.rowCount(); row += 37)
            QVERIFY(traffic.entityAt(row));
        Signals sig(&traffic);

        // Deletes next to each other and apart, a move, new rows at the top, in the middle
        // and at the end, and a change in place, all in one save.
        for (int row : {150, 10, 11, 12, 120})
            m_context->deleteEntity(traffic.entityAt(row));
        // 10005 falls between t000 and t001, the two oldest of the original rows.
        traffic.entityAt(50)->setTimestamp(QDateTime::fromMSecsSinceEpoch(10000 + 5)); // to near the end
        traffic.entityAt(60)->setHexstring(QStringLiteral("ff"));
        add(*m_context, QStringLiteral("top1"), 1, 90000);
        add(*m_context, QStringLiteral("top2"), 1, 90001);
        // 10995 falls between t099 at 10990 and t100 at 11000.
        add(*m_context, QStringLiteral("middle"), 1, 10000 + 995);
        add(*m_context, QStringLiteral("last"), 1, 1);
        add(*m_context, QStringLiteral("a packet"), 0);
        m_context->save();

        QCOMPARE(sig.reset.size(), 0);
        // Five deleted and four log records added. The move leaves the count alone, and "a packet"
        // belongs to the other list.
        QCOMPARE(traffic.rowCount(), 200 - 5 + 4);
        QCOMPARE(names(traffic), namesInFile(*m_context, PacketQuery::Traffic));
        // Only the hexstring edit counts as a change in place. The signal's row is looked up after
        // the save, so it must be the final one: row 60 loses three deleted rows and the moved one
        // above it and gains two at the top, giving 58.
        QCOMPARE(sig.changed.size(), 1);
        QCOMPARE(traffic.index(sig.changed[0][0].value<QModelIndex>().row(), 0)
                     .data(PacketListModel::HexstringRole)
                     .toString(),
                 QStringLiteral("ff"));
    }

    void clearingTheLogRemovesOneRange()
    {
        PacketListModel traffic(m_context, PacketQuery::Traffic);
        PacketListModel packets(m_context, PacketQuery::StoredPackets);
        QAbstractItemModelTester tester(&traffic, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // A large save of new records is still an insert.
        add(*m_context, QStringLiteral("t-first"), 1, 500);
        m_context->save();
        Signals bulk(&traffic);
        for (int i = 0; i < 1500; ++i)
            add(*m_context, QStringLiteral("t%1").arg(i), 1, (i % 2) ? 1000 + i : 400 - i / 10);
        add(*m_context, QStringLiteral("kept"), 0);
        m_context->save();
        QCOMPARE(bulk.reset.size(), 0);
        QVERIFY(bulk.inserted.size() >= 2);
        QCOMPARE(traffic.count(), 1501);
        QCOMPARE(names(traffic), namesInFile(*m_context, PacketQuery::Traffic));

        Signals sig(&traffic);
        Signals packetSignals(&packets);
        // The records come from the context, not the model, and the deletions share one save. All
        // 1501 rows are adjacent, so they must be reported as the single range 0 to 1500.
        for (const auto &record : m_context->fetch(PacketQuery::Traffic))
            m_context->deleteEntity(record);
        m_context->save();
        QCOMPARE(sig.removed.size(), 1);
        QCOMPARE(sig.removedRange(0), qMakePair(0, 1500));
        QCOMPARE(traffic.count(), 0);
        QCOMPARE(packets.count(), 1);
        QCOMPARE(packetSignals.removed.size() + packetSignals.reset.size(), 0);
    }

    // The whole log in one statement: loaded records learn they are gone, the stored packets,
    // their counts and the row keys carry on, and a record still unsaved is written after it.
    void clearTrafficEmptiesTheLogInOneStatement()
    {
        PacketListModel traffic(m_context, PacketQuery::Traffic);
        PacketListModel packets(m_context, PacketQuery::StoredPackets);
        QAbstractItemModelTester tester(&traffic, QAbstractItemModelTester::FailureReportingMode::QtTest);
        for (int i = 0; i < 40; ++i)
            add(*m_context, QStringLiteral("t%1").arg(i), 1, 1000 + i);
        add(*m_context, QStringLiteral("kept"), 0);
        m_context->save();
        const qint64 keyBefore = m_context->lastStoreKey();
        // Holding a reference across the clear keeps the object alive, so it can be asked
        // afterwards whether it knows it was deleted.
        const PacketEntityRef shown = traffic.entityAt(3);
        QVERIFY(shown);
        const PacketEntityRef pendingDelete = traffic.entityAt(5);
        // Deleted but not yet saved, so it is still a row in the file and in the model. The clear
        // therefore counts 40 and removes rows 0 to 39, this one included.
        m_context->deleteEntity(pendingDelete);

        Signals sig(&traffic);
        Signals packetSignals(&packets);
        // The signals are checked without a save() in between, so clearTraffic() has to finish the
        // work before it returns. A second call finds nothing and returns 0.
        QCOMPARE(clearTraffic(*m_context), 40);
        QCOMPARE(sig.removed.size(), 1);
        QCOMPARE(sig.removedRange(0), qMakePair(0, 39));
        QCOMPARE(sig.reset.size(), 0);
        QCOMPARE(traffic.count(), 0);
        QVERIFY(shown->isDeleted());
        QCOMPARE(m_context->count(PacketQuery::Traffic), 0);
        QCOMPARE(packets.count(), 1);
        QCOMPARE(names(packets), QStringList({"kept"}));
        QCOMPARE(packetSignals.removed.size() + packetSignals.reset.size() + packetSignals.inserted.size(), 0);
        QCOMPARE(clearTraffic(*m_context), 0);

        // Created before the next clear, saved by it: written after the log went.
        add(*m_context, QStringLiteral("new"), 1, 5000);
        // Asked for after the record was added, yet it removes only what the file already holds.
        // The save runs the clear first and then writes "new", which therefore survives.
        m_context->deleteAll(PacketQuery::Traffic);
        Signals after(&traffic);
        m_context->save();
        QCOMPARE(names(traffic), QStringList({"new"}));
        QCOMPARE(after.inserted.size(), 1);
        // Keys must go on rising after the log was emptied. Starting again from a low number would
        // give a new record the key of a deleted one.
        QVERIFY(m_context->lastStoreKey() > keyBefore);

        // Another connection reads the same file: counts, rows and keys agree.
        auto other = openStore(path());
        ViewContext &theirs = other->container().viewContext();
        QCOMPARE(theirs.count(PacketQuery::Traffic), 1);
        QCOMPARE(theirs.count(PacketQuery::StoredPackets), 1);
        QCOMPARE(namesInFile(theirs, PacketQuery::StoredPackets), QStringList({"kept"}));
        auto more = add(theirs, QStringLiteral("theirs"), 1, 6000);
        theirs.save();
        QVERIFY(more->storeKey() > keyBefore);
        // The write came from the other store, so this context learns of it only by looking. At
        // 6000 "theirs" sorts above "new" at 5000.
        QVERIFY(m_context->checkForExternalChanges());
        QCOMPARE(names(traffic), QStringList({"theirs", "new"}));
    }

    // A long log gets a position index off the main thread; rows read through it are the
    // rows the file has at those positions, also after new records on top, and a deletion
    // drops it until it is built again.
    void longLogReadsThroughItsPositionIndex()
    {
        constexpr int kRows = 60000;
        // The rows go in through plain SQL on the context's own connection, in one transaction and
        // without making 60000 entities. The model is created after the commit and so counts them
        // from the file.
        sqlite3 *db = m_context->database();
        QCOMPARE(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt *insert = nullptr;
        QCOMPARE(sqlite3_prepare_v2(db,
                                    "INSERT INTO PacketEntity (name, timestamp, toip, tcporudp, traffic)"
                                    " VALUES (?1, ?2, 'You', 'UDP', 1)",
                                    -1, &insert, nullptr),
                 SQLITE_OK);
        for (int i = 0; i < kRows; ++i) {
            const QByteArray name = "r" + QByteArray::number(i);
            // SQLITE_TRANSIENT makes SQLite copy the text at once, as it may not keep a pointer
            // into name, which dies with each pass. Parameter numbers start at 1.
            sqlite3_bind_text(insert, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            // Pairs of records share a time: the row key orders them.
            sqlite3_bind_int64(insert, 2, 1600000000000 + i / 2);
            QCOMPARE(sqlite3_step(insert), SQLITE_DONE);
            // A statement that has been stepped must be reset before new values can be bound to
            // it.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        QCOMPARE(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

        PacketListModel traffic(m_context, PacketQuery::Traffic);
        QCOMPARE(traffic.count(), kRows);
        // The index is not there when the constructor returns. QTRY_VERIFY keeps the event loop
        // running while it waits, so the finished index can be delivered.
        QTRY_VERIFY(traffic.hasPositionIndex());
        // Fetches one record at the offset by itself as the reference. A row past the end gives an
        // empty fetch and counts as a disagreement.
        auto agrees = [&](int row) {
            const auto inFile = m_context->fetch(PacketQuery::Traffic, 1, row);
            return !inFile.isEmpty()
                && traffic.index(row, 0).data(PacketListModel::NameRole).toString() == inFile.first()->name();
        };
        // Both ends of the list, and positions on either side of 64 and 4096, where an off-by-one
        // error would show.
        const QList<int> rows{0, 1, 63, 64, 4095, 4096, 4097, 30000, 55904, 55905, kRows - 2, kRows - 1};
        for (int row : rows)
            QVERIFY2(agrees(row), qPrintable(QString::number(row)));

        add(*m_context, QStringLiteral("newest"), 1, 1700000000000);
        m_context->save();
        // A record on top must not cost the index. Every older row is now one further down, hence
        // row + 1 below; the last of these is row 60000 of 60001.
        QVERIFY(traffic.hasPositionIndex());
        QCOMPARE(traffic.index(0, 0).data(PacketListModel::NameRole).toString(), QStringLiteral("newest"));
        for (int row : rows)
            QVERIFY2(agrees(row + 1), qPrintable(QString::number(row + 1)));

        m_context->deleteEntity(traffic.entityAt(20000));
        m_context->save();
        // Checked straight after the save, before the event loop runs: the drop must already be in
        // effect when save() returns, or rows below the deleted one would be read one position
        // off.
        QVERIFY(!traffic.hasPositionIndex());
        QTRY_VERIFY(traffic.hasPositionIndex());
        for (int row : rows)
            QVERIFY2(agrees(row), qPrintable(QString::number(row)));
    }

    // Here the model sits on the second store's context and m_context plays the outside writer, so
    // nothing reaches the model until theirs looks at the file.
    void otherConnectionsRecordsShowAtTheTop()
    {
        auto other = openStore(path());
        ViewContext &theirs = other->container().viewContext();
        add(*m_context, QStringLiteral("first"), 1, 1000);
        m_context->save();
        PacketListModel traffic(&theirs, PacketQuery::Traffic);
        QAbstractItemModelTester tester(&traffic, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(names(traffic), QStringList({"first"}));
        Signals sig(&traffic);

        add(*m_context, QStringLiteral("second"), 1, 2000);
        m_context->save();
        add(*m_context, QStringLiteral("third"), 1, 3000);
        m_context->save();
        QVERIFY(theirs.checkForExternalChanges());
        // Two outside saves are found by one look, so both rows arrive as a single range, 0 to 1.
        QCOMPARE(sig.inserted.size(), 1);
        QCOMPARE(sig.insertedRange(0), qMakePair(0, 1));
        QCOMPARE(sig.reset.size(), 0);
        QCOMPARE(names(traffic), QStringList({"third", "second", "first"}));

        // Without anyone asking: the context looks by itself within a second.
        add(*m_context, QStringLiteral("fourth"), 1, 4000);
        m_context->save();
        // Created after the save but before the event loop runs, so the context cannot have
        // noticed the record yet and the signal is not missed.
        QSignalSpy detected(&theirs, &ViewContext::externalChangesDetected);
        QTRY_COMPARE_WITH_TIMEOUT(traffic.count(), 4, 3000);
        QCOMPARE(traffic.index(0, 0).data(PacketListModel::NameRole).toString(), QStringLiteral("fourth"));
        QCOMPARE(sig.reset.size(), 0);
        // A caller polling for itself still hears of it, once, and gets no second signal.
        QVERIFY(theirs.checkForExternalChanges());
        QVERIFY(!theirs.checkForExternalChanges());
        QCOMPARE(detected.size(), 1);
        m_context->deleteEntity(m_context->fetch(PacketQuery::Traffic).first());
        m_context->save();
        QVERIFY(theirs.checkForExternalChanges());

        // Anything else from outside is re-read.
        m_context->deleteEntity(m_context->fetch(PacketQuery::Traffic, 1, 1).first());
        m_context->save();
        QVERIFY(theirs.checkForExternalChanges());
        QCOMPARE(names(traffic), QStringList({"third", "first"}));
        QCOMPARE(traffic.count(), 2);
    }

    // Checks that the names are present, not that the set is complete, so a new role does not
    // break this test. A missing one is named in the failure message.
    void rolesAreTheAttributeNames()
    {
        PacketListModel model(m_context, PacketQuery::Traffic);
        const auto roles = model.roleNames();
        for (const char *name : {"id", "name", "asciistring", "errorstring", "fromip", "fromport", "hexstring", "port",
                                 "requestpath", "tcporudp", "timestamp", "toip", "traffic", "trafficImage",
                                 "replyTo", "rttMs", "replyLine"})
            QVERIFY2(roles.values().contains(name), name);
        auto record = add(*m_context, QStringLiteral("r"), 1, 1234);
        record->setPort(7);
        m_context->save();
        const QModelIndex row = model.index(0, 0);
        QCOMPARE(row.data(PacketListModel::PortRole).toInt(), 7);
        QCOMPARE(row.data(PacketListModel::TimestampRole).toDateTime().toMSecsSinceEpoch(), 1234);
        QCOMPARE(row.data(PacketListModel::IdRole).toString(), record->id()->toString(QUuid::WithoutBraces));
        QCOMPARE(row.data(PacketListModel::ErrorstringRole).toString(), QString());
        // A record that answers nothing: empty texts and no number, so the row shows no line.
        QCOMPARE(row.data(PacketListModel::ReplyToRole).toString(), QString());
        // An absent time is an invalid variant and not 0, which could be taken for a measured
        // value.
        QVERIFY(!row.data(PacketListModel::RttMsRole).isValid());
        QCOMPARE(row.data(PacketListModel::ReplyLineRole).toString(), QString());

        const QUuid sentId = QUuid::createUuid();
        // Both attributes are set on a record already in the list and saved together, so they make
        // one dataChanged and the plain index in row stays usable.
        record->setReplyTo(sentId);
        record->setRttMs(12.345);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        m_context->save();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(row.data(PacketListModel::ReplyToRole).toString(), sentId.toString(QUuid::WithoutBraces));
        QCOMPARE(row.data(PacketListModel::RttMsRole).toDouble(), 12.345);
        // The role hands out the full 12.345, while the line shows one decimal: 12.3.
        QCOMPARE(row.data(PacketListModel::ReplyLineRole).toString(), QStringLiteral("Reply after 12.3 ms"));
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop that the waiting tests
// need without a display. The .moc include below is needed because the class with Q_OBJECT is
// defined in a source file.
QTEST_GUILESS_MAIN(TestPacketListModel)
#include "tst_packetlistmodel.moc"
