#include "packet/payload.h"
#include "store/packetactions.h"
#include "models/packetlistmodel.h"
#include "settings/settings.h"
#include "store/storeschema.h"
#include "store/trafficsearch.h"
#include "models/trafficsearchmodel.h"
#include "teststore.h"
#include "controllers/trafficcontroller.h"
#include "models/trafficrowmodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

namespace {

// One value of a query on a file of its own connection.
qint64 sqlValue(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    const qint64 result = stmt && sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
}

// Values of several queries, read in one transaction, so they agree with each other.
QList<qint64> sqlValues(const QString &path, const QList<const char *> &queries)
{
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    sqlite3_busy_timeout(db, 10000);
    QList<qint64> values;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const char *sql : queries) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        values << (stmt && sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1);
        sqlite3_finalize(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return values;
}

bool sqlExec(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

struct Sample {
    const char *label;
    const char *toip;
    qint32 port;
    const char *fromip;
    qint32 fromport;
    const char *method;
    const char *ascii; // nullptr: the ASCII text of `hex`, as the recorder writes it
    const char *hex;   // nullptr: the HEX text of `ascii`
    const char *error;
};

// The labelled records of the case table, oldest first; "you" is the engine's own side.
const Sample kSamples[] = {
    {"http", "10.0.0.5", 80, "You", 0, "TCP", "GET / HTTP/1.1\\r\\n", nullptr, nullptr},
    {"beef", "You", 5353, "192.168.1.20", 5353, "UDP", nullptr, "de ad be ef", nullptr},
    {"unaligned", "You", 6000, "127.0.0.1", 40000, "TCP", nullptr, "0d ea d0", nullptr},
    {"refused", "example.org", 443, "You", 0, "SSL", "hello", nullptr, "Connection refused"},
    // The HEX text as a user typed it in the editor, not the canonical form.
    {"typed", "::1", 5005, "You", 0, "UDP", "\\de\\ad", "DEAD", nullptr},
    {"both", "10.0.0.9", 7, "You", 0, "tcp udp", "Mixed Case Hello", nullptr, ""},
};

PacketEntityRef addSample(ViewContext &context, const Sample &s, qint64 msecs)
{
    const PacketEntityRef record = context.createEntity();
    record->setName(QString::fromLatin1(s.label));
    record->setTraffic(1);
    record->setTimestamp(QDateTime::fromMSecsSinceEpoch(msecs));
    record->setToip(QString::fromLatin1(s.toip));
    record->setPort(s.port);
    record->setFromip(QString::fromLatin1(s.fromip));
    record->setFromport(s.fromport);
    record->setTcporudp(QString::fromLatin1(s.method));
    const QString hex = s.hex ? QString::fromLatin1(s.hex) : asciiToHex(QString::fromLatin1(s.ascii));
    record->setHexstring(hex);
    record->setAsciistring(s.ascii ? QString::fromLatin1(s.ascii) : hexToAscii(hex));
    if (s.error)
        record->setErrorstring(QString::fromLatin1(s.error));
    return record;
}

// A sent record of no method that no text of the table finds, but "you".
PacketEntityRef addFiller(ViewContext &context, qint64 msecs)
{
    const PacketEntityRef record = context.createEntity();
    record->setName(QStringLiteral("filler"));
    record->setTraffic(1);
    record->setTimestamp(QDateTime::fromMSecsSinceEpoch(msecs));
    record->setToip(QStringLiteral("192.0.2.1"));
    record->setPort(9);
    record->setFromip(QStringLiteral("You"));
    record->setHexstring(QStringLiteral("7e 7e 7e 7e"));
    record->setAsciistring(QStringLiteral("~~~~"));
    record->setTcporudp(QString());
    return record;
}

// A stored packet (traffic 0) that would match the texts; a search never shows it.
void addStoredPacket(ViewContext &context)
{
    Packet packet;
    packet.name = QStringLiteral("stored");
    packet.asciistring = QStringLiteral("GET / hello");
    packet.hexstring = asciiToHex(packet.asciistring);
    packet.toip = QStringLiteral("10.0.0.5");
    packet.port = 80;
    packet.tcporudp = QStringLiteral("TCP");
    saveEditedPacket(context, packet);
}

TrafficFilter filterOf(const QString &text, const QStringList &directions, const QStringList &methods)
{
    TrafficFilter filter;
    filter.text = text;
    for (const QString &d : directions)
        filter.directions |= trafficDirectionFromName(d);
    for (const QString &m : methods)
        filter.methods |= trafficMethodFromName(m);
    return filter;
}

// Every match through the store's query, a few at a time, so pages join up.
// With a scan budget, partial pages go on from where they stopped.
QList<PacketEntityRef> searchAll(ViewContext &context, const TrafficFilter &filter, qint64 pageSize,
                                 qint64 scanBudget = -1)
{
    QList<PacketEntityRef> all;
    std::optional<PacketEntity::SortKey> after;
    for (int guard = 0; guard < 100000; ++guard) {
        const TrafficSearchPage page = context.searchTraffic(filter, after, pageSize, true, scanBudget);
        all << page.records;
        if (page.atEnd)
            break;
        after = page.last;
    }
    return all;
}

QStringList labels(const QList<PacketEntityRef> &records)
{
    QStringList result;
    for (const PacketEntityRef &r : records)
        result << r->name().value_or(QString());
    return result;
}

QStringList rowNames(const QAbstractItemModel &model)
{
    QStringList result;
    for (int row = 0; row < model.rowCount(); ++row)
        result << model.index(row, 0).data(PacketListModel::NameRole).toString();
    return result;
}

} // namespace

class TestTrafficSearch : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_file = 0;
    QString m_path;
    std::unique_ptr<PersistenceController> m_store;
    ViewContext *m_context = nullptr;

    void openFresh()
    {
        m_store.reset();
        m_path = m_dir.filePath(QStringLiteral("store%1.sqlite").arg(++m_file));
        m_store = openStore(m_path);
        QVERIFY(m_store);
        m_context = &m_store->container().viewContext();
    }

    // The samples, newest last; with `fillers`, that many newer records behind them, so a
    // search goes past its first window and reaches the samples through an index.
    void fillStore(int fillers)
    {
        qint64 t = 1700000000000;
        addStoredPacket(*m_context);
        for (const Sample &s : kSamples)
            addSample(*m_context, s, t += 10);
        for (int i = 0; i < fillers; ++i)
            addFiller(*m_context, t += 1);
        m_context->save();
    }


    // checkSearch() while the indexer is still at work (the records above its progress are
    // tested one by one), and again once it has indexed every record.
    void checkSearchWhileAndOnceIndexed(const TrafficFilter &filter, const QStringList &want)
    {
        checkSearch(filter, want);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY(indexCaughtUp());
        checkSearch(filter, want);
    }

    // The store's query, a few at a time and at once and in bounded scans, the predicate for
    // live records, and the count, each against `want`.
    void checkSearch(const TrafficFilter &filter, const QStringList &want)
    {
        QCOMPARE(labels(searchAll(*m_context, filter, 7)), want);
        QCOMPARE(labels(searchAll(*m_context, filter, 1000)), want);
        QCOMPARE(labels(searchAll(*m_context, filter, 50, 300)), want);

        QStringList live;
        for (const PacketEntityRef &record : m_context->fetch(PacketQuery::Traffic)) {
            if (matchesTraffic(filter, *record))
                live << record->name().value_or(QString());
        }
        QCOMPARE(live, want);
        for (const PacketEntityRef &record : m_context->fetch(PacketQuery::StoredPackets))
            QVERIFY(!matchesTraffic(filter, *record));

        std::optional<StoreError> failure;
        auto snapshot = TrafficSnapshot::open(m_path, &failure);
        QVERIFY(snapshot);
        QCOMPARE(snapshot->countMatches(filter, &failure), std::optional<qint64>(want.size()));
    }

    bool indexCaughtUp() const
    {
        return sqlValue(m_path, "SELECT indexedTo FROM TrafficSearchProgress")
            >= sqlValue(m_path, "SELECT coalesce(max(pk), 0) FROM PacketEntity");
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    void cleanup()
    {
        m_store.reset();
        m_context = nullptr;
    }

    void store_and_live_predicates_agree_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("directions");
        QTest::addColumn<QStringList>("methods");
        QTest::addColumn<QStringList>("expected"); // newest first
        QTest::addColumn<bool>("fillersMatch");
        const QStringList none;
        auto row = [&](const char *name, const QString &text, const QStringList &dirs, const QStringList &methods,
                       const QStringList &expected, bool fillers = false) {
            QTest::newRow(name) << text << dirs << methods << expected << fillers;
        };
        row("HTTP request", "GET /", none, none, {"http"});
        row("ASCII letters in any case", "get / http", none, none, {"http"});
        row("escape as written", "\\r\\n", none, none, {"http"});
        row("HEX without spaces", "dead", none, none, {"typed", "beef"});
        row("HEX with spaces", "de ad", none, none, {"typed", "beef"});
        row("HEX in capitals", "DE AD", none, none, {"typed", "beef"});
        row("HEX across bytes", "adbe", none, none, {"beef"});
        row("HEX off byte boundaries", "ea d0", none, none, {"unaligned"});
        row("HEX never across a boundary", "eadb", none, none, {});
        row("odd digits are no HEX", "ead", none, none, {});
        row("one HEX byte, short", "ef", none, none, {"beef"});
        row("address", "192.168.1", none, none, {"beef"});
        row("IPv6 address", "::1", none, none, {"typed"});
        row("host name", "EXAMPLE.org", none, none, {"refused"});
        row("port", "5353", none, none, {"beef"});
        row("endpoint as a row shows it", "127.0.0.1:40000", none, none, {"unaligned"});
        row("local port of a received record", "you:6000", none, none, {"unaligned"});
        row("short text", "he", none, none, {"both", "refused"});
        row("the engine's own side", "you", none, none, {"both", "typed", "refused", "unaligned", "beef", "http"},
            true);
        row("nothing found", "xyzzy", none, none, {});
        row("sent", "", {"sent"}, none, {"both", "typed", "http"}, true);
        row("received", "", {"received"}, none, {"unaligned", "beef"});
        row("failed", "", {"failed"}, none, {"refused"});
        row("sent or failed", "", {"sent", "failed"}, none, {"both", "typed", "refused", "http"}, true);
        row("udp", "", none, {"udp"}, {"both", "typed", "beef"});
        row("tcp or ssl", "", none, {"tcp", "ssl"}, {"both", "refused", "unaligned", "http"});
        row("text and direction", "dead", {"received"}, none, {"beef"});
        row("text and method", "hello", none, {"ssl"}, {"refused"});
        row("all three", "hello", {"failed", "sent"}, {"tcp"}, {"both"});
        row("filters that match nothing", "", {"received"}, {"ssl"}, {});
        row("text and filter that match nothing", "hello", {"failed"}, {"udp"}, {});
        // Every filler holds the text and none passes the filter: the index intersects them.
        row("common text whose matches all fail the filter", "you", {"failed"}, {"udp"}, {});
        row("common text and a filter that keeps some", "you", {"failed", "received"}, none,
            {"refused", "unaligned", "beef"});
        // Texts of one and two characters: the index's terms that begin with them, a field's
        // last characters included.
        row("one character", "G", none, none, {"refused", "http"});
        row("one character, also at a field's end", "7", none, none, {"both", "unaligned"});
        row("two characters at a field's end only", ":7", none, none, {"both"});
        row("two characters ending two fields", "lo", none, none, {"both", "refused"});
        row("two characters of an endpoint", "::", none, none, {"typed"});
        row("one character and a direction", "e", {"failed"}, none, {"refused"});
        row("two characters, direction and method", "lo", {"sent"}, {"udp"}, {"both"});
        row("one character only in records the filter leaves out", "~", {"received"}, none, {});
        row("two characters only in records the filter leaves out", "~~", none, {"tcp"}, {});
        row("one character nothing holds", "#", none, none, {});
        row("HEX byte at a payload's end", "d0", none, none, {"unaligned"});
        row("HEX byte and a filter", "ef", {"sent"}, none, {});
        row("HEX, two directions and a method", "de ad", {"sent", "received"}, {"udp"}, {"typed", "beef"});
    }

    // One table, three readings: the store's query answering at once from its first window,
    // the same query over a log long enough that it must go through the indexes, and the
    // predicate for live records. Each gives the same records, in the same order, and the
    // count off the main thread agrees.
    void store_and_live_predicates_agree()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, directions);
        QFETCH(QStringList, methods);
        QFETCH(QStringList, expected);
        QFETCH(bool, fillersMatch);
        const TrafficFilter filter = filterOf(text, directions, methods);
        constexpr int kFillers = 5000; // more than the search's first window

        for (const int fillers : {0, kFillers}) {
            openFresh();
            fillStore(fillers);
            QStringList want = expected;
            if (fillersMatch) {
                QStringList newer(fillers, QStringLiteral("filler"));
                want = newer + expected;
            }
            checkSearchWhileAndOnceIndexed(filter, want);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // A device that sends 20 records a second never lets recording pause for long; its
    // records are indexed all the same while it goes on sending, and the index's own rows
    // find each record up to the indexer's progress (and none beyond it).
    void steadyTrafficIsIndexedWhileItGoesOn()
    {
        openFresh();
        qint64 sent = 0;
        qint64 firstKey = 0;
        QTimer device;
        device.setTimerType(Qt::PreciseTimer);
        connect(&device, &QTimer::timeout, this, [&] {
            const PacketEntityRef record = addSample(*m_context, kSamples[1], 1700000000000 + 50 * sent++);
            m_context->save();
            if (firstKey == 0)
                firstKey = record->storeKey();
        });
        device.start(50);
        auto indexedTo = [&] { return sqlValue(m_path, "SELECT indexedTo FROM TrafficSearchProgress"); };
        QTRY_VERIFY_WITH_TIMEOUT(firstKey > 0 && indexedTo() >= firstKey + 9, 15000);
        const qint64 reached = indexedTo();
        // Still sending, and ahead of the index.
        QVERIFY(device.isActive());
        const qint64 savedWhenLooked = sent;
        QTRY_VERIFY(sent > savedWhenLooked);
        device.stop();
        // The endpoint as the index writes it for a received UDP record.
        const QByteArray endpoint =
            "SELECT count(*) FROM TrafficSearch WHERE TrafficSearch MATCH '\""
            + searchAlphabet(trafficKind(TrafficFilter::Received, TrafficFilter::Udp), u"192.168.1.20:5353").toUtf8()
            + "\"'";
        const QList<qint64> index = sqlValues(
            m_path, {"SELECT indexedTo FROM TrafficSearchProgress", endpoint.constData(),
                     "SELECT count(*) FROM TrafficSearch", "SELECT count(*) FROM PacketEntity WHERE pk >= 1"});
        QVERIFY(index[0] >= reached);
        QCOMPARE(index[1], index[0] - firstKey + 1);
        QCOMPARE(index[2], index[1]);
        QCOMPARE(index[3], sent);
    }

    // A text longer than SQLite takes as a LIKE pattern (50,000 bytes; 30,000 '%' or '_' once
    // each is escaped) is searched as any other: the store's query, the count and the
    // predicate for live records find the same records, through the indexes or without,
    // and the window's search model shows them.
    void longTextsAreSearched_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("held");  // a payload that holds the text
        QTest::addColumn<QString>("nearly"); // one that holds all but one character of it
        QTest::addColumn<bool>("found");     // whether the first one is found
        const QString percents(30000, u'%');
        const QString underscores(30000, u'_');
        const QString letters = QStringLiteral("Ab").repeated(26000);
        const QString accents(25001, QChar(0xe9)); // two bytes each in UTF-8
        QTest::newRow("30,000 %") << percents << (u'x' + percents + u'x') << percents.mid(1) << true;
        QTest::newRow("30,000 _") << underscores << underscores << underscores.mid(1) << true;
        QTest::newRow("52,000 bytes, ASCII letters in any case") << letters << letters.toLower() << letters.mid(1) << true;
        QTest::newRow("50,002 bytes of a non-ASCII letter") << accents << (accents + u'.') << accents.mid(1) << true;
        QTest::newRow("its capital is another letter") << accents << QString(25001, QChar(0xc9)) << accents.mid(1)
                                                 << false;
        QTest::newRow("HEX digits") << QStringLiteral("dead").repeated(10000) << QStringLiteral("DEAD").repeated(10000)
                                    << QStringLiteral("dead").repeated(9999) << true;
    }

    void longTextsAreSearched()
    {
        QFETCH(QString, text);
        QFETCH(QString, held);
        QFETCH(QString, nearly);
        QFETCH(bool, found);
        const TrafficFilter filter = filterOf(text, {}, {});
        for (const int fillers : {0, 5000}) {
            openFresh();
            fillStore(0);
            auto add = [&](const char *label, const QString &payload, qint64 msecs) {
                const PacketEntityRef record = m_context->createEntity();
                record->setName(QString::fromLatin1(label));
                record->setTraffic(1);
                record->setTimestamp(QDateTime::fromMSecsSinceEpoch(msecs));
                record->setToip(QStringLiteral("10.0.0.1"));
                record->setFromip(QStringLiteral("You"));
                record->setTcporudp(QStringLiteral("UDP"));
                record->setAsciistring(payload);
                record->setHexstring(asciiToHex(payload));
            };
            add("held", held, 1700000001000);
            add("nearly", nearly, 1700000002000);
            for (int i = 0; i < fillers; ++i)
                addFiller(*m_context, 1700000003000 + i);
            m_context->save();
            const QStringList want = found ? QStringList{"held"} : QStringList{};
            checkSearch(filter, want);
            if (QTest::currentTestFailed())
                return;
            TrafficSearchModel model(m_context, filter);
            QTRY_VERIFY(!model.busy());
            QCOMPARE(rowNames(model), want);
            QTRY_COMPARE(model.matchCount(), qint64(want.size()));
            QTRY_VERIFY(indexCaughtUp());
            checkSearch(filter, want);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // Case folds for ASCII letters alone, in the store's SQL and in the predicate alike: a
    // method text or a payload with a letter that folds to an ASCII one by Unicode rules
    // (the long s, U+017F, folds to "s") is chosen by both or by neither, whether the query
    // answers from its first window or goes through the indexes.
    void nonAsciiLettersFoldAlike_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("ascii");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("methods");
        QTest::addColumn<bool>("chosen");
        const QString longS = QStringLiteral(u"\u017F\u017Fl");
        const QStringList none;
        QTest::newRow("long s is no ssl") << longS << "x" << "" << QStringList{"ssl"} << false;
        QTest::newRow("long s names no method") << longS << "x" << "" << QStringList{"tcp", "udp", "ssl"} << false;
        QTest::newRow("capitals are the word") << "SSL" << "x" << "" << QStringList{"ssl"} << true;
        QTest::newRow("long s beside udp: udp") << QStringLiteral(u"\u017Fsl/UDP") << "x" << "" << QStringList{"udp"}
                                                << true;
        QTest::newRow("long s beside udp: no ssl") << QStringLiteral(u"\u017Fsl/UDP") << "x" << ""
                                                   << QStringList{"ssl"} << false;
        QTest::newRow("payload with long s holds no ssl") << "TCP" << longS << "SSL" << none << false;
        QTest::newRow("payload with long s holds itself") << "TCP" << longS << longS << none << true;
    }

    void nonAsciiLettersFoldAlike()
    {
        QFETCH(QString, method);
        QFETCH(QString, ascii);
        QFETCH(QString, text);
        QFETCH(QStringList, methods);
        QFETCH(bool, chosen);
        const TrafficFilter filter = filterOf(text, {}, methods);
        for (const int fillers : {0, 5000}) {
            openFresh();
            qint64 t = 1700000000000;
            const PacketEntityRef record = addFiller(*m_context, t);
            record->setName(QStringLiteral("odd"));
            record->setTcporudp(method);
            record->setAsciistring(ascii);
            for (int i = 0; i < fillers; ++i)
                addFiller(*m_context, t += 1);
            m_context->save();
            const QStringList want = chosen ? QStringList{"odd"} : QStringList{};
            checkSearchWhileAndOnceIndexed(filter, want);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // A record whose ASCII text does not show its bytes (its HEX text was changed alone) is
    // found by its bytes, HEX texts of every length included, and still by its ASCII text.
    void bytesTheTextDoesNotShow_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("directions");
        QTest::addColumn<bool>("found");
        QTest::newRow("HEX") << "cafe" << QStringList{} << true;
        QTest::newRow("HEX with a space, in capitals") << "CA FE" << QStringList{} << true;
        QTest::newRow("one byte, the last") << "fe" << QStringList{} << true;
        QTest::newRow("one printable byte") << "41" << QStringList{} << true;
        QTest::newRow("bytes and the direction") << "ca fe" << QStringList{"received"} << true;
        QTest::newRow("bytes and another direction") << "ca fe" << QStringList{"sent"} << false;
        QTest::newRow("never across a byte") << "afe4" << QStringList{} << false;
        QTest::newRow("the ASCII text") << "plain" << QStringList{} << true;
    }

    void bytesTheTextDoesNotShow()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, directions);
        QFETCH(bool, found);
        for (const int fillers : {0, 5000}) {
            openFresh();
            const PacketEntityRef record = addSample(*m_context, kSamples[1], 1700000000000);
            record->setName(QStringLiteral("changed"));
            record->setAsciistring(QStringLiteral("plain"));
            record->setHexstring(QStringLiteral("ca fe 41"));
            for (int i = 0; i < fillers; ++i)
                addFiller(*m_context, 1700000000001 + i);
            m_context->save();
            checkSearchWhileAndOnceIndexed(filterOf(text, directions, {}),
                                           found ? QStringList{"changed"} : QStringList{});
            if (QTest::currentTestFailed())
                return;
        }
    }

    // Records the indexer has not reached (written by another program, which woke no
    // indexer) are tested one by one, for texts of every length, also when they are older than
    // the newest rows and the search goes through the index.
    void recordsNotYetIndexedAreFound_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("directions");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("one character") << "q" << QStringList{} << QStringList{"late", "early"};
        QTest::newRow("two characters at the end") << "zq" << QStringList{} << QStringList{"late", "early"};
        QTest::newRow("three characters") << "xzq" << QStringList{} << QStringList{"late", "early"};
        QTest::newRow("with a direction") << "zq" << QStringList{"sent"} << QStringList{"late"};
        QTest::newRow("HEX") << "78 7a" << QStringList{} << QStringList{"late", "early"};
    }

    void recordsNotYetIndexedAreFound()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, directions);
        QFETCH(QStringList, expected);
        openFresh();
        // One indexed record holding the text, received, below 5000 newer fillers.
        const PacketEntityRef early = addSample(*m_context, kSamples[1], 1700000000000);
        early->setName(QStringLiteral("early"));
        early->setAsciistring(QStringLiteral("xzq"));
        early->setHexstring(QStringLiteral("78 7a 71"));
        for (int i = 0; i < 5000; ++i)
            addFiller(*m_context, 1700000100000 + i);
        m_context->save();
        QTRY_VERIFY(indexCaughtUp());
        // A sent record holding the text, older than the fillers, that the indexer never hears of.
        QVERIFY(sqlExec(m_path, "INSERT INTO PacketEntity (name, asciistring, hexstring, fromip, toip, port, tcporudp,"
                                " timestamp, traffic) VALUES ('late', 'xzq', '78 7a 71', 'You', '10.1.1.1', 9, 'UDP',"
                                " 1700000050000, 1)"));
        QVERIFY(m_context->checkForExternalChanges());
        QVERIFY(!indexCaughtUp());
        checkSearch(filterOf(text, directions, {}), expected);
    }

    // A file whose direction-and-method index an earlier version wrote is searched through
    // it: the search's SQL spells the index's expressions as that version did.
    void kindIndexOfEarlierFilesIsUsed()
    {
        openFresh();
        fillStore(5000);
        m_store.reset();
        QVERIFY(sqlExec(m_path, "DROP INDEX PacketEntity_traffic_kind;"
                                "CREATE INDEX PacketEntity_traffic_kind ON PacketEntity("
                                "(CASE WHEN lower(toip) = 'you' THEN 2 WHEN coalesce(errorstring, '') <> '' THEN 4"
                                " ELSE 1 END), ((instr(lower(coalesce(tcporudp, '')), 'tcp') > 0)"
                                " + 2 * (instr(lower(coalesce(tcporudp, '')), 'udp') > 0)"
                                " + 4 * (instr(lower(coalesce(tcporudp, '')), 'ssl') > 0)), timestamp)"
                                " WHERE traffic > 0"));
        m_store = openStore(m_path);
        QVERIFY(m_store);
        m_context = &m_store->container().viewContext();
        // Past the first window, a filter alone goes through the index by name (INDEXED BY),
        // which SQLite refuses for expressions spelled otherwise.
        checkSearch(filterOf(QString(), {"received"}, {}), {"unaligned", "beef"});
        checkSearch(filterOf(QString(), {}, {"ssl"}), {"refused"});
    }

    // The index holds exactly the traffic records through every way of writing: inserts,
    // per-record deletes, a change, and both ways of clearing (the truncation when the
    // cleared rows are the many, one DELETE when they are the few).
    void indexFollowsEveryWrite()
    {
        openFresh();
        fillStore(20);
        auto indexed = [this] {
            return indexCaughtUp()
                && sqlValue(m_path, "SELECT count(*) FROM TrafficSearch WHERE rowid IN"
                                    " (SELECT pk FROM PacketEntity WHERE traffic > 0)")
                == m_context->count(PacketQuery::Traffic)
                && sqlValue(m_path, "SELECT count(*) FROM TrafficSearch") == m_context->count(PacketQuery::Traffic)
                && sqlExec(m_path, "INSERT INTO TrafficSearch (TrafficSearch) VALUES ('integrity-check')");
        };
        QTRY_VERIFY(indexed());
        const TrafficFilter dead = filterOf(QStringLiteral("dead"), {}, {});

        // A per-record delete takes the record's row out.
        const QList<PacketEntityRef> found = searchAll(*m_context, dead, 10);
        QCOMPARE(found.size(), 2);
        m_context->deleteEntity(found.first());
        m_context->save();
        QTRY_VERIFY(indexed());
        QCOMPARE(labels(searchAll(*m_context, dead, 10)), QStringList{"beef"});

        // A change rewrites it.
        PacketEntityRef beef = searchAll(*m_context, dead, 10).first();
        beef->setHexstring(QStringLiteral("ca fe"));
        m_context->save();
        QTRY_VERIFY(indexed());
        QVERIFY(searchAll(*m_context, dead, 10).isEmpty());
        QCOMPARE(labels(searchAll(*m_context, filterOf(QStringLiteral("cafe"), {}, {}), 10)), QStringList{"beef"});

        // Clearing the stored packets (many of them, so the table is truncated and the few
        // traffic records are set aside) leaves the traffic's rows in place.
        for (int i = 0; i < 40; ++i) {
            Packet packet;
            packet.name = QStringLiteral("p%1").arg(i);
            saveEditedPacket(*m_context, packet);
        }
        m_context->deleteAll(PacketQuery::StoredPackets);
        m_context->save();
        QCOMPARE(m_context->count(PacketQuery::StoredPackets), 0);
        QTRY_VERIFY(indexed());
        QCOMPARE(labels(searchAll(*m_context, filterOf(QStringLiteral("GET /"), {}, {}), 10)), QStringList{"http"});

        // Clearing the log (truncated), with a record written in the same save.
        m_context->deleteAll(PacketQuery::Traffic);
        addSample(*m_context, kSamples[1], 1800000000000);
        m_context->save();
        QTRY_VERIFY(indexed());
        QCOMPARE(labels(searchAll(*m_context, dead, 10)), QStringList{"beef"});

        // Clearing a log smaller than the stored packets: one DELETE, row by row.
        for (int i = 0; i < 5; ++i) {
            Packet packet;
            packet.name = QStringLiteral("q%1").arg(i);
            saveEditedPacket(*m_context, packet);
        }
        m_context->deleteAll(PacketQuery::Traffic);
        m_context->save();
        QCOMPARE(m_context->count(PacketQuery::Traffic), 0);
        QCOMPARE(m_context->count(PacketQuery::StoredPackets), 5);
        QTRY_VERIFY(indexed());
        QVERIFY(searchAll(*m_context, dead, 10).isEmpty());
    }

    // A file of schema version 3 (what the program wrote before search) opens, keeps every
    // record, and finds its old records, the HEX text as a user typed it included.
    void versionThreeFileGetsItsIndex()
    {
        openFresh();
        fillStore(30);
        const qint64 traffic = m_context->count(PacketQuery::Traffic);
        const qint64 stored = m_context->count(PacketQuery::StoredPackets);
        m_store.reset();
        // What version 3 had: the same table and counts, no reply links, no search index.
        QVERIFY(sqlExec(m_path, "DROP TRIGGER TrafficSearch_delete; DROP INDEX PacketEntity_traffic_kind;"
                                "DROP TABLE TrafficSearchTerms;"
                                "DROP TABLE TrafficSearch; DROP TABLE TrafficSearchProgress;"
                                "ALTER TABLE PacketEntity DROP COLUMN replyTo;"
                                "ALTER TABLE PacketEntity DROP COLUMN rttMs;"
                                "ALTER TABLE PacketEntity DROP COLUMN tls;"
                                "ALTER TABLE PacketEntity DROP COLUMN tlsDetails;"
                                "ALTER TABLE PacketEntity DROP COLUMN delivery;"
                                "ALTER TABLE PacketEntity DROP COLUMN session;"
                                "PRAGMA user_version = 3"));
        QCOMPARE(sqlValue(m_path, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'TrafficSearch%'"), 0);

        m_store = openStore(m_path);
        QVERIFY(m_store);
        m_context = &m_store->container().viewContext();
        QCOMPARE(sqlValue(m_path, "PRAGMA user_version"), StoreSchema::kVersion);
        QCOMPARE(m_context->count(PacketQuery::Traffic), traffic);
        QCOMPARE(m_context->count(PacketQuery::StoredPackets), stored);
        // The records already there are found at once, and indexed in the background.
        QCOMPARE(labels(searchAll(*m_context, filterOf(QStringLiteral("DE AD"), {}, {}), 10)),
                 (QStringList{"typed", "beef"}));
        QTRY_VERIFY(indexCaughtUp());
        QCOMPARE(sqlValue(m_path, "SELECT count(*) FROM TrafficSearch"), traffic);
        QCOMPARE(labels(searchAll(*m_context, filterOf(QStringLiteral("DE AD"), {}, {}), 10)),
                 (QStringList{"typed", "beef"}));
        QCOMPARE(labels(searchAll(*m_context, filterOf(QStringLiteral("hello"), {"failed"}, {}), 10)),
                 QStringList{"refused"});
        // New records are indexed as they come, and a delete still takes its row out.
        addSample(*m_context, kSamples[0], 1800000000000);
        m_context->save();
        QTRY_COMPARE(sqlValue(m_path, "SELECT count(*) FROM TrafficSearch"), traffic + 1);
        m_context->deleteEntity(m_context->fetch(PacketQuery::Traffic, 1).first());
        m_context->save();
        QCOMPARE(sqlValue(m_path, "SELECT count(*) FROM TrafficSearch"), traffic);
    }

    // The live search under saves: a match arrives at its row by an insert, a record that
    // does not match stays out, a deleted match goes by a remove, Clear empties it; the count
    // comes off the main thread and then follows.
    void liveModelFollowsSaves()
    {
        openFresh();
        fillStore(300);
        TrafficSearchModel model(m_context, filterOf(QStringLiteral("hello"), {}, {}));
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(rowNames(model), (QStringList{"both", "refused"}));
        QVERIFY(!model.canFetchMore({}));
        QTRY_COMPARE(model.matchCount(), 2);

        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        addFiller(*m_context, 1800000000000);
        m_context->save();
        QCOMPARE(inserted.size(), 0);
        addSample(*m_context, kSamples[3], 1800000000010);
        addFiller(*m_context, 1800000000020);
        m_context->save();
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted[0][1].toInt(), 0);
        QCOMPARE(inserted[0][2].toInt(), 0);
        QCOMPARE(rowNames(model), (QStringList{"refused", "both", "refused"}));
        QCOMPARE(model.matchCount(), 3);

        // A deleted match goes from its row; a deleted record that did not match changes nothing.
        m_context->deleteEntity(model.entityAt(1));
        m_context->deleteEntity(m_context->fetch(PacketQuery::Traffic, 1).first());
        m_context->save();
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed[0][1].toInt(), 1);
        QCOMPARE(rowNames(model), (QStringList{"refused", "refused"}));
        QCOMPARE(model.matchCount(), 2);

        clearTraffic(*m_context);
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.matchCount(), 0);
        addSample(*m_context, kSamples[5], 1900000000000);
        m_context->save();
        QCOMPARE(rowNames(model), QStringList{"both"});
        QCOMPARE(model.matchCount(), 1);
        QCOMPARE(reset.size(), 0);

        // The search index's writer commits on a connection of its own: the context sees
        // another connection's commit, and the rows stay as they are.
        QTRY_VERIFY(indexCaughtUp());
        QVERIFY(m_context->checkForExternalChanges());
        QCOMPARE(reset.size(), 0);
        QCOMPARE(rowNames(model), QStringList{"both"});
    }

    // A short text that only an old record holds is looked for row by row, a bounded number
    // of rows per turn of the event loop: the model says it is busy, then the match arrives.
    void shortRareTextIsFoundInTurns()
    {
        openFresh();
        fillStore(int(TrafficSearchModel::kScanBudget) + 10000);
        TrafficSearchModel model(m_context, filterOf(QStringLiteral("ef"), {}, {}));
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(model.busy());
        QCOMPARE(model.rowCount(), 0);
        // A match recorded while the rows are still looked for sorts above where the look
        // has come: it shows at once, not never.
        addSample(*m_context, kSamples[1], 1900000000000);
        m_context->save();
        QCOMPARE(model.rowCount(), 1);
        QTRY_VERIFY(!model.busy());
        QCOMPARE(rowNames(model), (QStringList{"beef", "beef"}));
        QVERIFY(!model.canFetchMore({}));
        QTRY_COMPARE(model.matchCount(), 2);
    }

    // Matches come a page at a time as the view asks; a match saved while the count is
    // still running is counted once.
    void pagesLoadOnDemand()
    {
        openFresh();
        fillStore(2 * int(TrafficSearchModel::kPageSize) + 10);
        TrafficSearchModel model(m_context, filterOf(QString(), {"sent"}, {}));
        QCOMPARE(model.rowCount(), int(TrafficSearchModel::kPageSize));
        // Saved before the count has come back: in the count once, by its delta.
        addFiller(*m_context, 1800000000000);
        m_context->save();
        QCOMPARE(model.rowCount(), int(TrafficSearchModel::kPageSize) + 1);
        const qint64 all = 2 * TrafficSearchModel::kPageSize + 10 + 3 + 1;
        QTRY_COMPARE(model.matchCount(), all);
        while (model.canFetchMore({}))
            model.fetchMore({});
        QCOMPARE(model.rowCount(), int(all));
        QCOMPARE(rowNames(model).mid(int(all) - 3), (QStringList{"both", "typed", "http"}));
        // The tester reads every page itself, so it comes last.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    }

    // The screen: the title counts the matches, typing applies after a pause, the row state
    // and the render mode work on the rows of a search, and no match says so.
    void controllerSearches()
    {
        openFresh();
        fillStore(10);
        TrafficController controller;
        controller.setViewContext(m_context);
        QCOMPARE(controller.title(), QStringLiteral("Traffic (16)"));
        QVERIFY(!controller.searching());

        controller.setSearchText(QStringLiteral("de ad"));
        QVERIFY(!controller.searching()); // not before the pause
        QTRY_VERIFY(controller.searching());
        QCOMPARE(controller.shownCount(), 2);
        QTRY_COMPARE(controller.title(), QStringLiteral("Traffic (2 of 16)"));
        TrafficRowModel *rows = controller.model();
        QCOMPARE(rowNames(*rows), (QStringList{"typed", "beef"}));

        // Expanded and copied belong to the record, on the rows of a search as on the whole log.
        controller.toggleLineLimit(1);
        QVERIFY(rows->index(1, 0).data(TrafficRowModel::ExpandedRole).toBool());
        QCOMPARE(rows->payloadAt(1), std::optional<QString>(QStringLiteral("\\de\\ad\\be\\ef")));
        controller.toggleMethod(QStringLiteral("udp"));
        QCOMPARE(controller.methods(), QStringList{"udp"});
        QCOMPARE(rowNames(*rows), (QStringList{"typed", "beef"}));
        controller.toggleDirection(QStringLiteral("received"));
        QCOMPARE(rowNames(*rows), QStringList{"beef"});
        QVERIFY(rows->index(0, 0).data(TrafficRowModel::ExpandedRole).toBool());

        controller.toggleDirection(QStringLiteral("failed"));
        controller.toggleDirection(QStringLiteral("received"));
        QCOMPARE(controller.directions(), QStringList{"failed"});
        QCOMPARE(controller.shownCount(), 0);
        QCOMPARE(controller.emptyText(), QStringLiteral("No matching traffic."));
        QTRY_COMPARE(controller.title(), QStringLiteral("Traffic (0 of 16)"));

        controller.setDirections({});
        controller.setMethods({});
        controller.clearSearchText();
        QVERIFY(!controller.searching());
        QCOMPARE(controller.title(), QStringLiteral("Traffic (16)"));
        QCOMPARE(controller.shownCount(), 16);
        QCOMPARE(controller.emptyText(), QString());
        // The whole log again, the row still expanded.
        QVERIFY(rows->index(rowNames(*rows).indexOf(QStringLiteral("beef")), 0)
                    .data(TrafficRowModel::ExpandedRole)
                    .toBool());
    }
};

QTEST_MAIN(TestTrafficSearch)
#include "tst_trafficsearch.moc"
