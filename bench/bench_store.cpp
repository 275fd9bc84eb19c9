// Store figures: the write rate of one save per traffic record beside bare SQLite, the
// traffic model over a million records (time to first rows, memory, time to show a new one),
// the import of a large packet file, and the peak memory of the real command-line program
// printing a million-record log, keeping one of its records by id, or importing a large file;
// search over a million records (the first page of matches through the indexes, beside plain
// LIKE scans) and what the search index costs each save; the search indexer beside steady
// recording (its lag) and after a flood (its rate of catching up).
#include "engine/trafficrecorder.h"
#include "packet/packet.h"
#include "packet/packetjson.h"
#include "store/packetactions.h"
#include "store/packetimport.h"
#include "models/packetlistmodel.h"
#include "store/persistence.h"
#include "store/storeschema.h"
#include "store/trafficsearch.h"
#include "models/trafficsearchmodel.h"
#include "benchsupport.h"
#include "packet/payload.h"

#include "benchsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// Each BM_ function takes its own times, leaves its figures in the shared g_figures and hands the
// library a manual time; main prints the table once the registered runs are over, and a missed
// goal does not change the exit code. The stores are files in one temporary directory, reached
// through g_dir, which main must set before a benchmark runs. Some measurements drive the store in
// process through a ViewContext, with raw SQLite connections to fill or watch the file; others
// start the real program through ProgramHome and follow the child's memory in /proc. Figures that
// no run reaches keep their defaults.
extern char **environ;

namespace {

// Borrowed from a local of main. storePath() and ProgramHome use it without a null check, so
// neither may be called before main has set it.
QTemporaryDir *g_dir = nullptr;

// Gives a path and creates nothing. Callers may add to it: writeRates turns storePath("NORMAL")
// into ".../NORMAL-ours.sqlite".
QString storePath(const char *name)
{
    return g_dir->filePath(QString::fromLatin1(name));
}

// Does not return null: a store that fails to open ends the process with status 1, so callers use
// the result unchecked. Called as a bare statement it leaves a file with the schema, because the
// returned controller is destroyed at the end of that statement, before a raw connection opens the
// same file.
std::unique_ptr<PersistenceController> openStore(const QString &path)
{
    StoreError error;
    auto store = PersistenceController::open(path, &error);
    if (!store) {
        std::fprintf(stderr, "%s\n", qPrintable(error.message()));
        std::exit(1);
    }
    return store;
}

// A "VmRSS:"-style field of /proc/self/status (or another process's status file), in MB.
double statusMegabytes(const QByteArray &field, const QByteArray &file = "/proc/self/status")
{
    QFile status(QString::fromLatin1(file));
    // A process that has gone has no status file. The 0 then returned does no harm in run(), which
    // keeps the maximum of its samples.
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // Read in one go, since files in /proc report a size of 0 and a loop on atEnd() would stop
    // before the first line.
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The kernel gives kilobytes: "VmHWM:   51200 kB" loses the field name, is trimmed to
        // "51200 kB", and its first word over 1024 gives 50 MB.
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Counts the whole process, libraries and earlier benchmarks' leftovers included, so callers take
// a reading beforehand and subtract it.
double residentMegabytes()
{
    return statusMegabytes("VmRSS:");
}

// The peak resident set since the last resetPeakResident(), in MB.
double peakResidentMegabytes()
{
    return statusMegabytes("VmHWM:");
}

// Writing 5 to clear_refs makes Linux set VmHWM back to the present resident size. If the file
// cannot be opened nothing is reported, and the next peak still includes whatever came before.
void resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// Makes n received UDP records, one millisecond apart from firstMs on. Text and addresses are the
// same in each, while ids, names and timestamps differ and source ports run through 40000 to
// 40999.
std::vector<Packet> trafficPackets(int n, qint64 firstMs)
{
    std::vector<Packet> packets(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        Packet &p = packets[size_t(i)];
        // The name is the record's own id, which lets BM_TrafficModelOverAMillion tell by name
        // whether the last record saved is the one at row 0.
        p.name = p.id.toString(QUuid::WithoutBraces);
        // The text holds a backslash and an n, the escaped form of the newline; the hex below
        // spells the same 12 bytes, with 0a as the last.
        p.asciistring = QStringLiteral("hello world\\n");
        p.hexstring = QStringLiteral("68 65 6c 6c 6f 20 77 6f 72 6c 64 0a");
        p.fromip = QStringLiteral("127.0.0.1");
        p.fromport = 40000 + i % 1000;
        p.toip = QStringLiteral("You");
        p.port = 5005;
        p.tcporudp = QStringLiteral("UDP");
        p.timestamp = QDateTime::fromMSecsSinceEpoch(firstMs + i);
        p.traffic = 1;
    }
    return packets;
}

// The insert the program's save runs, bound from the same values, on a connection of its own.
struct BareWriter {
    // The writer owns the connection and the three statements, which are prepared once and run
    // again for each packet, so the cost of parsing SQL stays out of the measured rate.
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr, *begin = nullptr, *commit = nullptr;
    // The table must be there already, as the insert is prepared against it: callers run
    // openStore() on the path first.
    BareWriter(const QString &path, const char *synchronous)
    {
        sqlite3_open(QFile::encodeName(path).constData(), &db);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        // The synchronous setting belongs to a connection and is not stored in the file, so it is
        // set here and again on the store's own connection in writeRates; otherwise the two sides
        // could be syncing differently.
        sqlite3_exec(db, (QByteArray("PRAGMA synchronous = ") + synchronous).constData(), nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO PacketEntity (id, name, asciistring, errorstring, fromip, fromport, hexstring,"
                           " port, requestpath, tcporudp, timestamp, toip, traffic)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                           -1, &insert, nullptr);
        // IMMEDIATE takes the write lock at the start of the transaction, where the busy timeout
        // applies, instead of upgrading a read lock at the insert.
        sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
        sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    }
    // The statements go first, because sqlite3_close() refuses to close a connection that still
    // has unfinalized ones.
    ~BareWriter()
    {
        sqlite3_finalize(insert);
        sqlite3_finalize(begin);
        sqlite3_finalize(commit);
        sqlite3_close(db);
    }
    static void text(sqlite3_stmt *s, int i, const QString &v)
    {
        // The UTF-8 bytes die with this function, so SQLITE_TRANSIENT has SQLite take its own
        // copy. A null QString is bound as empty text and not as NULL, since constData() is never
        // a null pointer.
        const QByteArray u = v.toUtf8();
        sqlite3_bind_text(s, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
    }
    // Sets all 13 parameters for each packet. Resetting a statement keeps its old bindings, so a
    // parameter left out here would carry over the previous packet's value.
    void bind(const Packet &p)
    {
        // The id is stored as its 16 raw bytes, not as text; the length passed to the bind below
        // relies on that.
        const QByteArray id = p.id.toRfc4122();
        sqlite3_bind_blob(insert, 1, id.constData(), 16, SQLITE_TRANSIENT);
        text(insert, 2, p.name);
        text(insert, 3, p.asciistring);
        text(insert, 4, p.errorstring);
        text(insert, 5, p.fromip);
        sqlite3_bind_int64(insert, 6, p.fromport);
        text(insert, 7, p.hexstring);
        sqlite3_bind_int64(insert, 8, p.port);
        text(insert, 9, p.requestpath);
        text(insert, 10, p.tcporudp);
        sqlite3_bind_int64(insert, 11, p.timestamp.toMSecsSinceEpoch());
        text(insert, 12, p.toip);
        sqlite3_bind_int64(insert, 13, p.traffic);
    }
    // For statements that return no rows: a result row would count as a failure too. An error ends
    // the process, as a row that was not written would make the rate look better than it is.
    void step(sqlite3_stmt *s)
    {
        if (sqlite3_step(s) != SQLITE_DONE) {
            std::fprintf(stderr, "bare insert failed: %s\n", sqlite3_errmsg(db));
            std::exit(1);
        }
        // The reset makes the statement ready for the next packet and lets go of what it holds in
        // the database.
        sqlite3_reset(s);
    }
    // Gives each packet a transaction of its own, which is what one save() per record in
    // writeThroughContext costs the other side of the comparison.
    void writeOneCommitEach(const std::vector<Packet> &packets)
    {
        for (const Packet &p : packets) {
            step(begin);
            bind(p);
            step(insert);
            step(commit);
        }
    }
};

// The program's side of the comparison: a new entity, filled and given the packet's id, then one
// save for each packet. Making and filling the entity are part of the measured time, as binding
// the values is for BareWriter.
void writeThroughContext(ViewContext &context, const std::vector<Packet> &packets)
{
    for (const Packet &p : packets) {
        auto record = context.createEntity();
        fillEntity(p, *record);
        record->setId(p.id);
        context.save();
    }
}

// The one place where benchmarks leave results for main and printWholeLog to read. The ending of a
// name gives its unit: Ms, Us, S or Seconds, Mb, PerSecond. Zero means not measured, and a few
// fields use -1 for a value that could not be had.
struct Figures {
    double oursPerSecond = 0, barePerSecond = 0, oursFullPerSecond = 0, bareFullPerSecond = 0;
    double firstRowsMs = 0, residentMb = 0, jumpMs = 0, nextPagesMs = 0, insertMedianUs = 0, insertWorstUs = 0;
    double clearMs = 0, clearPeakMb = 0, indexReadyMs = 0, indexedJumpMs = 0;
    double importMs = 0, importSmallMs = 0;
    double logJsonPeakMb = 0, logJsonIdleMb = 0, logJsonSeconds = 0, packetsJsonPeakMb = 0;
    double pcapngPeakMb = 0, pcapngSeconds = 0, pcapngFileMb = 0;
    double logPlainSeconds = 0, sqliteJsonSeconds = 0;
    double exportPeakMb = 0, exportSeconds = 0;
    double importFileMb = 0, importPeakMb = 0, importIdleMb = 0;
    double saveRecordPeakMb = 0, saveRecordSeconds = 0;
    double bareUnindexedPerSecond = 0;
    double steadyLagS = 0, steadyPerSecond = 0, steadyWaitMs = 0, catchUpPerSecond = 0;
    // One search case's medians. likeMs stays at -1 for a case that has no LIKE scan to compare
    // with, and main then prints its line without a peer.
    struct Search {
        const char *what;
        double indexedMs = -1, likeMs = -1, firstTurnMs = -1;
        qint64 found = 0;
    };
    std::vector<Search> search;
    double countCommonMs = 0, searchBuildSeconds = 0;
    qint64 countCommon = 0;
} g_figures;

// Best of three rounds for each side, the two sides taking turns, so neither gets the
// quieter moments of the machine.
// The bare side writes what the program's save writes into the same schema (the direction and
// method index included; the trigram index is written later, off the main thread, by the
// indexer); with `unindexed`, also the rate of the same inserts into a file without the
// search indexes.
void writeRates(benchmark::State &state, const char *synchronous, int perRound, double *ours, double *bare,
                double *unindexed = nullptr)
{
    for (auto _ : state) {
        auto store = openStore(storePath(synchronous) + QStringLiteral("-ours.sqlite"));
        // Replaces, on the store's own connection, whatever level it was opened with, so both
        // sides commit at the level under test.
        const QByteArray pragma = QByteArray("PRAGMA synchronous = ") + synchronous;
        sqlite3_exec(store->container().viewContext().database(), pragma.constData(), nullptr, nullptr, nullptr);
        // This controller closes again at once; what stays is the file with its schema, ready for
        // BareWriter to prepare against.
        openStore(storePath(synchronous) + QStringLiteral("-bare.sqlite")); // the same schema
        BareWriter writer(storePath(synchronous) + QStringLiteral("-bare.sqlite"), synchronous);
        const QString plainPath = storePath(synchronous) + QStringLiteral("-unindexed.sqlite");
        openStore(plainPath);
        {
            sqlite3 *db = nullptr;
            sqlite3_open(QFile::encodeName(plainPath).constData(), &db);
            // Takes out the trigger, the index and the table that serve the search, so the plain
            // writer's inserts have none of them to keep up. The connection is closed before
            // plainWriter opens, which therefore prepares its insert against the reduced schema.
            sqlite3_exec(db, "DROP TRIGGER TrafficSearch_delete; DROP INDEX PacketEntity_traffic_kind;"
                             "DROP TABLE TrafficSearch;", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
        BareWriter plainWriter(plainPath, synchronous);
        double bestOurs = 0, bestBare = 0, bestPlain = 0, seconds = 0;
        for (int round = 0; round < 3; ++round) {
            // All sides write the same packets, each into its own file, so ids cannot clash. A
            // round's timestamps go on where the last one stopped: with 5,000 a round, the second
            // starts 5,000 ms after the first.
            const auto packets = trafficPackets(perRound, 1700000000000 + round * perRound);
            QElapsedTimer timer;
            timer.start();
            writer.writeOneCommitEach(packets);
            seconds += timer.nsecsElapsed() / 1e9;
            // A rate from one round: 5,000 packets in 0.25 s are 20,000 a second. The highest of
            // the rounds is kept, not the mean.
            bestBare = std::max(bestBare, perRound / (timer.nsecsElapsed() / 1e9));
            // Without an `unindexed` target the plain file is still set up but nothing is written
            // into it, which spares the slower FULL run a third set of commits.
            if (unindexed) {
                timer.restart();
                plainWriter.writeOneCommitEach(packets);
                bestPlain = std::max(bestPlain, perRound / (timer.nsecsElapsed() / 1e9));
            }
            timer.restart();
            writeThroughContext(store->container().viewContext(), packets);
            seconds += timer.nsecsElapsed() / 1e9;
            bestOurs = std::max(bestOurs, perRound / (timer.nsecsElapsed() / 1e9));
        }
        *ours = bestOurs;
        *bare = bestBare;
        if (unindexed)
            *unindexed = bestPlain;
        // The benchmarks use manual time, so the library takes its time from this call. It covers
        // the bare and the store rounds; the unindexed rounds are left out.
        state.SetIterationTime(seconds);
    }
    state.counters["ours_per_s"] = *ours;
    state.counters["bare_per_s"] = *bare;
    state.counters["ratio"] = *ours / *bare;
}

// Other numbers depend on this size: the model is asked for rows 400000 and 600000, and
// BM_ProgramMemory reads a record at offset 500000.
constexpr int kBigStore = 1000000;

// The search index's rows of every traffic record, as the program's indexer writes them.
void indexEveryRecord(sqlite3 *db)
{
    // SQL functions registered by an application belong to one connection, so this raw one needs
    // them before the insert below can use them.
    StoreSchema::registerFunctions(db);
    // Copies the rows with traffic above 0 into the index, then moves the progress mark to the
    // highest key of the whole table, stored packets included. BM_SearchIndexUnderTraffic compares
    // the same mark with keys to see how far the indexer has come.
    sqlite3_exec(db,
                 ("INSERT INTO TrafficSearch (rowid, ascii, bytes, address) SELECT " + TrafficSearchSql::indexedRow()
                  + " FROM PacketEntity WHERE traffic > 0;"
                    "UPDATE TrafficSearchProgress SET indexedTo = (SELECT max(pk) FROM PacketEntity)")
                     .constData(),
                 nullptr, nullptr, nullptr);
    // Merged as the indexer merges once it has caught up: until no level of segments has
    // piled up.
    for (int step = 0; step < 100000; ++step) {
        // FTS5 reports an idle merge through the change count: a difference of 2 or more means
        // that segments were merged, and less means that nothing was left to do. Each step handles
        // a limited number of pages, so it takes many, and the loop's bound keeps it from running
        // on without end.
        const sqlite3_int64 before = sqlite3_total_changes64(db);
        sqlite3_exec(db, "INSERT INTO TrafficSearch (TrafficSearch, rank) VALUES ('merge', 500)", nullptr, nullptr,
                     nullptr);
        if (sqlite3_total_changes64(db) - before < 2)
            break;
    }
}

// `count` records of `traffic` (1: the log, 0: stored packets) written straight into the file.
void buildBigStore(const QString &path, int traffic = 1, int count = kBigStore)
{
    openStore(path); // schema
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    // No waiting for the disk while the file is filled. A crash could damage it, but it lies in
    // the temporary directory and is built afresh by the next run.
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    // One transaction around all the inserts and the index: committing each of a million rows by
    // itself would take far longer.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO PacketEntity (id, name, asciistring, fromip, fromport, hexstring, port,"
                       " tcporudp, timestamp, toip, traffic) VALUES (?1, ?2, 'hello world\\n', '127.0.0.1', ?3,"
                       " '68 65 6c 6c 6f 20 77 6f 72 6c 64 0a', 5005, 'UDP', ?4, 'You', ?5)",
                       -1, &insert, nullptr);
    // Records are 10 ms apart, from 1600000000000 to 1600009999990 for a million, so time order
    // and insertion order agree. The new records that BM_TrafficModelOverAMillion adds start at
    // 1800000000000 and therefore sort as the newest.
    for (int i = 0; i < count; ++i) {
        const QUuid id = QUuid::createUuid();
        const QByteArray bytes = id.toRfc4122();
        const QByteArray name = id.toByteArray(QUuid::WithoutBraces);
        sqlite3_bind_blob(insert, 1, bytes.constData(), 16, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, 40000 + i % 1000);
        sqlite3_bind_int64(insert, 4, 1600000000000 + qint64(i) * 10);
        sqlite3_bind_int(insert, 5, traffic);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // Done inside the open transaction, so the records and their index rows are committed
    // together.
    indexEveryRecord(db);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Moves the log's pages into the database file and cuts the log to nothing, so the
    // measurements do not begin by reading through a huge WAL. It has to follow the COMMIT, as a
    // connection cannot checkpoint within its own write transaction.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// A million traffic records of several kinds, as a busy test bench records them: HTTP
// requests and answers over TCP, UDP status lines and pings, a failed SSL send and a rare
// alert now and then. Written straight into the file with their search index rows.
void buildSearchStore(const QString &path)
{
    openStore(path); // schema
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO PacketEntity (id, name, asciistring, errorstring, fromip, fromport, hexstring,"
                       " port, tcporudp, timestamp, toip, traffic) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10,"
                       " ?11, 1)",
                       -1, &insert, nullptr);
    auto text = [](sqlite3_stmt *s, int i, const QString &v) {
        const QByteArray u = v.toUtf8();
        sqlite3_bind_text(s, i, u.constData(), int(u.size()), SQLITE_TRANSIENT);
    };
    for (int i = 0; i < kBigStore; ++i) {
        QString ascii, error, fromip = QStringLiteral("You"), toip = QStringLiteral("You"), method;
        int fromport = 0, port = 0;
        const QString host = QStringLiteral("10.0.%1.%2").arg(i / 256 % 256).arg(i % 256);
        // Tested before the i % 4 kinds, so that these rows win: 7, 100007 and so on, ten in a
        // million. Like the alerts below, they fall where i % 4 is 3, so they replace pings and
        // leave the other kinds at exactly 250,000 rows each.
        if (i % 100000 == 7) {
            ascii = QStringLiteral("hello");
            error = QStringLiteral("Connection refused");
            toip = QStringLiteral("example.org");
            port = 443;
            method = QStringLiteral("SSL");
        } else if (i % 100000 == 3) {
            // Ten rows in a million as well. The text is in capitals while the search case asks
            // for "alert", so it finds them only if letter case is ignored.
            ascii = QStringLiteral("ALERT-%1 temperature high").arg(i);
            fromip = host;
            fromport = 5005;
            port = 5005;
            method = QStringLiteral("UDP");
        } else if (i % 4 == 0) {
            // The request half of the rows with "HTTP/1.1"; the answers below are the other half,
            // together 500,000. The doubled backslashes keep \r\n as written escapes in the stored
            // text.
            ascii = QStringLiteral("GET /api/items/%1 HTTP/1.1\\r\\nHost: %2\\r\\n\\r\\n").arg(i).arg(host);
            toip = host;
            port = 80;
            method = QStringLiteral("TCP");
        } else if (i % 4 == 1) {
            ascii = QStringLiteral("HTTP/1.1 200 OK\\r\\nContent-Length: %1\\r\\n\\r\\n").arg(i % 5000);
            // Answers come from the host to "You", so they are received. That is why the case
            // asking for "200 OK" among sent records has nothing to find.
            fromip = host;
            fromport = 80;
            port = 40000 + i % 1000;
            method = QStringLiteral("TCP");
        } else if (i % 4 == 2) {
            ascii = QStringLiteral("status ok seq=%1").arg(i);
            fromip = host;
            fromport = 6000;
            port = 5005;
            method = QStringLiteral("UDP");
        } else {
            ascii = QStringLiteral("ping %1").arg(i);
            toip = host;
            port = 6000;
            method = QStringLiteral("UDP");
        }
        // Derived from the same text, so the case that searches for the bytes of "GET /" has the
        // request rows to find.
        const QString hex = asciiToHex(ascii);
        const QUuid id = QUuid::createUuid();
        const QByteArray bytes = id.toRfc4122();
        sqlite3_bind_blob(insert, 1, bytes.constData(), 16, SQLITE_TRANSIENT);
        text(insert, 2, id.toString(QUuid::WithoutBraces));
        text(insert, 3, ascii);
        text(insert, 4, error);
        text(insert, 5, fromip);
        sqlite3_bind_int(insert, 6, fromport);
        text(insert, 7, hex);
        sqlite3_bind_int(insert, 8, port);
        text(insert, 9, method);
        sqlite3_bind_int64(insert, 10, 1600000000000 + qint64(i) * 10);
        text(insert, 11, toip);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    // As in buildBigStore, the index rows belong to the transaction that is still open, and the
    // checkpoint waits until it is committed.
    indexEveryRecord(db);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The first page of matches (100 rows, newest first, as the traffic screen reads it) for
// texts and filters over a million records: through the indexes, and as a plain LIKE scan
// down the time index for comparison. The median of five runs each.
void BM_SearchOverAMillion(benchmark::State &state)
{
    const QString path = storePath("search.sqlite");
    QElapsedTimer build;
    build.start();
    // Built once, ahead of the state loop, and timed apart: main prints the seconds in the heading
    // of the search lines and not as part of a search.
    buildSearchStore(path);
    g_figures.searchBuildSeconds = build.nsecsElapsed() / 1e9;
    struct Case {
        const char *what;
        QString text;
        int directions, methods;
    };
    // The expected counts in these labels follow from the row kinds in buildSearchStore, so the
    // two must be changed together. A 0 for directions or methods sets no filter of that kind.
    const Case cases[] = {
        {"common text \"HTTP/1.1\" (half the log)", QStringLiteral("HTTP/1.1"), 0, 0},
        {"rare text \"ALERT\" (10 records)", QStringLiteral("alert"), 0, 0},
        {"text that matches nothing", QStringLiteral("xyzzy"), 0, 0},
        {"HEX \"47 45 54 20 2f\" (GET /)", QStringLiteral("47 45 54 20 2f"), 0, 0},
        {"address \"10.0.3.7\"", QStringLiteral("10.0.3.7"), 0, 0},
        {"short text \"ok\" (a quarter)", QStringLiteral("ok"), 0, 0},
        {"short text that matches nothing \"zq\"", QStringLiteral("zq"), 0, 0},
        {"filter alone: failed (10 records)", QString(), TrafficFilter::Failed, 0},
        {"filter alone: received UDP", QString(), TrafficFilter::Received, TrafficFilter::Udp},
        {"filter alone that matches nothing", QString(), TrafficFilter::Received, TrafficFilter::Ssl},
        {"text and filter: \"200 OK\" sent (nothing)", QStringLiteral("200 OK"), TrafficFilter::Sent, 0},
    };
    constexpr qint64 kPage = 100;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (auto _ : state) {
        auto store = openStore(path);
        ViewContext &context = store->container().viewContext();
        sqlite3 *db = context.database();
        // Starts the list afresh, so another iteration would not print each case twice.
        g_figures.search.clear();
        for (const Case &c : cases) {
            TrafficFilter filter;
            filter.text = c.text;
            filter.directions = c.directions;
            filter.methods = c.methods;
            Figures::Search figure{c.what};
            // As the screen's model reads it: what no index narrows is tested a bounded number
            // of rows per turn of the event loop, and the page fills over several turns.
            std::vector<double> runs, firstTurns;
            for (int run = 0; run < 5; ++run) {
                QElapsedTimer timer;
                timer.start();
                // Starts at the newest record, having no position to go on from. The scan budget
                // is the screen model's own constant, so one call does the work of one turn there.
                TrafficSearchPage page = context.searchTraffic(filter, std::nullopt, kPage, false,
                                                               TrafficSearchModel::kScanBudget);
                // The first call by itself: how long the event loop would be held before it could
                // do anything else.
                firstTurns.push_back(timer.nsecsElapsed() / 1e6);
                qint64 found = page.records.size();
                // A partial page means that the budget ran out before the page was full. If the
                // first call finds 30 records, the next goes on after page.last and asks for the
                // 70 still wanted. The loop ends at 100 or when a page is no longer partial, which
                // is how a text without matches finishes.
                while (page.partial && found < kPage) {
                    page = context.searchTraffic(filter, page.last, kPage - found, false,
                                                 TrafficSearchModel::kScanBudget);
                    found += page.records.size();
                }
                runs.push_back(timer.nsecsElapsed() / 1e6);
                figure.found = found;
            }
            figure.indexedMs = median(runs);
            figure.firstTurnMs = median(firstTurns);
            // The scan below tests text alone, so it is a fair peer just for cases with a text and
            // no direction filter. The others keep likeMs at -1.
            if (!c.text.isEmpty() && c.directions == 0) {
                // The scan: each newest row tested with LIKE until the page is full.
                sqlite3_stmt *like = nullptr;
                // The order and the limit are those of the page above, so both sides look for the
                // same 100 newest matches. SQLite's LIKE ignores the case of ASCII letters by
                // default.
                sqlite3_prepare_v2(db,
                                   "SELECT pk FROM PacketEntity WHERE traffic > 0 AND (asciistring LIKE ?1"
                                   " OR hexstring LIKE ?1 OR fromip LIKE ?1 OR toip LIKE ?1)"
                                   " ORDER BY timestamp DESC, pk DESC LIMIT 100",
                                   -1, &like, nullptr);
                // A % or _ in a case's text would act as a wildcard here; the texts in the table
                // have neither.
                const QByteArray pattern = '%' + c.text.toUtf8() + '%';
                // The vector is used again for the scan's times; figure.indexedMs has been taken
                // from it already.
                runs.clear();
                for (int run = 0; run < 3; ++run) {
                    QElapsedTimer timer;
                    timer.start();
                    sqlite3_bind_text(like, 1, pattern.constData(), int(pattern.size()), SQLITE_TRANSIENT);
                    // The rows are stepped through but their columns are not read, so the time is
                    // that of finding the matches.
                    while (sqlite3_step(like) == SQLITE_ROW) {
                    }
                    sqlite3_reset(like);
                    runs.push_back(timer.nsecsElapsed() / 1e6);
                }
                sqlite3_finalize(like);
                figure.likeMs = median(runs);
            }
            g_figures.search.push_back(figure);
        }
        // The count of a common text, as the screen has it computed off the main thread.
        TrafficFilter common;
        common.text = QStringLiteral("HTTP/1.1");
        QElapsedTimer timer;
        timer.start();
        std::optional<StoreError> failure;
        // Opens the file by its path, apart from the store's context. If the snapshot or the count
        // fails, countCommon becomes -1, and that is printed as the number of matches.
        auto snapshot = TrafficSnapshot::open(path, &failure);
        g_figures.countCommon = snapshot ? snapshot->countMatches(common, &failure).value_or(-1) : -1;
        g_figures.countCommonMs = timer.nsecsElapsed() / 1e6;
        // The first case, the common text, stands for the whole benchmark in the library's own
        // time column.
        state.SetIterationTime(g_figures.search.front().indexedMs / 1e3);
    }
}

// Asks for each role from IdRole to TimeLineRole, as a view painting the row might, so the row has
// to be fetched in full. A role added outside that range would not be measured. DoNotOptimize
// keeps the unused values from being optimized away.
void touchRow(const PacketListModel &model, int row)
{
    const QModelIndex index = model.index(row, 0);
    for (int role = PacketListModel::IdRole; role <= PacketListModel::TimeLineRole; ++role)
        benchmark::DoNotOptimize(index.data(role));
}

void BM_TrafficModelOverAMillion(benchmark::State &state)
{
    const QString path = storePath("big.sqlite");
    buildBigStore(path);
    // The body clears the log at its end, so the store serves one iteration, which is what main
    // registers; a second would fail the row count check.
    for (auto _ : state) {
        // The baseline: the same kind of model over an empty store.
        auto empty = openStore(storePath("empty.sqlite"));
        PacketListModel emptyModel(&empty->container().viewContext(), PacketQuery::Traffic);
        // Taken with an open store and a model already in memory, so the difference below leaves
        // out what any store and model cost.
        const double before = residentMegabytes();

        QElapsedTimer timer;
        timer.start();
        // The time to the first rows includes opening the store and counting its records, not just
        // reading 50 rows.
        auto store = openStore(path);
        ViewContext &context = store->container().viewContext();
        PacketListModel model(&context, PacketQuery::Traffic);
        const int rows = model.rowCount();
        for (int row = 0; row < 50; ++row)
            touchRow(model, row);
        g_figures.firstRowsMs = timer.nsecsElapsed() / 1e6;
        // A scroll through some of the log, so the page cache is in use too.
        for (int row = 0; row < 5000; row += 7)
            touchRow(model, row);
        g_figures.residentMb = residentMegabytes() - before;
        // Far down the log: a jump skips rows by offset, the next page follows by key.
        timer.restart();
        touchRow(model, 600000);
        g_figures.jumpMs = timer.nsecsElapsed() / 1e6;
        timer.restart();
        // 64 x 4 = 256 rows, four pages of 64, so the time is divided by 4. The jump just before
        // has been to row 600000 already.
        for (int row = 600000; row < 600000 + 64 * 4; ++row)
            touchRow(model, row);
        g_figures.nextPagesMs = timer.nsecsElapsed() / 1e6 / 4;
        // Once the position index is built (off the main thread), a jump elsewhere.
        QElapsedTimer indexTimer;
        indexTimer.start();
        // Events are processed during the wait, as this thread's loop would do in the program. The
        // wait ends after 10 s even if the index is not there.
        while (!model.hasPositionIndex() && indexTimer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        g_figures.indexReadyMs = indexTimer.nsecsElapsed() / 1e6;
        timer.restart();
        touchRow(model, 400000);
        // Without the index the jump would measure something else, so -1 is stored, and main
        // prints that as MISSED.
        g_figures.indexedJumpMs = model.hasPositionIndex() ? timer.nsecsElapsed() / 1e6 : -1;
        // Checked after the timings, so the check adds nothing to them. SkipWithError does not
        // leave the function by itself, hence the return.
        if (rows != kBigStore) {
            state.SkipWithError("wrong row count");
            return;
        }

        // New records while the model is open: save until the model has row 0.
        std::vector<double> micros;
        QElapsedTimer insertTimer;
        // Takes the time when the model announces a new row 0, so a sample runs from just before
        // save() to the model's own insertion. Insertions further down are not sampled.
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model, [&](const QModelIndex &, int first, int) {
            if (first == 0)
                micros.push_back(insertTimer.nsecsElapsed() / 1e3);
        });
        const auto packets = trafficPackets(500, 1800000000000);
        for (const Packet &p : packets) {
            auto record = context.createEntity();
            fillEntity(p, *record);
            record->setId(p.id);
            // Started after the entity is made and filled, so just the save and the model's
            // reaction count.
            insertTimer.start();
            context.save();
            touchRow(model, 0);
        }
        // Demands one insertion at row 0 for each of the 500 saves, and the last packet's name on
        // top. Saves that reached the model in groups, or in another order, would fail here and
        // not pass as fast ones.
        if (micros.size() != packets.size()
            || model.index(0, 0).data(PacketListModel::NameRole).toString() != packets.back().name) {
            state.SkipWithError("new records did not arrive at row 0");
            return;
        }
        std::sort(micros.begin(), micros.end());
        g_figures.insertMedianUs = micros[micros.size() / 2];
        // Of 500 sorted samples this is number 495 counting from 0, the 99th percentile, and main
        // prints it as p99; the slowest few are left out.
        g_figures.insertWorstUs = micros[micros.size() * 99 / 100];

        // The whole log cleared while the model shows it, as the traffic screen's Clear does.
        const qint64 total = context.count(PacketQuery::Traffic);
        // Without the reset, the peak would still show earlier stages of this benchmark and not
        // what the clear needs.
        resetPeakResident();
        const double residentBefore = residentMegabytes();
        timer.restart();
        const qint64 removed = clearTraffic(context);
        g_figures.clearMs = timer.nsecsElapsed() / 1e6;
        g_figures.clearPeakMb = peakResidentMegabytes() - residentBefore;
        // Both the number removed and the open model are checked: the million built records and
        // the 500 new ones must be gone from the store and from the view.
        if (removed != total || model.rowCount() != 0) {
            state.SkipWithError("the clear left records behind");
            return;
        }
        state.SetIterationTime(g_figures.firstRowsMs / 1e3);
    }
    state.counters["first_rows_ms"] = g_figures.firstRowsMs;
    state.counters["resident_MB"] = g_figures.residentMb;
    state.counters["insert_median_us"] = g_figures.insertMedianUs;
}

// A packet file as the command line imports it: `n` records, every tenth named as an earlier
// one, so the import replaces as well as adds.
QByteArray packetFile(int n, int payloadBytes)
{
    QJsonArray array;
    const QByteArray payload(payloadBytes, 'x');
    const QString ascii = QString::fromLatin1(payload.toBase64());
    const QString hex = QString::fromLatin1(payload.toHex(' '));
    for (int i = 0; i < n; ++i) {
        // In each ten records the last takes the name of the one five before it: record 9 is
        // "packet 4" and record 19 is "packet 14". So ten records leave nine distinct names.
        const int named = i % 10 == 9 ? i - 5 : i;
        array.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("packet %1").arg(named)},
                                 {QStringLiteral("asciistring"), ascii},
                                 {QStringLiteral("errorstring"), QString()},
                                 {QStringLiteral("fromip"), QString()},
                                 {QStringLiteral("hexstring"), hex},
                                 {QStringLiteral("port"), QStringLiteral("5005")},
                                 {QStringLiteral("tcporudp"), QStringLiteral("UDP")},
                                 {QStringLiteral("toip"), QStringLiteral("127.0.0.1")}});
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Decoding and storing a packet file into an empty store, as `wirelark import FILE` does.
double importMilliseconds(int n, const char *name)
{
    // Built before the timer starts, so making the JSON is not counted as importing it.
    const QByteArray file = packetFile(n, 16);
    auto store = openStore(storePath(name));
    ViewContext &context = store->container().viewContext();
    QElapsedTimer timer;
    timer.start();
    const Decoded<PacketJSON> decoded = decodePacketArray(file);
    importPackets(context, decoded.values);
    const double ms = timer.nsecsElapsed() / 1e6;
    // One record in ten replaces an earlier one: 10,000 records must leave 9,000 packets, and
    // 2,500 must leave 2,250.
    const qint64 expected = n - n / 10;
    // A wrong count ends the process, since the time of an import that dropped or doubled packets
    // would mean nothing.
    if (!decoded.ok() || context.count(PacketQuery::StoredPackets) != expected) {
        std::fprintf(stderr, "import of %d records stored %lld packets, not %lld\n", n,
                     context.count(PacketQuery::StoredPackets), expected);
        std::exit(1);
    }
    return ms;
}

void BM_ImportPacketFile(benchmark::State &state)
{
    for (auto _ : state) {
        // A quarter of the records, to show how the time grows: if it is in proportion, the full
        // file takes about four times as long.
        g_figures.importSmallMs = importMilliseconds(2500, "import-2500.sqlite");
        g_figures.importMs = importMilliseconds(10000, "import-10000.sqlite");
        state.SetIterationTime(g_figures.importMs / 1e3);
    }
    state.counters["import_10000_ms"] = g_figures.importMs;
}

// The real program in a home of its own, as a user runs it from a shell.
class ProgramHome
{
public:
    explicit ProgramHome(const char *name)
        : m_root(g_dir->filePath(QString::fromLatin1(name)))
    {
        for (const char *sub : {"data", "config", "run"})
            QDir(m_root).mkpath(QString::fromLatin1(sub));
        // The runtime directory is for its owner alone, as the XDG rules ask of XDG_RUNTIME_DIR.
        QFile::setPermissions(m_root + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The file the program opens when XDG_DATA_HOME is this home's data directory, which run()
    // sees to. buildProgramStore writes to this path directly, so it must go on matching the
    // program's own choice.
    QString storeFile() const { return m_root + QStringLiteral("/data/Wirelark/Wirelark/Wirelark.sqlite"); }
    QString file(const char *name) const { return m_root + u'/' + QString::fromLatin1(name); }

    // What a finished run gives back. `ok` is true in each result a caller sees, because run()
    // ends the process after a failure.
    struct Run {
        bool ok = false;
        double peakMb = 0;
        double seconds = 0;
    };
    // Runs `wirelark ARGS > /dev/null` and follows its peak resident set (VmHWM) in /proc
    // while it runs. The rusage of wait4 would not do: a spawned child's maximum starts from
    // this process's own peak, which it inherits up to its exec.
    Run run(const QStringList &arguments) const
    {
        std::vector<QByteArray> args{QByteArrayLiteral(WIRELARK_EXECUTABLE)};
        for (const QString &argument : arguments)
            args.push_back(QFile::encodeName(argument));
        std::vector<QByteArray> env;
        for (char **e = environ; *e; ++e) {
            const QByteArray entry(*e);
            // The caller's HOME and XDG entries are dropped before new ones are added. Passing
            // both would leave the name defined twice, and the program might open the user's own
            // store.
            if (!entry.startsWith("HOME=") && !entry.startsWith("XDG_"))
                env.push_back(entry);
        }
        env.push_back("HOME=" + QFile::encodeName(m_root));
        env.push_back("XDG_DATA_HOME=" + QFile::encodeName(m_root) + "/data");
        env.push_back("XDG_CONFIG_HOME=" + QFile::encodeName(m_root) + "/config");
        env.push_back("XDG_RUNTIME_DIR=" + QFile::encodeName(m_root) + "/run");
        // These hold pointers into the byte arrays of args and env, so they are filled once both
        // lists are complete: a later push_back could move the arrays. posix_spawn expects a null
        // pointer at the end of each list.
        std::vector<char *> argv, envp;
        for (QByteArray &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (QByteArray &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opens /dev/null as descriptor 1 in the child. Standard error stays connected, so the
        // program's own messages can be seen.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        QElapsedTimer timer;
        timer.start();
        pid_t pid = 0;
        Run result;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
            const QByteArray status = "/proc/" + QByteArray::number(pid) + "/status";
            int exitStatus = 0;
            for (;;) {
                // Read before waitpid, because the /proc entry goes away once the child has been
                // reaped. VmHWM is itself a running maximum, so each sample covers all that went
                // before it, and a child that has exited but not been reaped reads as 0.
                const double peak = statusMegabytes("VmHWM:", status);
                result.peakMb = std::max(result.peakMb, peak);
                const pid_t done = waitpid(pid, &exitStatus, WNOHANG);
                if (done == pid) {
                    result.ok = WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0;
                    break;
                }
                // If waitpid fails, `ok` stays false, and the run is reported as failed below.
                if (done < 0)
                    break;
                QThread::usleep(2000);
            }
        }
        // Includes starting the process, and up to one pause of about 2 ms between its end and the
        // poll that notices it.
        result.seconds = timer.nsecsElapsed() / 1e9;
        posix_spawn_file_actions_destroy(&actions);
        if (!result.ok) {
            std::fprintf(stderr, "wirelark %s failed\n", qPrintable(arguments.join(u' ')));
            std::exit(1);
        }
        return result;
    }

private:
    QString m_root;
};

// The yardstick for printing the whole log: the SQLite shell's own JSON of the same rows,
// newest first, into /dev/null; the seconds it took, or -1 when the shell is missing.
double sqliteJsonSeconds(const QString &storeFile)
{
    QByteArray file = QFile::encodeName(storeFile);
    QByteArray query = "SELECT * FROM PacketEntity WHERE traffic > 0 ORDER BY timestamp DESC";
    // posix_spawnp takes an array of pointers to non-const char, so the words are writable arrays
    // and not string literals.
    char shell[] = "sqlite3";
    char json[] = "-json";
    char *argv[] = {shell, json, file.data(), query.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    int status = 0;
    // The shell is looked up in PATH. A shell that is missing, fails or is killed by a signal
    // gives -1. The time includes starting the process, as it does in ProgramHome::run.
    const bool ok = posix_spawnp(&pid, shell, &actions, nullptr, argv, environ) == 0 && waitpid(pid, &status, 0) == pid
        && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return ok ? timer.nsecsElapsed() / 1e9 : -1;
}

// The store of the whole-log commands: a million traffic records and 200,000 stored packets.
void buildProgramStore(const ProgramHome &big)
{
    buildBigStore(big.storeFile(), 1, kBigStore);
    buildBigStore(big.storeFile(), 0, 200000);
}

// `wirelark log --json` over an empty store: the program's own memory.
void measureIdleLog(const ProgramHome &idle)
{
    // Subtracted from the peaks of the log, packets, export and save-record commands, so their
    // goals judge what the data costs and not the program itself.
    g_figures.logJsonIdleMb = idle.run({QStringLiteral("log"), QStringLiteral("--json")}).peakMb;
}

// The whole-log commands over the program store (log --json, log, log --pcapng) and their
// yardstick, the SQLite shell's JSON of the same rows; `packetsBetween` runs between the
// shell and the capture, as the full run has always done. The seconds of log --json.
double measureWholeLog(const ProgramHome &big, const std::function<void()> &packetsBetween = {})
{
    const ProgramHome::Run log = big.run({QStringLiteral("log"), QStringLiteral("--json")});
    g_figures.logJsonPeakMb = log.peakMb;
    g_figures.logJsonSeconds = log.seconds;
    g_figures.logPlainSeconds = big.run({QStringLiteral("log")}).seconds;
    g_figures.sqliteJsonSeconds = sqliteJsonSeconds(big.storeFile());
    if (packetsBetween)
        packetsBetween();
    const QString capture = big.file("log.pcapng");
    // The capture goes to a file, not to /dev/null as the other output does, so this time includes
    // writing it. Its size is taken before it is removed.
    const ProgramHome::Run pcapng = big.run({QStringLiteral("log"), QStringLiteral("--pcapng"), capture});
    g_figures.pcapngPeakMb = pcapng.peakMb;
    g_figures.pcapngSeconds = pcapng.seconds;
    g_figures.pcapngFileMb = QFileInfo(capture).size() / (1024.0 * 1024.0);
    QFile::remove(capture);
    return log.seconds;
}

// The whole-log part alone (bench_store --whole-log).
// The whole-log goals: each command's time over the million records beside the SQLite
// shell's JSON of the same rows, with its cost per record, and its memory above idle.
void printWholeLog(const Figures &f)
{
    std::printf("wirelark's whole-log commands, %d records\n", kBigStore);
    // Without a time from the shell there is no ratio to judge. The commands are then listed as
    // missing their yardstick, and their cost per record is printed all the same.
    const std::optional<bench::Peer> shell = f.sqliteJsonSeconds > 0
        ? std::optional<bench::Peer>(bench::Peer{"sqlite3 -json", f.sqliteJsonSeconds})
        : std::nullopt;
    const struct {
        const char *figure;
        double seconds;
    } commands[] = {{"log --json", f.logJsonSeconds}, {"log", f.logPlainSeconds}, {"log --pcapng", f.pcapngSeconds}};
    for (const auto &command : commands) {
        if (shell)
            bench::verdict(command.figure, command.seconds, "s", shell, bench::ratioAtMost(1.5));
        else
            bench::missing(command.figure, "s", bench::ratioAtMost(1.5), QStringLiteral("no sqlite3 shell"));
        // Seconds to microseconds, shared among the records: 3 s for a million records is 3 us
        // each.
        bench::note("  per record", command.seconds * 1e6 / kBigStore, "us");
    }
    if (shell)
        bench::note("sqlite3 -json per record", f.sqliteJsonSeconds * 1e6 / kBigStore, "us");
    bench::verdict("log --json: peak memory above idle", f.logJsonPeakMb - f.logJsonIdleMb, "MB", std::nullopt,
                   bench::below(64));
    bench::verdict("log --pcapng: peak memory above idle", f.pcapngPeakMb - f.logJsonIdleMb, "MB", std::nullopt,
                   bench::below(64));
    bench::note("log --pcapng: the capture", f.pcapngFileMb, "MB");
}

void BM_WholeLog(benchmark::State &state)
{
    for (auto _ : state) {
        measureIdleLog(ProgramHome("program-idle"));
        const ProgramHome big("program-big");
        buildProgramStore(big);
        // The time reported to the library is that of log --json; filling the store is not part of
        // it.
        state.SetIterationTime(measureWholeLog(big));
    }
    state.counters["log_json_peak_MB"] = g_figures.logJsonPeakMb;
}

void BM_ProgramMemory(benchmark::State &state)
{
    for (auto _ : state) {
        // Idle: the same commands over an empty store and a one-record file.
        const ProgramHome idle("program-idle");
        measureIdleLog(idle);
        // An import of a single record shows what the command needs before the size of the file
        // matters. It is the baseline for the large import below.
        QFile small(idle.file("small.json"));
        if (!small.open(QIODevice::WriteOnly) || small.write(packetFile(1, 16)) <= 0)
            std::exit(1);
        small.close();
        g_figures.importIdleMb = idle.run({QStringLiteral("import"), small.fileName()}).peakMb;

        const ProgramHome big("program-big");
        buildProgramStore(big);
        // The callback runs packets --json between the SQLite shell and the capture, and its peak
        // goes straight into g_figures.
        const double logSeconds = measureWholeLog(big, [&] {
            g_figures.packetsJsonPeakMb = big.run({QStringLiteral("packets"), QStringLiteral("--json")}).peakMb;
        });
        // A record halfway down the log, found by the start of its id (ids have no index).
        QByteArray idStart;
        {
            sqlite3 *db = nullptr;
            sqlite3_open_v2(QFile::encodeName(big.storeFile()).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_stmt *read = nullptr;
            // hex() turns the 16-byte id into 32 digits, of which the first 12 are kept. That is
            // 48 bits, so another of the million random ids is very unlikely to begin the same
            // way.
            sqlite3_prepare_v2(db, "SELECT lower(hex(id)) FROM PacketEntity WHERE traffic > 0 LIMIT 1 OFFSET 500000",
                               -1, &read, nullptr);
            if (sqlite3_step(read) == SQLITE_ROW)
                idStart = QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(read, 0))).left(12);
            // The text belongs to the statement and was copied into idStart above, so it outlives
            // this. Closing the connection here leaves nothing of this process open on the store
            // while the program writes to it.
            sqlite3_finalize(read);
            sqlite3_close(db);
        }
        const ProgramHome::Run saved = big.run({QStringLiteral("packets"), QStringLiteral("--save-record"),
                                                QString::fromLatin1(idStart), QStringLiteral("--name"),
                                                QStringLiteral("Found")});
        g_figures.saveRecordPeakMb = saved.peakMb;
        g_figures.saveRecordSeconds = saved.seconds;
        const ProgramHome::Run exported =
            big.run({QStringLiteral("packets"), QStringLiteral("--export"), big.file("export.json")});
        g_figures.exportPeakMb = exported.peakMb;
        g_figures.exportSeconds = exported.seconds;

        // A file near the import's limit: 3,500 records of 4 KB payloads, about 60 MB.
        const QByteArray bytes = packetFile(3500, 4096);
        QFile file(big.file("large.json"));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            std::exit(1);
        file.close();
        g_figures.importFileMb = bytes.size() / (1024.0 * 1024.0);
        g_figures.importPeakMb = big.run({QStringLiteral("import"), file.fileName()}).peakMb;
        state.SetIterationTime(logSeconds);
    }
    state.counters["log_json_peak_MB"] = g_figures.logJsonPeakMb;
}

// The search indexer beside the recording: the engine's recorder takes a datagram every
// millisecond for six seconds (its commits grouped as the engine groups them), and the
// index's lag, the age of the oldest saved record not indexed yet, is sampled every 20 ms
// from a connection of its own. Then a flood of 200,000 records goes into the file in one
// transaction, one save wakes the indexer, and the time until every one is indexed gives the
// rate of catching up.
void BM_SearchIndexUnderTraffic(benchmark::State &state)
{
    for (auto _ : state) {
        const QString path = storePath("index-under-traffic.sqlite");
        auto store = openStore(path);
        ViewContext &context = store->container().viewContext();
        sqlite3 *watch = nullptr;
        // A read-only connection of its own, which sees committed work and nothing that is still
        // in the context's transaction. The busy timeout lets it wait out a short lock.
        sqlite3_open_v2(QFile::encodeName(path).constData(), &watch, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(watch, 1000);
        // Prepares and finalizes for each question, so no read stays open between samples and each
        // answer is fresh. No row gives -1; a NULL, such as max(pk) of an empty table, reads as 0.
        auto value = [&](const char *sql) {
            sqlite3_stmt *stmt = nullptr;
            sqlite3_prepare_v2(watch, sql, -1, &stmt, nullptr);
            const qint64 v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
            sqlite3_finalize(stmt);
            return v;
        };
        auto indexedTo = [&] { return value("SELECT indexedTo FROM TrafficSearchProgress"); };

        QElapsedTimer clock;
        clock.start();
        // Keys in the order saved, with the time each save committed.
        std::vector<std::pair<qint64, qint64>> saved; // (key, ns)
        // All records of one save get the time at which the signal arrives. The connection is kept
        // so that it can be cut before the flood, whose own save must not be added to these.
        const QMetaObject::Connection keys =
            QObject::connect(&context, &ViewContext::saved, [&](const SaveChanges &changes) {
                const qint64 at = clock.nsecsElapsed();
                for (const PacketEntityRef &record : changes.inserted)
                    saved.emplace_back(record->storeKey(), at);
            });
        TrafficRecorder recorder;
        recorder.setSink(&context);
        constexpr qint64 kSteadyNs = 6'000'000'000;
        qint64 nextSampleNs = 0;
        double worstLag = 0;
        size_t oldestUnindexed = 0;
        qint64 sent = 0;
        while (clock.nsecsElapsed() < kSteadyNs) {
            QCoreApplication::processEvents();
            const qint64 now = clock.nsecsElapsed();
            // Sends whatever is due by now: at 5.3 ms, numbers 0 to 5 have gone out. After a slow
            // turn the missed ones follow together, so the average stays at 1,000 a second.
            for (; sent * 1'000'000 <= now; ++sent) {
                const QByteArray payload = "device reading " + QByteArray::number(sent) + " ok";
                recorder.recordDatagram(QStringLiteral("192.0.2.7"), 5353, 5005, payload);
            }
            if (now >= nextSampleNs) {
                // Counted from this sample and not from a fixed grid, so a slow turn is not
                // followed by a burst of samples.
                nextSampleNs = now + 20'000'000;
                const qint64 reached = indexedTo();
                // Keys are in the order saved and the index works upwards, so the cursor moves
                // forward and does not go over old records again.
                while (oldestUnindexed < saved.size() && saved[oldestUnindexed].first <= reached)
                    ++oldestUnindexed;
                if (oldestUnindexed < saved.size())
                    worstLag = std::max(worstLag, (now - saved[oldestUnindexed].second) / 1e9);
            }
            // A tenth of a millisecond keeps the loop from spinning, yet is well below the
            // millisecond between datagrams.
            QThread::usleep(100);
        }
        // Saves what the recorder still holds while the signal is connected, so that the last
        // group is counted in the rate.
        recorder.commit();
        QObject::disconnect(keys);
        g_figures.steadyLagS = worstLag;
        g_figures.steadyPerSecond = saved.size() / (clock.nsecsElapsed() / 1e9);
        // The recorder's figure is divided by 1,000 to give the milliseconds that main prints.
        g_figures.steadyWaitMs = recorder.longestWait().count() / 1000.0;
        // The recorder is done with the context before the flood is written on that context's
        // connection.
        recorder.setSink(nullptr);

        QElapsedTimer settle;
        settle.start();
        // Lets the indexer finish the steady part first, for at most a minute, so its backlog is
        // not charged to the flood. No events are processed here, so the wait relies on the
        // indexer working without this thread's loop.
        while (indexedTo() < value("SELECT max(pk) FROM PacketEntity") && settle.elapsed() < 60000)
            QThread::msleep(10);
        constexpr int kFlood = 200000;
        sqlite3 *db = context.database();
        // Goes into the table beneath the context, which therefore announces none of these rows.
        // That is why a save through the context has to follow.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO PacketEntity (name, timestamp, toip, fromip, fromport, port, tcporudp,"
                           " asciistring, hexstring, traffic) VALUES ('', ?1, 'You', '192.0.2.7', 5353, 5005,"
                           " 'UDP', ?2, ?3, 1)",
                           -1, &insert, nullptr);
        for (int i = 0; i < kFlood; ++i) {
            const QByteArray ascii = "flood datagram " + QByteArray::number(i) + " of the burst";
            const QByteArray hex = ascii.toHex(' ');
            sqlite3_bind_int64(insert, 1, 1800000000000 + i);
            sqlite3_bind_text(insert, 2, ascii.constData(), int(ascii.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, hex.constData(), int(hex.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        // All 200,000 rows become visible to other connections at this one moment.
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        Packet packet;
        packet.traffic = 1;
        packet.tcporudp = QStringLiteral("UDP");
        packet.toip = QStringLiteral("You");
        packet.fromip = QStringLiteral("192.0.2.7");
        auto record = context.createEntity();
        fillEntity(packet, *record);
        QElapsedTimer catchUp;
        // Started just before the save that wakes the indexer, so the time until it reacts is part
        // of the figure.
        catchUp.start();
        context.save();
        // Read after the save, so the highest key is that of the extra record, and reaching it
        // means that the flood is indexed too.
        const qint64 last = value("SELECT max(pk) FROM PacketEntity");
        while (indexedTo() < last && catchUp.elapsed() < 120000)
            QThread::msleep(5);
        // The flood and the record saved after it: 200,001 in 2 s are about 100,000 a second, and
        // the goal of 50,000 allows about 4 s. If the wait runs into its limit of 120 s, the rate
        // comes out near 1,700 and misses the goal.
        g_figures.catchUpPerSecond = (kFlood + 1) / (catchUp.nsecsElapsed() / 1e9);
        sqlite3_close(watch);
        state.SetIterationTime(catchUp.nsecsElapsed() / 1e9);
    }
    state.counters["index_lag_s"] = g_figures.steadyLagS;
    state.counters["catch_up_per_s"] = g_figures.catchUpPerSecond;
}

} // namespace

int main(int argc, char **argv)
{
    // --whole-log: only the whole-log commands over the million-record store, and their lines.
    bool wholeLogOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--whole-log") == 0) {
            wholeLogOnly = true;
            // Closes the gap by moving the later arguments one place to the left, so the benchmark
            // library does not meet a flag it does not know. argc shrinks by one and the list ends
            // in a null pointer again.
            std::copy(argv + i + 1, argv + argc, argv + i);
            argv[--argc] = nullptr;
            break;
        }
    }
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // Set before any benchmark runs. The directory is a local of main, so it outlives them all and
    // is removed with its stores when main returns.
    g_dir = &dir;
    // Takes the library's own flags, such as a filter, out of the arguments.
    benchmark::Initialize(&argc, argv);
    if (wholeLogOnly) {
        // One iteration, as each run builds its own large stores. Manual time makes the library
        // use what SetIterationTime was given and not the length of the whole body, most of which
        // is preparation.
        benchmark::RegisterBenchmark("BM_WholeLog", BM_WholeLog)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        std::printf("\n");
        printWholeLog(g_figures);
        return 0;
    }
    benchmark::RegisterBenchmark("BM_SaveOneRecordEach/synchronous_NORMAL", [](benchmark::State &state) {
        writeRates(state, "NORMAL", 5000, &g_figures.oursPerSecond, &g_figures.barePerSecond,
                   &g_figures.bareUnindexedPerSecond);
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    // 300 records a round instead of 5,000: at FULL, SQLite syncs the log on each commit, so a
    // record costs far more. The rate without search indexes is not asked for here.
    benchmark::RegisterBenchmark("BM_SaveOneRecordEach/synchronous_FULL", [](benchmark::State &state) {
        writeRates(state, "FULL", 300, &g_figures.oursFullPerSecond, &g_figures.bareFullPerSecond);
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ImportPacketFile", BM_ImportPacketFile)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ProgramMemory", BM_ProgramMemory)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SearchOverAMillion", BM_SearchOverAMillion)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_TrafficModelOverAMillion", BM_TrafficModelOverAMillion)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SearchIndexUnderTraffic", BM_SearchIndexUnderTraffic)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Figures &f = g_figures;
    std::printf("\nstore figures                                   measured      goal\n");
    std::printf("one save per record (WAL, synchronous=NORMAL)  %8.0f/s   >= 0.8 x bare\n", f.oursPerSecond);
    // Both sides ran on the same machine in turns, so the goal is their ratio: 16,000 a second
    // against 20,000 is 0.80 and just met.
    std::printf("  bare SQLite, one commit per row              %8.0f/s   ratio %.2f %s\n", f.barePerSecond,
                f.oursPerSecond / f.barePerSecond, f.oursPerSecond >= 0.8 * f.barePerSecond ? "met" : "MISSED");
    // The index's share of the cost: 18,000 a second with it and 20,000 without gives 100 x (1 -
    // 0.9) = 10 %.
    std::printf("  bare, without the search indexes             %8.0f/s   (the direction-and-method index costs"
                " %.0f%%;\n   the trigram index is written off the main thread, in short transactions)\n",
                f.bareUnindexedPerSecond, 100.0 * (1 - f.barePerSecond / f.bareUnindexedPerSecond));
    std::printf("one save per record (WAL, synchronous=FULL)    %8.0f/s   (for comparison)\n", f.oursFullPerSecond);
    std::printf("  bare SQLite, synchronous=FULL                %8.0f/s   ratio %.2f\n", f.bareFullPerSecond,
                f.oursFullPerSecond / f.bareFullPerSecond);
    std::printf("traffic model, 1M records: count + 50 rows     %8.2f ms  < 50 ms %s\n", f.firstRowsMs,
                f.firstRowsMs < 50 ? "met" : "MISSED");
    std::printf("  resident memory above an empty store         %8.1f MB  < 64 MB %s\n", f.residentMb,
                f.residentMb < 64 ? "met" : "MISSED");
    std::printf("  a jump to row 600000 (offset)                %8.2f ms  (for comparison)\n", f.jumpMs);
    std::printf("  each next page of 64 rows there (by key)     %8.2f ms  (for comparison)\n", f.nextPagesMs);
    // The check for 0 or more keeps the -1 of an index that was not ready from passing as a very
    // short time.
    std::printf("  a jump to row 400000 (position index)        %8.2f ms  < 10 ms %s (index ready after %.0f ms)\n",
                f.indexedJumpMs, f.indexedJumpMs >= 0 && f.indexedJumpMs < 10 ? "met" : "MISSED", f.indexReadyMs);
    // The goal is judged on the median; the 99th percentile is printed beside it and decides
    // nothing.
    std::printf("new record saved until inserted at row 0       %8.1f us  < 1000 us %s (p99 %.1f us)\n",
                f.insertMedianUs, f.insertMedianUs < 1000 ? "met" : "MISSED", f.insertWorstUs);
    std::printf("clear of the 1M-record log, model open         %8.0f ms  < 2000 ms %s\n", f.clearMs,
                f.clearMs < 2000 ? "met" : "MISSED");
    std::printf("  peak memory above the start of the clear     %8.1f MB  < 16 MB %s\n", f.clearPeakMb,
                f.clearPeakMb < 16 ? "met" : "MISSED");
    std::printf("import of a 10,000-record packet file          %8.0f ms  < 2000 ms %s\n", f.importMs,
                f.importMs < 2000 ? "met" : "MISSED");
    std::printf("  the same for 2,500 records                   %8.0f ms  (for comparison)\n", f.importSmallMs);
    std::printf("search, 1M records (built in %.0f s), the first page of 100 matches; peer: SQLite's own LIKE scan\n",
                f.searchBuildSeconds);
    for (const Figures::Search &s : f.search) {
        const std::string figure = std::string(s.what) + " (" + std::to_string(s.found) + " found)";
        std::optional<bench::Peer> peer;
        // A negative time marks a case without a scan, whose line is then judged on the time limit
        // alone.
        if (s.likeMs >= 0)
            peer = bench::Peer{"LIKE scan", s.likeMs};
        bench::verdict(figure.c_str(), s.indexedMs, "ms", peer, bench::below(100));
        // When the whole page took over a millisecond longer than its first call, it was filled in
        // several turns. The first turn is then shown too, since that is how long the screen is
        // held up at a time.
        if (s.indexedMs - s.firstTurnMs > 1)
            bench::note("  no index narrows it: row by row over turns, the first", s.firstTurnMs, "ms");
    }
    const std::string steady = "search index lag, steady recording of " + bench::number(f.steadyPerSecond) + "/s";
    bench::verdict(steady.c_str(), f.steadyLagS, "s", std::nullopt, bench::atMost(2));
    bench::verdict("  longest wait meanwhile, record made to committed", f.steadyWaitMs, "ms", std::nullopt,
                   bench::atMost(50));
    bench::verdict("  catching up after a flood of 200,000 records", f.catchUpPerSecond, "/s", std::nullopt,
                   bench::atLeast(50000));
    std::printf("  count of the common text, off the main thread %6.0f ms   (%lld matches)\n", f.countCommonMs,
                static_cast<long long>(f.countCommon));
    printWholeLog(f);
    // The idle peak comes from log --json on an empty store; here and in the two figures below it
    // stands for the program's own memory.
    const double packetsAbove = f.packetsJsonPeakMb - f.logJsonIdleMb;
    std::printf("wirelark packets --json, 200k packets: above idle %5.1f MB  < 64 MB %s\n", packetsAbove,
                packetsAbove < 64 ? "met" : "MISSED");
    const double saveRecordAbove = f.saveRecordPeakMb - f.logJsonIdleMb;
    std::printf("wirelark packets --save-record, 1M records: above idle %4.1f MB  < 16 MB %s (%.2f s, by id start)\n",
                saveRecordAbove, saveRecordAbove < 16 ? "met" : "MISSED", f.saveRecordSeconds);
    const double exportAbove = f.exportPeakMb - f.logJsonIdleMb;
    std::printf("wirelark packets --export, 200k packets: above idle %3.1f MB  < 64 MB %s (%.1f s)\n", exportAbove,
                exportAbove < 64 ? "met" : "MISSED", f.exportSeconds);
    // This one has its own baseline, the import of a one-record file, so the import's fixed costs
    // drop out as well.
    const double importAbove = f.importPeakMb - f.importIdleMb;
    // Judged against the size of the file and not a fixed limit: 177 MB above idle for a 59 MB
    // file is 3.0 times and met.
    const double importRatio = importAbove / f.importFileMb;
    std::printf("wirelark import, %.0f MB file: peak above idle %6.1f MB  < 4 x file %s (%.1f x)\n", f.importFileMb,
                importAbove, importRatio < 4 ? "met" : "MISSED", importRatio);
    return 0;
}
