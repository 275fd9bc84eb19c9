#include "packet/packet.h"
#include "models/packetlistmodel.h"
#include "store/persistence.h"
#include "store/storeschema.h"
#include "store/trafficlogreader.h"
#include "store/trafficmatchcount.h"
#include "store/trafficsearchrules.h"
#include "store/walcheckpointer.h"
#include "teststore.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sqlite3.h>

#include <limits>

#include <signal.h>

// The count triggers as files up to version 9 hold them, for the files the tests write in
// an older form (string literals, so that they join the SQL around them).
#define PACKET_COUNT_TRIGGERS_UP_TO_VERSION_9                                                                     \
    "CREATE TRIGGER PacketCount_insert AFTER INSERT ON PacketEntity BEGIN"                                     \
    " INSERT INTO PacketCount (traffic, n) VALUES (NEW.traffic, 1)"                                            \
    " ON CONFLICT (traffic) DO UPDATE SET n = n + 1; END;"                                                     \
    "CREATE TRIGGER PacketCount_delete AFTER DELETE ON PacketEntity BEGIN"                                     \
    " UPDATE PacketCount SET n = n - 1 WHERE traffic = OLD.traffic; END;"                                      \
    "CREATE TRIGGER PacketCount_update AFTER UPDATE OF traffic ON PacketEntity"                                \
    " WHEN OLD.traffic IS NOT NEW.traffic BEGIN"                                                               \
    " UPDATE PacketCount SET n = n - 1 WHERE traffic = OLD.traffic;"                                           \
    " INSERT INTO PacketCount (traffic, n) VALUES (NEW.traffic, 1)"                                            \
    " ON CONFLICT (traffic) DO UPDATE SET n = n + 1; END;"

namespace {

// A second, bare connection to the same file, for what the program itself never does.
// The rows of the search index that hold a phrase, as the index writes it for records of `kind`.
QByteArray phraseCount(int kind, QStringView phrase)
{
    return "SELECT count(*) FROM TrafficSearch WHERE TrafficSearch MATCH '\"" + searchAlphabet(kind, phrase).toUtf8()
        + "\"'";
}

struct RawDb {
    sqlite3 *db = nullptr;
    explicit RawDb(const QString &path)
    {
        sqlite3_open(QFile::encodeName(path).constData(), &db);
        // The store's search indexer takes the write lock now and then, as it does in use.
        sqlite3_busy_timeout(db, 10000);
    }
    ~RawDb() { sqlite3_close(db); }
    bool exec(const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    qint64 value(const char *sql)
    {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        const qint64 result = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return result;
    }
};

QByteArray fileHash(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

Packet fullPacket()
{
    Packet p;
    p.name = QStringLiteral("Echo ü");
    p.asciistring = QStringLiteral("hi\\n");
    p.errorstring = QStringLiteral("Failed to connect");
    p.fromip = QStringLiteral("You");
    p.hexstring = QStringLiteral("68 69 0a");
    p.port = 5005;
    p.fromport = -7;
    p.requestpath = QStringLiteral("/x");
    p.tcporudp = QStringLiteral("UDP");
    p.toip = QStringLiteral("::1");
    p.timestamp = QDateTime::fromMSecsSinceEpoch(1700000000123);
    p.traffic = 1;
    return p;
}

void savePacket(ViewContext &context, const Packet &packet)
{
    auto record = context.createEntity();
    fillEntity(packet, *record);
    record->setId(QUuid::createUuid());
    context.save();
}

// The descriptors this process holds open now.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

// A checkpoint that copies the whole log into the file and truncates it: it succeeds only
// when no connection keeps a read transaction open on an older part of the log.
bool walTruncates(const QString &path)
{
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    // Waits out the search indexer's short write transactions, not a reader that never ends.
    sqlite3_busy_timeout(db, 3000);
    // A connection checkpoints only once it has read the file through the log.
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    int logFrames = -1;
    int copied = -1;
    const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copied);
    sqlite3_close(db);
    return rc == SQLITE_OK && logFrames == 0 && QFileInfo(path + QStringLiteral("-wal")).size() == 0;
}

// Traffic records by the thousand in one transaction on the store's own connection, timed
// from `fromMs` up.
void insertTraffic(ViewContext &context, int count, qint64 fromMs)
{
    sqlite3 *db = context.database();
    sqlite3_stmt *insert = nullptr;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO PacketEntity (name, timestamp, toip, tcporudp, asciistring, traffic)"
                       " VALUES ('bulk', ?1, 'You', 'UDP', 'bulk payload', 1)",
                       -1, &insert, nullptr);
    for (int i = 0; i < count; ++i) {
        sqlite3_bind_int64(insert, 1, fromMs + i);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// Child modes: the test binary run as another process.
int runChild(const QStringList &args)
{
    const QString mode = args.value(1);
    if (mode == QLatin1String("save-fails")) {
        auto controller = openStore(args.value(2));
        if (!controller)
            return 3;
        RawDb raw(args.value(2));
        raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON PacketEntity BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
        savePacket(controller->container().viewContext(), fullPacket());
        return 0; // not reached: the failed save stops the program
    }
    if (mode == QLatin1String("damaged-read")) {
        // Reads through a damaged file; every operation must stop the program instead of
        // returning. Exit status 0 means it answered as if nothing were wrong.
        auto controller = openStore(args.value(2));
        if (!controller)
            return 3;
        ViewContext &context = controller->container().viewContext();
        const QString operation = args.value(3);
        PacketEntity::SortKey newest;
        newest.traffic = 1;
        newest.timestampMs = std::numeric_limits<qint64>::max();
        newest.storeKey = std::numeric_limits<qint64>::max();
        if (operation == QLatin1String("fetch")) {
            context.fetch(PacketQuery::Traffic);
        } else if (operation == QLatin1String("fetchAfter")) {
            context.fetchAfter(PacketQuery::Traffic, newest, std::numeric_limits<qint64>::max());
        } else if (operation == QLatin1String("count")) {
            context.count(PacketQuery::Traffic);
        } else if (operation == QLatin1String("countBefore")) {
            PacketEntity::SortKey oldest = newest;
            oldest.timestampMs = 0;
            context.countBefore(PacketQuery::Traffic, oldest);
        } else if (operation == QLatin1String("traffic model")) {
            PacketListModel model(&context, PacketQuery::Traffic);
            for (int row = 0; row < model.rowCount(); ++row)
                model.index(row).data(PacketListModel::NameRole);
        } else if (operation == QLatin1String("position index")) {
            PacketListModel model(&context, PacketQuery::Traffic);
            QDeadlineTimer deadline(20000);
            while (!model.hasPositionIndex() && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        } else {
            return 2;
        }
        return 0;
    }
    if (mode == QLatin1String("indexer")) {
        // The store open and its search indexer at work, until the test kills the process.
        auto controller = openStore(args.value(2));
        if (!controller)
            return 3;
        for (;;)
            QThread::msleep(100);
    }
    if (mode == QLatin1String("writer")) {
        auto controller = openStore(args.value(2));
        if (!controller)
            return 3;
        const int n = args.value(3).toInt();
        Packet packet = fullPacket();
        for (int i = 0; i < n; ++i) {
            packet.name = args.value(4) + QString::number(i);
            savePacket(controller->container().viewContext(), packet);
        }
        return 0;
    }
    return 2;
}

} // namespace

class TestStore : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString &name = QStringLiteral("Wirelark.sqlite")) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    void cleanup()
    {
        for (const QString &file : QDir(m_dir.path()).entryList(QDir::Files))
            QFile::remove(m_dir.filePath(file));
    }

    void savedRecordsSurviveReopening()
    {
        const Packet packet = fullPacket();
        const QUuid id = QUuid::createUuid();
        {
            auto store = openStore(path());
            QVERIFY(store);
            auto record = store->container().viewContext().createEntity();
            fillEntity(packet, *record);
            record->setId(id);
            store->container().viewContext().save();
        }
        auto store = openStore(path());
        QVERIFY(store);
        const auto records = store->container().viewContext().fetch(PacketQuery::Traffic);
        QCOMPARE(records.size(), 1);
        const PacketEntity &r = *records.first();
        QCOMPARE(r.id(), id);
        QCOMPARE(r.name(), packet.name);
        QCOMPARE(r.asciistring(), packet.asciistring);
        QCOMPARE(r.errorstring(), packet.errorstring);
        QCOMPARE(r.fromip(), packet.fromip);
        QCOMPARE(r.fromport(), -7);
        QCOMPARE(r.hexstring(), packet.hexstring);
        QCOMPARE(r.port(), 5005);
        QCOMPARE(r.requestpath(), packet.requestpath);
        QCOMPARE(r.tcporudp(), packet.tcporudp);
        QCOMPARE(r.timestamp()->toMSecsSinceEpoch(), 1700000000123);
        // Read in UTC: the lines that show local time convert when they are made.
        QCOMPARE(r.timestamp()->timeSpec(), Qt::UTC);
        QCOMPARE(r.toip(), packet.toip);
        QCOMPARE(r.traffic(), qint16(1));
        QCOMPARE(store->container().viewContext().count(PacketQuery::StoredPackets), 0);
    }

    void absentValuesReadBackAbsent()
    {
        {
            auto store = openStore(path());
            auto record = store->container().viewContext().createEntity();
            record->setName(QStringLiteral("only a name"));
            store->container().viewContext().save();
        }
        auto store = openStore(path());
        const auto records = store->container().viewContext().fetch(PacketQuery::StoredPackets);
        QCOMPARE(records.size(), 1);
        const PacketEntity &r = *records.first();
        QCOMPARE(r.name(), QStringLiteral("only a name"));
        QVERIFY(!r.id() && !r.asciistring() && !r.errorstring() && !r.fromip() && !r.hexstring());
        QVERIFY(!r.requestpath() && !r.tcporudp() && !r.timestamp() && !r.toip());
        QCOMPARE(r.port(), 0);
        QCOMPARE(r.fromport(), 0);
        QCOMPARE(r.traffic(), qint16(0));
        // Ports and traffic are numbers in the file, never NULL.
        RawDb raw(path());
        QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity WHERE typeof(port) = 'integer' AND "
                           "typeof(fromport) = 'integer' AND typeof(traffic) = 'integer'"),
                 1);
        QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity WHERE timestamp IS NULL AND id IS NULL"), 1);
    }

    void fromEntityOfNamelessRecordIsDefault()
    {
        PacketEntity record;
        record.setAsciistring(QStringLiteral("payload"));
        record.setPort(80);
        record.setTcporudp(QStringLiteral("UDP"));
        const Packet packet = fromEntity(record);
        Packet expected;
        expected.id = packet.id;
        expected.timestamp = packet.timestamp;
        QCOMPARE(packet, expected);
        QVERIFY(qAbs(packet.timestamp.msecsTo(QDateTime::currentDateTime())) < 60000);
    }

    void fromEntityWithoutMethodReadsTcp()
    {
        PacketEntity record;
        record.setName(QStringLiteral("n"));
        const Packet packet = fromEntity(record);
        QCOMPARE(packet.tcporudp, QStringLiteral("tcp"));
        QCOMPARE(packet.asciistring, QString());
        QVERIFY(packet.timestamp.isValid());
    }

    void conversionsNeverShareIds()
    {
        PacketEntity record;
        fillEntity(fullPacket(), record);
        record.setId(QUuid::createUuid());
        const Packet a = fromEntity(record);
        const Packet b = fromEntity(record);
        QVERIFY(a.id != b.id);
        QVERIFY(a.id != *record.id());
        QVERIFY(a != b);
        Packet sameId = b;
        sameId.id = a.id;
        QCOMPARE(sameId, a);
    }

    void roundTripThroughTheFileIsExact()
    {
        Packet packet = fullPacket();
        packet.timestamp = QDateTime::currentDateTime();
        packet.isFavorite = true;
        packet.imageName = QStringLiteral("tx");
        {
            auto store = openStore(path());
            savePacket(store->container().viewContext(), packet);
        }
        auto store = openStore(path());
        const Packet back = fromEntity(*store->container().viewContext().fetch(PacketQuery::Traffic).first());
        QVERIFY(back.id != packet.id);
        QCOMPARE(back.isFavorite, false);
        QCOMPARE(back.imageName, QString());
        Packet expected = packet;
        expected.id = back.id;
        expected.isFavorite = false;
        expected.imageName.clear();
        QCOMPARE(back.timestamp, packet.timestamp); // to the millisecond
        QCOMPARE(back, expected);
    }

    void portsOutsideTheStoreAreClamped_data()
    {
        QTest::addColumn<qint64>("port");
        QTest::addColumn<qint32>("stored");
        QTest::addColumn<bool>("storable");
        constexpr qint64 max = std::numeric_limits<qint32>::max();
        constexpr qint64 min = std::numeric_limits<qint32>::min();
        QTest::newRow("largest") << max << qint32(max) << true;
        QTest::newRow("smallest") << min << qint32(min) << true;
        QTest::newRow("one above") << max + 1 << qint32(max) << false;
        QTest::newRow("one below") << min - 1 << qint32(min) << false;
        QTest::newRow("huge") << std::numeric_limits<qint64>::max() << qint32(max) << false;
        QTest::newRow("usual") << qint64(5005) << qint32(5005) << true;
    }

    void portsOutsideTheStoreAreClamped()
    {
        QFETCH(qint64, port);
        QFETCH(qint32, stored);
        QFETCH(bool, storable);
        for (bool asFromport : {false, true}) {
            Packet packet;
            (asFromport ? packet.fromport : packet.port) = port;
            QCOMPARE(packet.hasStorablePorts(), storable);
            PacketEntity record;
            fillEntity(packet, record);
            QCOMPARE(asFromport ? record.fromport() : record.port(), stored);
            QCOMPARE(asFromport ? record.port() : record.fromport(), 0);
        }
    }

    void packetsByNameAreTheListFilteredByName()
    {
        auto store = openStore(path());
        ViewContext &context = store->container().viewContext();
        for (const char *name : {"b", "a", "c", "a", "b"}) {
            Packet packet = fullPacket();
            packet.name = QString::fromLatin1(name);
            packet.traffic = 0;
            savePacket(context, packet);
        }
        Packet traffic = fullPacket();
        traffic.name = QStringLiteral("a");
        savePacket(context, traffic);
        // Unsaved changes: one "c" renamed to "a", one "b" to "z"; the list reads them by their new names.
        const QList<PacketEntityRef> all = context.fetch(PacketQuery::StoredPackets);
        for (const PacketEntityRef &record : all) {
            if (record->name() == QStringLiteral("c"))
                record->setName(QStringLiteral("a"));
            else if (record->name() == QStringLiteral("b") && record->storeKey() == 1)
                record->setName(QStringLiteral("z"));
        }
        for (const char *name : {"a", "b", "c", "z", "nobody", ""}) {
            QList<PacketEntityRef> expected;
            for (const PacketEntityRef &record : context.fetch(PacketQuery::StoredPackets)) {
                if (record->name() == QString::fromLatin1(name))
                    expected << record;
            }
            QCOMPARE(context.fetchStoredPacketsNamed(QString::fromLatin1(name)), expected);
        }
        QCOMPARE(context.fetchStoredPacketsNamed(QStringLiteral("a")).size(), 3);
    }

    // The start of an id finds the records whose id begins with it, whatever its length or
    // case, stored packets and traffic alike, by row key; a text that is not hex digits (or is
    // longer than an id) finds nothing, and records deleted but not saved are left out.
    void fetchByIdPrefix_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QList<int>>("expected"); // indexes into the ids below

        QTest::newRow("whole id") << "0123456789abcdef0123456789abcdef" << QList<int>{0};
        QTest::newRow("whole id, capitals") << "0123456789ABCDEF0123456789ABCDEF" << QList<int>{0};
        QTest::newRow("8 digits, shared") << "01234567" << QList<int>{0, 1, 2};
        QTest::newRow("9 digits: an odd half byte") << "012345678" << QList<int>{0, 1};
        QTest::newRow("9 digits, the next half byte") << "012345679" << QList<int>{2};
        QTest::newRow("31 digits") << "0123456789abcdef0123456789abcde" << QList<int>{0};
        QTest::newRow("all ones") << "ffffffff" << QList<int>{3};
        QTest::newRow("one digit") << "f" << QList<int>{3};
        QTest::newRow("no such start") << "01234566" << QList<int>{};
        QTest::newRow("not hex") << "0123456g" << QList<int>{};
        QTest::newRow("dashes are the caller's") << "01234567-89" << QList<int>{};
        QTest::newRow("longer than an id") << "0123456789abcdef0123456789abcdef0" << QList<int>{};
        QTest::newRow("empty") << "" << QList<int>{};
    }
    void fetchByIdPrefix()
    {
        QFETCH(QString, prefix);
        QFETCH(QList<int>, expected);
        auto store = openStore(path());
        ViewContext &context = store->container().viewContext();
        const QStringList ids{"01234567-89ab-cdef-0123-456789abcdef", "01234567-8000-0000-0000-000000000000",
                              "01234567-9fff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff",
                              "01234567-89ab-cdef-0123-456789abcdee"};
        QList<PacketEntityRef> records;
        for (qsizetype i = 0; i < ids.size(); ++i) {
            Packet packet = fullPacket();
            packet.traffic = qint16(i % 2);
            const PacketEntityRef record = context.createEntity();
            fillEntity(packet, *record);
            record->setId(QUuid::fromString(ids.at(i)));
            records << record;
        }
        context.save();
        // The last one goes at the next save: it is no longer there to be found.
        context.deleteEntity(records.last());
        QList<PacketEntityRef> wanted;
        for (int i : expected)
            wanted << records.at(i);
        QCOMPARE(context.fetchByIdPrefix(prefix, 10), wanted);
        if (wanted.size() > 1)
            QCOMPARE(context.fetchByIdPrefix(prefix, 1), wanted.first(1));
    }

    void pagesWalkTheWholeQueryInOrder_data()
    {
        QTest::addColumn<int>("pageSize");
        for (int size : {1, 2, 3, 7, 1000})
            QTest::addRow("pages of %d", size) << size;
    }

    void pagesWalkTheWholeQueryInOrder()
    {
        QFETCH(int, pageSize);
        auto store = openStore(path());
        ViewContext &context = store->container().viewContext();
        // Absent names and times, equal names and times, in both queries.
        for (int i = 0; i < 24; ++i) {
            const PacketEntityRef record = context.createEntity();
            if (i % 4 != 0)
                record->setName(QStringLiteral("n%1").arg(i % 3));
            if (i % 5 != 0)
                record->setTimestamp(QDateTime::fromMSecsSinceEpoch(1700000000000 + (i % 4) * 1000));
            record->setTraffic(i % 2);
        }
        context.save();
        // One loaded record deleted but not saved yet is left out, as fetch() leaves it out.
        const PacketEntityRef loaded = context.fetch(PacketQuery::Traffic).at(3);
        context.deleteEntity(context.fetch(PacketQuery::StoredPackets).at(2));

        for (PacketQuery query : {PacketQuery::StoredPackets, PacketQuery::Traffic}) {
            QList<qint64> expected, walked;
            for (const PacketEntityRef &record : context.fetch(query))
                expected << record->storeKey();
            std::optional<PacketEntity::SortKey> after;
            for (;;) {
                const QList<PacketEntityRef> page = context.readPage(query, after, pageSize);
                QVERIFY(page.size() <= pageSize);
                for (const PacketEntityRef &record : page) {
                    walked << record->storeKey();
                    // Loaded records come back as themselves; the others belong to no context.
                    QCOMPARE(record->context() != nullptr, record == loaded);
                }
                if (page.size() < pageSize)
                    break;
                after = page.last()->storedSortKey();
            }
            QCOMPARE(walked, expected);
        }
        QVERIFY(context.readPage(PacketQuery::Traffic, std::nullopt, 0).isEmpty());
    }

    void sameRowIsSameObjectAndUnusedRecordsAreReleased()
    {
        auto store = openStore(path());
        ViewContext &context = store->container().viewContext();
        std::weak_ptr<PacketEntity> weak;
        {
            auto record = context.createEntity();
            record->setName(QStringLiteral("a"));
            weak = record;
            context.save();
            QVERIFY(record->storeKey() > 0);
        }
        QVERIFY2(weak.expired(), "a saved record nobody holds must not be kept alive");
        const auto first = context.fetch(PacketQuery::StoredPackets);
        const auto second = context.fetch(PacketQuery::StoredPackets);
        QCOMPARE(first.size(), 1);
        QCOMPARE(first.first().get(), second.first().get());
    }

    void pendingChangesAreKeptAliveAndWritten()
    {
        auto store = openStore(path());
        ViewContext &context = store->container().viewContext();
        savePacket(context, fullPacket());
        QVERIFY(!context.hasChanges());
        {
            auto record = context.fetch(PacketQuery::Traffic).first();
            record->setPort(record->port()); // the same value is no change
            QVERIFY(!context.hasChanges());
            record->setPort(9);
            QVERIFY(context.hasChanges());
        }
        QSignalSpy saved(&context, &ViewContext::saved);
        context.save();
        QCOMPARE(saved.size(), 1);
        const auto changes = saved.first().first().value<SaveChanges>();
        QCOMPARE(changes.updated.size(), 1);
        QCOMPARE(changes.inserted.size(), 0);
        context.save(); // nothing pending: nothing written, no signal
        QCOMPARE(saved.size(), 1);
        auto other = openStore(path());
        QCOMPARE(other->container().viewContext().fetch(PacketQuery::Traffic).first()->port(), 9);
    }

    void theLogIsCheckpointedWhileSavesGoOn()
    {
        auto store = openStore(path());
        ViewContext &context = store->container().viewContext();
        const qint64 before = QFileInfo(path()).size();
        // Well past the checkpoint threshold, well below the limit at which a save would
        // checkpoint by itself: only the worker can copy these pages into the file.
        for (int i = 0; i < 400; ++i)
            savePacket(context, fullPacket());
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path()).size() > before, 10000);
        const qint64 walPages = QFileInfo(path() + QStringLiteral("-wal")).size() / 4096;
        QVERIFY2(walPages < WalCheckpointer::kHardLimitPages, qPrintable(QString::number(walPages)));
        auto other = openStore(path());
        QCOMPARE(other->container().viewContext().count(PacketQuery::Traffic), 400);
    }

    // Floods one after another, each saved in groups as the recorder commits them, while the
    // search indexer catches up beside it: the log's file never grows far past the
    // checkpoint threshold, in any round, and once the indexer has caught up in the pause
    // after a flood it is empty again, with nothing from outside checkpointing it.
    void theLogStaysBoundedOverRepeatedFloods()
    {
        auto store = openStore(path());
        ViewContext &context = store->container().viewContext();
        const QString wal = path() + QStringLiteral("-wal");
        RawDb raw(path());
        Packet packet = fullPacket();
        qint64 peak = 0;
        int saved = 0;
        for (int round = 0; round < 5; ++round) {
            for (int group = 0; group < 400; ++group) {
                for (int i = 0; i < 50; ++i, ++saved) {
                    const QByteArray payload = "flood " + QByteArray::number(round) + " datagram "
                        + QByteArray::number(saved) + " reading " + QByteArray::number(saved * 7919 % 100000);
                    packet.asciistring = QString::fromLatin1(payload);
                    packet.hexstring = QString::fromLatin1(payload.toHex(' '));
                    auto record = context.createEntity();
                    fillEntity(packet, *record);
                }
                context.save();
                peak = std::max(peak, QFileInfo(wal).size());
                QThread::msleep(2); // as the recorder groups its commits
            }
            QTRY_COMPARE_WITH_TIMEOUT(raw.value("SELECT indexedTo FROM TrafficSearchProgress"),
                                      raw.value("SELECT max(pk) FROM PacketEntity"), 60000);
            QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(wal).size(), 0, 30000);
        }
        // A few times the threshold at most, however busy the machine (it grew without end).
        QVERIFY2(peak < 8 * WalCheckpointer::kCheckpointPages * 4096, qPrintable(QString::number(peak)));
        QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity WHERE traffic > 0"), saved);
        QCOMPARE(raw.value("SELECT count(*) FROM TrafficSearch"), saved);
        const int kind = trafficKind(trafficDirection(packet.toip, packet.errorstring), trafficMethods(packet.tcporudp));
        QCOMPARE(raw.value(phraseCount(kind, u"datagram 4711 reading").constData()), 1);
    }

    void deletesAreWrittenAtTheSave()
    {
        auto store = openStore(path());
        ViewContext &context = store->container().viewContext();
        savePacket(context, fullPacket());
        auto unsaved = context.createEntity();
        context.deleteEntity(unsaved);
        auto record = context.fetch(PacketQuery::Traffic).first();
        const qint64 key = record->storeKey();
        context.deleteEntity(record);
        QVERIFY(record->isDeleted());
        QVERIFY(context.fetch(PacketQuery::Traffic).isEmpty());
        QCOMPARE(context.count(PacketQuery::Traffic), 1); // still in the file until the save
        QSignalSpy saved(&context, &ViewContext::saved);
        context.save();
        const auto changes = saved.first().first().value<SaveChanges>();
        QCOMPARE(changes.deleted.size(), 1);
        QCOMPARE(changes.deleted.first()->storeKey(), key);
        QCOMPARE(changes.inserted.size(), 0);
        auto other = openStore(path());
        QCOMPARE(other->container().viewContext().count(PacketQuery::Traffic), 0);
    }

    void failedSaveKeepsChangesPending()
    {
        auto store = openStore(path());
        ViewContext &context = store->container().viewContext();
        RawDb raw(path());
        QVERIFY(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON PacketEntity BEGIN SELECT RAISE(ABORT, 'disk refused'); END"));
        auto record = context.createEntity();
        record->setName(QStringLiteral("kept"));
        QSignalSpy saved(&context, &ViewContext::saved);
        const auto error = context.trySave();
        QVERIFY(error);
        QVERIFY2(error->message().startsWith(QLatin1String("Unresolved error ")), qPrintable(error->message()));
        QVERIFY(error->message().contains(QLatin1String("disk refused")));
        QVERIFY(context.hasChanges());
        QCOMPARE(record->storeKey(), 0);
        QCOMPARE(saved.size(), 0);
        QVERIFY(raw.exec("DROP TRIGGER refuse"));
        QVERIFY(!context.trySave());
        QCOMPARE(saved.size(), 1);
        QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity WHERE name = 'kept'"), 1);
    }

    void failedSaveStopsTheProgram()
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("save-fails"), path()});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 1);
        const QString err = QString::fromUtf8(child.readAllStandardError());
        QVERIFY2(err.startsWith(QLatin1String("Unresolved error ")) && err.contains(QLatin1String("disk refused")),
                 qPrintable(err));
    }

    void damagedFileStopsEveryRead_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QByteArray>("object"); // the table or index whose pages are damaged
        QTest::addColumn<bool>("leaves");       // three of its leaf pages, or its root page

        QTest::newRow("fetch") << "fetch" << QByteArray("PacketEntity") << true;
        QTest::newRow("fetch, table root") << "fetch" << QByteArray("PacketEntity") << false;
        QTest::newRow("fetchAfter") << "fetchAfter" << QByteArray("PacketEntity") << true;
        QTest::newRow("count") << "count" << QByteArray("PacketCount") << false;
        QTest::newRow("countBefore") << "countBefore" << QByteArray("PacketEntity_traffic_by_time") << true;
        QTest::newRow("traffic model rows") << "traffic model" << QByteArray("PacketEntity") << true;
        QTest::newRow("position index") << "position index" << QByteArray("PacketEntity_traffic_by_time") << true;
    }

    void damagedFileStopsEveryRead()
    {
        QFETCH(QString, operation);
        QFETCH(QByteArray, object);
        QFETCH(bool, leaves);
        // Enough records for the traffic model's position index, written once (in a folder
        // that cleanup() leaves alone).
        const QString pristine = path(QStringLiteral("pristine/traffic.sqlite"));
        if (!QFile::exists(pristine))
            QVERIFY(QDir().mkpath(path(QStringLiteral("pristine"))) && writeTrafficStore(pristine, 60000, 100));
        QVERIFY(QFile::copy(pristine, path()));
        QList<qint64> pages = storePages(path(), object, leaves);
        if (leaves) {
            QVERIFY(pages.size() >= 4);
            pages = {pages.at(pages.size() / 4), pages.at(pages.size() / 2), pages.at(pages.size() * 3 / 4)};
        }
        QVERIFY(damagePages(path(), pages));

        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("damaged-read"), path(), operation});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 1);
        const QString err = QString::fromUtf8(child.readAllStandardError());
        QVERIFY2(err.startsWith(QLatin1String("Unresolved error The store could not be read: database disk image is "
                                              "malformed")),
                 qPrintable(err));
    }

    void newerFileIsRefusedAndLeftUnchanged()
    {
        {
            RawDb raw(path());
            const QByteArray future = "CREATE TABLE future(x); INSERT INTO future VALUES (1); PRAGMA user_version = "
                                     + QByteArray::number(StoreSchema::kVersion + 1);
            QVERIFY(raw.exec(future.constData()));
        }
        const QByteArray before = fileHash(path());
        QVERIFY(!before.isEmpty());
        StoreError error;
        QVERIFY(!PersistenceController::open(path(), &error));
        QVERIFY2(error.message().startsWith(QLatin1String("Unresolved error ")), qPrintable(error.message()));
        QVERIFY2(error.description.contains(QLatin1String("newer")), qPrintable(error.description));
        QCOMPARE(fileHash(path()), before);
        RawDb raw(path());
        QCOMPARE(raw.value("PRAGMA user_version"), StoreSchema::kVersion + 1);
    }

    void emptyFileIsMigrated()
    {
        QFile empty(path());
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        auto store = openStore(path());
        QVERIFY(store);
        savePacket(store->container().viewContext(), fullPacket());
        RawDb raw(path());
        QCOMPARE(raw.value("PRAGMA user_version"), StoreSchema::kVersion);
        QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity"), 1);
        QCOMPARE(raw.value("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'PacketEntity_%'"), 3);
        // Opening again runs no step twice.
        store.reset();
        QVERIFY(openStore(path()));
    }

    void versionOneFileGainsItsCounts()
    {
        // A file as the first schema left it, with records in it.
        {
            RawDb raw(path());
            QVERIFY(raw.exec("CREATE TABLE PacketEntity (pk INTEGER PRIMARY KEY AUTOINCREMENT, id BLOB, name TEXT,"
                             " asciistring TEXT, errorstring TEXT, fromip TEXT, fromport INTEGER NOT NULL DEFAULT 0,"
                             " hexstring TEXT, port INTEGER NOT NULL DEFAULT 0, requestpath TEXT, tcporudp TEXT,"
                             " timestamp INTEGER, toip TEXT, traffic INTEGER NOT NULL DEFAULT 0);"
                             "CREATE INDEX PacketEntity_by_name ON PacketEntity(traffic, name);"
                             "CREATE INDEX PacketEntity_traffic_by_time ON PacketEntity(timestamp) WHERE traffic > 0;"
                             "INSERT INTO PacketEntity (name, traffic) VALUES ('p', 0), ('t1', 1), ('t2', 1);"
                             "PRAGMA user_version = 1"));
        }
        auto store = openStore(path());
        QVERIFY(store);
        ViewContext &context = store->container().viewContext();
        QCOMPARE(context.count(PacketQuery::StoredPackets), 1);
        QCOMPARE(context.count(PacketQuery::Traffic), 2);
        // The counts follow inserts, deletes and a record changing sides.
        savePacket(context, fullPacket());
        context.deleteEntity(context.fetch(PacketQuery::StoredPackets).first());
        context.fetch(PacketQuery::Traffic).last()->setTraffic(0);
        context.save();
        QCOMPARE(context.count(PacketQuery::StoredPackets), 1);
        QCOMPARE(context.count(PacketQuery::Traffic), 2);
        RawDb raw(path());
        QCOMPARE(raw.value("PRAGMA user_version"), StoreSchema::kVersion);
        QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity WHERE traffic > 0"), 2);
        // The name index now holds the stored packets alone, and still orders them.
        QCOMPARE(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'PacketEntity_by_name'"), 0);
        QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity INDEXED BY PacketEntity_packets_by_name"
                           " WHERE traffic = 0"),
                 context.count(PacketQuery::StoredPackets));
    }

    // A file as version 9 left it, its counts kept by a trigger per inserted row: after the
    // step the counts are still those of its rows, and stay so through inserts, deletes and
    // the log's clearing (which puts the stored packets back below the counted mark).
    void versionNineFileKeepsItsCounts()
    {
        {
            auto store = openStore(path());
            QVERIFY(store);
            savePacket(store->container().viewContext(), fullPacket());
        }
        {
            RawDb raw(path());
            QVERIFY(raw.exec(
                "DROP TABLE PacketCountProgress;"
                "DROP TRIGGER PacketCount_delete;"
                "DROP TRIGGER PacketCount_update;"
                PACKET_COUNT_TRIGGERS_UP_TO_VERSION_9
                "INSERT INTO PacketEntity (name, timestamp, traffic) VALUES"
                " ('t1', 1700000000001, 1), ('t2', 1700000000002, 1), ('t3', 1700000000003, 1),"
                " ('p1', NULL, 0), ('p2', NULL, 0);"
                "DELETE FROM PacketEntity WHERE name = 't2';"
                "UPDATE PacketEntity SET traffic = 0 WHERE name = 't3';"
                "PRAGMA user_version = 9"));
            QCOMPARE(raw.value("SELECT sum(n) FROM PacketCount WHERE traffic > 0"), 2);
        }
        auto store = openStore(path());
        QVERIFY(store);
        ViewContext &context = store->container().viewContext();
        RawDb raw(path());
        QCOMPARE(raw.value("PRAGMA user_version"), StoreSchema::kVersion);
        QCOMPARE(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'PacketCount_insert'"), 0);
        auto check = [&](qint64 traffic, qint64 stored) {
            QCOMPARE(context.count(PacketQuery::Traffic), traffic);
            QCOMPARE(context.count(PacketQuery::StoredPackets), stored);
            QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity WHERE traffic > 0"), traffic);
            QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity WHERE traffic = 0"), stored);
        };
        check(2, 3);

        Packet received = fullPacket();
        received.name = QStringLiteral("t4");
        savePacket(context, received);
        context.deleteEntity(context.fetch(PacketQuery::StoredPackets).first());
        context.save();
        check(3, 2);

        context.deleteAll(PacketQuery::Traffic);
        context.save();
        check(0, 2);
        savePacket(context, received);
        check(1, 2);
    }

    // A file as version 3 wrote it: every record comes through the step, none of them a
    // reply, and the new attributes are written and read from then on.
    void versionThreeFileKeepsItsRecordsUnlinked()
    {
        const QUuid sentId = QUuid::createUuid();
        {
            RawDb raw(path());
            QVERIFY(raw.exec(
                "PRAGMA journal_mode = WAL;"
                "CREATE TABLE PacketEntity (pk INTEGER PRIMARY KEY AUTOINCREMENT, id BLOB, name TEXT,"
                " asciistring TEXT, errorstring TEXT, fromip TEXT, fromport INTEGER NOT NULL DEFAULT 0,"
                " hexstring TEXT, port INTEGER NOT NULL DEFAULT 0, requestpath TEXT, tcporudp TEXT,"
                " timestamp INTEGER, toip TEXT, traffic INTEGER NOT NULL DEFAULT 0);"
                "CREATE INDEX PacketEntity_traffic_by_time ON PacketEntity(timestamp) WHERE traffic > 0;"
                "CREATE TABLE PacketCount (traffic INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
                PACKET_COUNT_TRIGGERS_UP_TO_VERSION_9
                "CREATE INDEX PacketEntity_packets_by_name ON PacketEntity(name) WHERE traffic = 0;"
                "INSERT INTO PacketEntity (name, tcporudp, toip, port, traffic)"
                " VALUES ('Probe', 'UDP', '10.0.0.2', 7, 0);"
                "INSERT INTO PacketEntity (id, name, hexstring, fromip, toip, port, timestamp, tcporudp, traffic)"
                " VALUES (x'00112233445566778899aabbccddeeff', 'sent', '68 69', 'You', '127.0.0.1', 9,"
                " 1700000000000, 'UDP', 1);"
                "INSERT INTO PacketEntity (hexstring, fromip, fromport, toip, port, timestamp, tcporudp, traffic)"
                " VALUES ('6f 6b', '127.0.0.1', 9, 'You', 5005, 1700000000010, 'UDP', 1);"
                "PRAGMA user_version = 3"));
        }
        {
            auto store = openStore(path());
            QVERIFY(store);
            ViewContext &context = store->container().viewContext();
            QCOMPARE(context.count(PacketQuery::StoredPackets), 1);
            const QList<PacketEntityRef> traffic = context.fetch(PacketQuery::Traffic);
            QCOMPARE(traffic.size(), 2);
            QCOMPARE(traffic.at(0)->hexstring(), QStringLiteral("6f 6b"));
            QCOMPARE(traffic.at(0)->fromport(), 9);
            QCOMPARE(traffic.at(1)->id(), QUuid::fromString(u"00112233-4455-6677-8899-aabbccddeeff"));
            QCOMPARE(traffic.at(1)->timestamp()->toMSecsSinceEpoch(), 1700000000000);
            for (const PacketEntityRef &record : traffic)
                QVERIFY(!record->replyTo() && !record->rttMs());
            QCOMPARE(context.fetch(PacketQuery::StoredPackets).first()->name(), QStringLiteral("Probe"));

            // A reply written after the step, and a link added to an old record.
            auto reply = context.createEntity();
            reply->setName(QStringLiteral("reply"));
            reply->setTraffic(1);
            reply->setTimestamp(QDateTime::fromMSecsSinceEpoch(1700000000020));
            reply->setReplyTo(sentId);
            reply->setRttMs(12.345);
            traffic.at(0)->setReplyTo(*traffic.at(1)->id());
            traffic.at(0)->setRttMs(0.25);
            context.save();
            QCOMPARE(context.count(PacketQuery::Traffic), 3);
        }
        RawDb raw(path());
        QCOMPARE(raw.value("PRAGMA user_version"), StoreSchema::kVersion);
        QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity"), 4);
        QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity WHERE typeof(replyTo) = 'blob'"
                           " AND length(replyTo) = 16 AND typeof(rttMs) = 'real'"),
                 2);
        auto store = openStore(path());
        const QList<PacketEntityRef> traffic = store->container().viewContext().fetch(PacketQuery::Traffic);
        QCOMPARE(traffic.size(), 3);
        QCOMPARE(traffic.at(0)->replyTo(), sentId);
        QCOMPARE(traffic.at(0)->rttMs(), 12.345);
        QCOMPARE(traffic.at(1)->replyTo(), traffic.at(2)->id());
        QCOMPARE(traffic.at(1)->rttMs(), 0.25);
        QVERIFY(!traffic.at(2)->replyTo() && !traffic.at(2)->rttMs());
    }

    // A file of version 5 (before TLS options) opens with its packets on the default trust,
    // then keeps the options and a record's TLS details that are saved after the step. A
    // text in the column that is not the program's reads as the default, never as a half.
    void versionFiveFileGainsTlsColumns()
    {
        {
            auto store = openStore(path());
            QVERIFY(store);
            Packet packet = fullPacket();
            packet.traffic = 0;
            savePacket(store->container().viewContext(), packet);
        }
        {
            RawDb raw(path());
            QVERIFY(raw.exec("ALTER TABLE PacketEntity DROP COLUMN tls;"
                             "ALTER TABLE PacketEntity DROP COLUMN tlsDetails;"
                             "ALTER TABLE PacketEntity DROP COLUMN delivery;"
                             "ALTER TABLE PacketEntity DROP COLUMN session;"
                             "PRAGMA user_version = 5"));
        }
        TlsOptions options;
        options.pin = *normalizedPin(QString(64, u'a'));
        options.serverName = QStringLiteral("device.test");
        options.certFile = QStringLiteral("/keys/board.pem");
        options.keyFile = QStringLiteral("/keys/board.key");
        TlsDetails details;
        details.protocol = QStringLiteral("TLS 1.3");
        details.fingerprint = options.pin;
        details.verified = true;
        details.verification = QStringLiteral("the pinned certificate");
        {
            auto store = openStore(path());
            QVERIFY(store);
            ViewContext &context = store->container().viewContext();
            const QList<PacketEntityRef> packets = context.fetch(PacketQuery::StoredPackets);
            QCOMPARE(packets.size(), 1);
            QVERIFY(!packets.first()->tls());
            Packet packet = fromEntity(*packets.first());
            QVERIFY(packet.tls.isDefault());
            packet.tls = options;
            fillEntity(packet, *packets.first());
            auto record = context.createEntity();
            fillEntity(fullPacket(), *record);
            record->setTlsDetails(details.toStoreText());
            context.save();
        }
        RawDb raw(path());
        QCOMPARE(raw.value("PRAGMA user_version"), StoreSchema::kVersion);
        QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity WHERE tls LIKE '%board.key%'"), 1);
        {
            auto store = openStore(path());
            ViewContext &context = store->container().viewContext();
            QCOMPARE(fromEntity(*context.fetch(PacketQuery::StoredPackets).first()).tls, options);
            QCOMPARE(TlsDetails::fromStoreText(context.fetch(PacketQuery::Traffic).first()->tlsDetails()), details);
        }
        QVERIFY(raw.exec("UPDATE PacketEntity SET tls = '{\"pin\": \"not a fingerprint\", \"insecure\": true}'"
                         " WHERE traffic = 0"));
        auto store = openStore(path());
        QVERIFY(fromEntity(*store->container().viewContext().fetch(PacketQuery::StoredPackets).first()).tls.isDefault());
    }

    void fileThatIsNoStoreIsRefused()
    {
        QFile junk(path());
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(4096, 'x'));
        junk.close();
        StoreError error;
        QVERIFY(!PersistenceController::open(path(), &error));
        QVERIFY(!error.description.isEmpty());
    }

    void twoProcessesSavingAtOnceLoseNothing()
    {
        QVERIFY(openStore(path())); // created before the writers race
        constexpr int perWriter = 3000;
        QProcess a, b;
        a.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("writer"), path(), QString::number(perWriter), QStringLiteral("a")});
        b.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("writer"), path(), QString::number(perWriter), QStringLiteral("b")});
        QVERIFY(a.waitForFinished(120000));
        QVERIFY(b.waitForFinished(120000));
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);
        QVERIFY2(a.readAllStandardError().isEmpty() && b.readAllStandardError().isEmpty(), "no error shown");
        RawDb raw(path());
        QCOMPARE(raw.value("SELECT count(*) FROM PacketEntity"), 2 * perWriter);
        QCOMPARE(raw.value("SELECT count(DISTINCT name) FROM PacketEntity"), 2 * perWriter);
    }

    // Killed while its search indexer catches up on a log, a process leaves an index that is
    // right as far as its progress says: a row for each traffic record up to it, none beyond,
    // FTS5's own check passes; and the next process indexes the rest. Three rounds, killed at
    // different points of the catching up.
    void indexIsRightAfterAKillWhileIndexing()
    {
        QVERIFY(openStore(path()));
        {
            RawDb raw(path());
            QVERIFY(raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000)"
                             " INSERT INTO PacketEntity (name, timestamp, toip, fromip, fromport, port, tcporudp,"
                             " asciistring, hexstring, traffic)"
                             " SELECT 'r' || i, 1700000000000 + i, 'You', '192.0.2.' || (i % 200), 4000 + i % 7,"
                             " 5005, 'UDP', 'reading ' || i || ' ok', '72 65 61 64', 1 FROM n"));
            QCOMPARE(raw.value("SELECT indexedTo FROM TrafficSearchProgress"), 0);
        }
        const qint64 last = RawDb(path()).value("SELECT max(pk) FROM PacketEntity");
        qint64 killedAt = 0;
        for (int round = 0; round < 3; ++round) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("indexer"), path()});
            QVERIFY(child.waitForStarted(10000));
            // Each round kills a little further on, while records are still left.
            const qint64 target = killedAt + 1 + (last - killedAt) / 4;
            RawDb raw(path());
            QElapsedTimer waited;
            waited.start();
            while (raw.value("SELECT indexedTo FROM TrafficSearchProgress") < target && waited.elapsed() < 60000)
                QThread::usleep(500);
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(10000));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);

            QVERIFY(raw.exec("BEGIN"));
            killedAt = raw.value("SELECT indexedTo FROM TrafficSearchProgress");
            QVERIFY2(killedAt >= target && killedAt < last, qPrintable(QString::number(killedAt)));
            QCOMPARE(raw.value("SELECT count(*) FROM TrafficSearch"),
                     raw.value("SELECT count(*) FROM PacketEntity WHERE traffic > 0 AND pk <= "
                               "(SELECT indexedTo FROM TrafficSearchProgress)"));
            QVERIFY(raw.value("SELECT max(rowid) FROM TrafficSearch") <= killedAt);
            QVERIFY(raw.exec("COMMIT"));
            QVERIFY2(raw.exec("INSERT INTO TrafficSearch (TrafficSearch, rank) VALUES ('integrity-check', 1)"),
                     sqlite3_errmsg(raw.db));
            QCOMPARE(raw.value("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
        }
        auto store = openStore(path());
        RawDb raw(path());
        QTRY_COMPARE_WITH_TIMEOUT(raw.value("SELECT indexedTo FROM TrafficSearchProgress"), last, 60000);
        QCOMPARE(raw.value("SELECT count(*) FROM TrafficSearch"), last);
        QCOMPARE(raw.value(phraseCount(trafficKind(TrafficFilter::Received, TrafficFilter::Udp), u"reading 4711 ok").constData()), 1);
    }

    void otherConnectionsSavesAreDetected()
    {
        auto first = openStore(path());
        auto second = openStore(path());
        ViewContext &mine = first->container().viewContext();
        ViewContext &theirs = second->container().viewContext();
        Packet packet = fullPacket();
        packet.traffic = 0;
        // The search indexers move their progress past new rows on connections of their own,
        // which is an outside change too: this lets them finish (without running the event
        // loop, so no poll reports anything yet).
        const auto indexersSettle = [this] {
            RawDb raw(path());
            QElapsedTimer waited;
            waited.start();
            while (raw.value("SELECT indexedTo FROM TrafficSearchProgress") < raw.value("SELECT max(pk) FROM PacketEntity")
                   && waited.elapsed() < 10000)
                QThread::msleep(20);
            QThread::msleep(300); // the merge step that follows each of its commits
        };
        // What the two stores' opening set going (their indexers' first turns, outside
        // changes to each) is done and seen first, once; so only the save's own turn of the
        // indexer is left to race the check right after it.
        indexersSettle();
        mine.checkForExternalChanges();
        QVERIFY(!mine.checkForExternalChanges());
        // Its own save is no outside change. The indexer's turn for the new row, on a
        // connection of its own, is one, and may come before the check: then the check may
        // report it, and only then.
        const auto progress = [this] { return RawDb(path()).value("SELECT indexedTo FROM TrafficSearchProgress"); };
        const qint64 progressBefore = progress();
        savePacket(mine, packet);
        const bool reported = mine.checkForExternalChanges();
        QVERIFY2(!reported || progress() != progressBefore, "its own save was reported as an outside change");
        // Then the indexers' turn for the new row ends before the other side looks.
        indexersSettle();
        auto seen = theirs.fetch(PacketQuery::StoredPackets).first();
        QSignalSpy detected(&theirs, &ViewContext::externalChangesDetected);
        QVERIFY(theirs.checkForExternalChanges());
        QVERIFY(!theirs.checkForExternalChanges());
        QCOMPARE(detected.size(), 1);

        // A loaded record takes the other connection's values; a deleted one is marked.
        auto record = mine.fetch(PacketQuery::StoredPackets).first();
        record->setToip(QStringLiteral("10.0.0.1"));
        mine.save();
        QVERIFY(theirs.checkForExternalChanges());
        QCOMPARE(seen->toip(), QStringLiteral("10.0.0.1"));
        QVERIFY(theirs.externalChangesTouchedLoadedRecords());
        mine.deleteEntity(record);
        mine.save();
        QVERIFY(theirs.checkForExternalChanges());
        QVERIFY(seen->isDeleted());
        QVERIFY(theirs.fetch(PacketQuery::StoredPackets).isEmpty());
    }
    // The reads that open a connection of their own (the walk of printing and exporting,
    // the traffic list's position index, a search's count) close it again and end their
    // read transaction: fifty of each leave the descriptors as they were, and another
    // connection can then copy the whole log into the file and truncate it.
    void readsOnConnectionsOfTheirOwnCloseThem()
    {
        auto store = openStore(path());
        ViewContext &context = store->container().viewContext();
        insertTraffic(context, 2000, 1700000000000);
        context.save();
        RawDb raw(path());
        QTRY_COMPARE_WITH_TIMEOUT(raw.value("SELECT indexedTo FROM TrafficSearchProgress"),
                                  raw.value("SELECT max(pk) FROM PacketEntity"), 20000);
        TrafficFilter filter;
        filter.text = QStringLiteral("payload");
        auto readOnce = [&] {
            qint64 walked = 0;
            QVERIFY(!walkTrafficLog(path(), [&](const PacketEntity &) { return ++walked < 500; }));
            QCOMPARE(walked, 500);
            std::optional<StoreError> failure;
            QCOMPARE(trafficPositionIndex(path(), 100, &failure).size(), size_t(20));
            QVERIFY(!failure);
            auto snapshot = TrafficSnapshot::open(path(), &failure);
            QVERIFY(snapshot);
            QCOMPARE(snapshot->countMatches(filter, &failure), std::optional<qint64>(2000));
        };
        readOnce(); // the first read maps the shared memory of the log, kept while the store is open
        const int before = openDescriptors();
        for (int i = 0; i < 50; ++i) {
            readOnce();
            if (QTest::currentTestFailed())
                return;
        }
        // A leaked one never comes back; one that was only open for a moment when the count
        // was taken (a rebuild's snapshot, the indexer's turn) may be gone by now.
        QTRY_VERIFY2(openDescriptors() <= before, qPrintable(QStringLiteral("%1 open, %2 before").arg(openDescriptors()).arg(before)));
        QTRY_VERIFY_WITH_TIMEOUT(walTruncates(path()), 30000); // once the search indexer has gone idle
    }

    // The traffic list of a long log rebuilds its position index whenever rows move other
    // than at the top; done over and over while records arrive, it keeps the descriptors
    // flat and the log bounded: every rebuild lets go of its connection and its snapshot.
    void trafficListRebuildingItsIndexLeaksNothing()
    {
        auto store = openStore(path());
        ViewContext &context = store->container().viewContext();
        insertTraffic(context, 52000, 1700000000000);
        context.save();
        PacketListModel traffic(&context, PacketQuery::Traffic);
        QTRY_VERIFY_WITH_TIMEOUT(traffic.hasPositionIndex(), 20000);
        const int before = openDescriptors();
        Packet packet = fullPacket();
        for (int i = 0; i < 30; ++i) {
            // A record older than the rest moves every row's position from the top: the index goes.
            packet.timestamp = QDateTime::fromMSecsSinceEpoch(1600000000000 + i);
            savePacket(context, packet);
            QVERIFY(!traffic.hasPositionIndex());
            // New records arrive on top meanwhile.
            for (int k = 0; k < 20; ++k) {
                auto record = context.createEntity();
                fillEntity(packet, *record);
                record->setTimestamp(QDateTime::fromMSecsSinceEpoch(1800000000000 + 100 * i + k));
            }
            context.save();
            QTRY_VERIFY_WITH_TIMEOUT(traffic.hasPositionIndex(), 20000);
        }
        QCOMPARE(traffic.count(), 52000 + 30 * 21);
        // A leaked one never comes back; one that was only open for a moment when the count
        // was taken (a rebuild's snapshot, the indexer's turn) may be gone by now.
        QTRY_VERIFY2(openDescriptors() <= before, qPrintable(QStringLiteral("%1 open, %2 before").arg(openDescriptors()).arg(before)));
        const qint64 walPages = QFileInfo(path() + QStringLiteral("-wal")).size() / 4096;
        QVERIFY2(walPages < WalCheckpointer::kHardLimitPages, qPrintable(QString::number(walPages)));
        QTRY_VERIFY_WITH_TIMEOUT(walTruncates(path()), 30000); // once the search indexer has gone idle
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() > 1 && (args[1] == QLatin1String("save-fails") || args[1] == QLatin1String("writer")
                            || args[1] == QLatin1String("indexer")
                            || args[1] == QLatin1String("damaged-read")))
        return runChild(args);
    TestStore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_store.moc"
