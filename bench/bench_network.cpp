// The engine's servers under load on loopback, beside bare receivers that only count and
// beside bare SQLite inserts of the same rows with one commit each. The load generators run
// in their own threads, so the main thread's CPU time is the engine's alone. The engine's
// log lines are written as `serve` writes them: through Qt's own message handler to the
// standard error, which goes to a file here as it would for `wirelark serve 2>serve.log`,
// and with serve's own filter, quiet by default ("verbose" as an argument: every line, as
// `serve --verbose` writes them).
//
// UDP: 32-byte datagrams offered for 5 s per rate, at rising rates in steps of half the bare
// SQLite rate; the highest rate that the engine sustains with every datagram a saved record
// (and no backlog left once the offer ends), and the longest a record waited for its commit;
// then the same with every datagram coming from a peer the engine sent to, so each is
// recorded as a reply to that send.
// TCP: 10,000 connections, 200 at once, 64 bytes each.

#include "commandsupport.h"
#include "engine/packetnetwork.h"
#include "responder/responderrule.h"
#include "store/persistence.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr double kUdpGoal = 10.0;
constexpr double kUdpCpuGoalUs = 7.0;
constexpr double kTcpGoal = 1.0;
constexpr double kCommitBoundMs = 50;
constexpr int kTcpConnections = 10000;
constexpr int kTcpConcurrent = 200;
constexpr double kUdpOfferSeconds = 5.0;
// The ladder climbs in coarse steps until a step loses records, then goes back over the gap
// below it in steps of kUdpFineStep, so the ceiling is found to that step.
constexpr double kUdpCoarseStep = 2.0;
constexpr double kUdpFineStep = 0.5;
constexpr double kUdpHighestStep = 40.0;

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

QByteArray pragmaText(sqlite3 *db, const char *pragma)
{
    sqlite3_stmt *stmt = nullptr;
    QByteArray value;
    if (sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        value = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return value;
}

// The rows of received datagrams, inserted bare with one commit each: the store's own schema
// (copied from its file), journal mode and sync setting, and no layer above the C API.
double bareSqliteRate(const QString &path, sqlite3 *storeDb, int rows)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    const QByteArray journal = pragmaText(storeDb, "PRAGMA journal_mode");
    const QByteArray sync = pragmaText(storeDb, "PRAGMA synchronous");
    sqlite3_exec(db, ("PRAGMA journal_mode = " + journal).constData(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, ("PRAGMA synchronous = " + sync).constData(), nullptr, nullptr, nullptr);
    sqlite3_stmt *schema = nullptr;
    sqlite3_prepare_v2(storeDb,
                       "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY type = 'index'",
                       -1, &schema, nullptr);
    while (sqlite3_step(schema) == SQLITE_ROW)
        sqlite3_exec(db, reinterpret_cast<const char *>(sqlite3_column_text(schema, 0)), nullptr, nullptr, nullptr);
    sqlite3_finalize(schema);

    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO PacketEntity (id, name, asciistring, errorstring, fromip, fromport, "
                           "hexstring, port, requestpath, tcporudp, timestamp, toip, traffic) "
                           "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           -1, &insert, nullptr)
        != SQLITE_OK) {
        std::printf("bare insert: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return 0;
    }
    const QByteArray hex = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f";
    const double start = monotonicSeconds();
    for (int i = 0; i < rows; ++i) {
        const QUuid uuid = QUuid::createUuid();
        const QByteArray id = uuid.toRfc4122();
        const QByteArray name = uuid.toByteArray(QUuid::WithoutBraces);
        sqlite3_bind_blob(insert, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, "\\0\\1\\2\\3", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, "", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, "127.0.0.1", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 6, 40000 + i % 1000);
        sqlite3_bind_text(insert, 7, hex.constData(), int(hex.size()), SQLITE_STATIC);
        sqlite3_bind_int(insert, 8, 5005);
        sqlite3_bind_text(insert, 9, "", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 10, "UDP", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 11, QDateTime::currentMSecsSinceEpoch());
        sqlite3_bind_text(insert, 12, "You", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 13, 1);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double elapsed = monotonicSeconds() - start;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return rows / elapsed;
}

/// Sends `count` 32-byte datagrams from socket `fd` at `rate` per second, in 1 ms slices.
void offerDatagramsFrom(int fd, quint16 port, double rate, int count)
{
    const sockaddr_in to = loopback(port);
    char payload[32];
    for (int i = 0; i < 32; ++i)
        payload[i] = char(i);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    int sent = 0;
    for (long slice = 1; sent < count; ++slice) {
        const int due = std::min<long>(count, long(rate * double(slice) / 1000.0));
        for (; sent < due; ++sent)
            sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

/// As offerDatagramsFrom(), from a socket of its own on a port the system chooses.
void offerDatagrams(quint16 port, double rate, int count)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    offerDatagramsFrom(fd, port, rate, count);
    close(fd);
}

/// A receiver that only counts, with recvmmsg, until `count` arrived or it idled 1 s.
int bareUdpReceive(int fd, int count)
{
    constexpr int batch = 64;
    std::vector<mmsghdr> messages(batch);
    std::vector<iovec> vectors(batch);
    std::vector<std::array<char, 2048>> buffers(batch);
    for (int i = 0; i < batch; ++i) {
        vectors[i] = {buffers[i].data(), buffers[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int received = 0;
    timespec idle{1, 0};
    while (received < count) {
        const int n = recvmmsg(fd, messages.data(), batch, MSG_WAITFORONE, &idle);
        if (n <= 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
            continue;
        }
        received += n;
    }
    return received;
}

struct BareUdpRun {
    int received = 0;
    double cpuPerDatagramUs = 0;
};

BareUdpRun bareUdpRun(double rate, int count)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address = loopback(0);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    std::thread generator(offerDatagrams, ntohs(address.sin_port), rate, count);
    const double cpuStart = threadCpuSeconds();
    BareUdpRun run;
    run.received = bareUdpReceive(fd, count);
    const double cpu = threadCpuSeconds() - cpuStart;
    generator.join();
    close(fd);
    run.cpuPerDatagramUs = run.received ? cpu / run.received * 1e6 : 0;
    return run;
}

struct EngineRun {
    int records = 0;
    double seconds = 0;     ///< first offer to last record
    double lagSeconds = 0;  ///< end of the offer to the last record
    double cpuPerRecordUs = 0;
};

/// Runs the event loop until `target` more records were saved, or nothing came for 1 s
/// after the load generator finished.
EngineRun runEngine(ViewContext &context, int target, const std::function<void()> &load)
{
    EngineRun run;
    double lastRecord = 0;
    // Counted at the store, as the window's engine runs: nothing listens to the engine itself.
    QMetaObject::Connection counting = QObject::connect(&context, &ViewContext::saved, [&](const SaveChanges &changes) {
        run.records += int(changes.inserted.size());
        lastRecord = monotonicSeconds();
    });
    std::atomic<bool> loadDone{false};
    std::atomic<double> loadEnd{0};
    const double start = monotonicSeconds();
    const double cpuStart = threadCpuSeconds();
    std::thread generator([&] {
        load();
        loadEnd = monotonicSeconds();
        loadDone = true;
    });
    QEventLoop loop;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
        const double now = monotonicSeconds();
        if (run.records >= target)
            loop.quit();
        else if (loadDone && now - std::max(lastRecord, loadEnd.load()) > 1.0)
            loop.quit();
        else if (now - start > 120)
            loop.quit();
    });
    watch.start();
    loop.exec();
    const double cpu = threadCpuSeconds() - cpuStart;
    generator.join();
    QObject::disconnect(counting);
    run.seconds = lastRecord - start;
    run.lagSeconds = std::max(0.0, lastRecord - loadEnd.load());
    run.cpuPerRecordUs = run.records ? cpu / run.records * 1e6 : 0;
    return run;
}

/// Opens `total` connections, `concurrent` at a time; each writes 64 bytes, closes its
/// sending side (the server keeps a connection open while its client may still talk) and
/// waits for the server to close it. Returns how many completed that way.
int offerConnections(quint16 port, int total, int concurrent)
{
    const int ep = epoll_create1(0);
    const sockaddr_in to = loopback(port);
    char payload[64];
    std::memset(payload, 'x', sizeof payload);
    int started = 0, completed = 0, inFlight = 0;
    auto open = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = quint64(fd) << 1; // low bit: payload written
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        ++started;
        ++inFlight;
    };
    while (started < total && inFlight < concurrent)
        open();
    std::vector<epoll_event> events(256);
    const double deadline = monotonicSeconds() + 120;
    while (completed < total && monotonicSeconds() < deadline) {
        const int n = epoll_wait(ep, events.data(), int(events.size()), 1000);
        for (int i = 0; i < n; ++i) {
            const int fd = int(events[i].data.u64 >> 1);
            const bool written = events[i].data.u64 & 1;
            bool finished = false;
            if (!written) {
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0 || write(fd, payload, sizeof payload) != sizeof payload) {
                    finished = true;
                } else {
                    shutdown(fd, SHUT_WR);
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLRDHUP;
                    ev.data.u64 = (quint64(fd) << 1) | 1;
                    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                }
            } else {
                char sink[256];
                const ssize_t got = read(fd, sink, sizeof sink);
                if (got <= 0) {
                    finished = true;
                    ++completed;
                }
            }
            if (finished) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                --inFlight;
                if (started < total)
                    open();
            }
        }
    }
    close(ep);
    return completed;
}

/// An accept-read-close server that only counts, until `total` connections delivered data.
int bareTcpServe(int listener, int total)
{
    const int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::vector<epoll_event> events(256);
    int counted = 0;
    while (counted < total) {
        const int n = epoll_wait(ep, events.data(), int(events.size()), 2000);
        if (n <= 0)
            break;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                int conn;
                while ((conn = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = conn;
                    epoll_ctl(ep, EPOLL_CTL_ADD, conn, &cev);
                }
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got > 0)
                ++counted;
            if (got > 0 || got == 0 || errno != EAGAIN) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
        }
    }
    close(ep);
    return counted;
}

// One goal on one line: the figure, its peer (or limit) in the same run, the ratio between
// them, the goal, and PASS or MISS.
void printRatioGoal(const char *what, const QString &figure, const QString &peer, double ratio, double goal,
                    bool pass)
{
    std::printf("  %-34s %-30s peer %-34s ratio %6.2fx   goal >= %.1fx   %s\n", what, qPrintable(figure),
                qPrintable(peer), ratio, goal, pass ? "PASS" : "MISS");
}

void printLimitGoal(const char *what, const QString &figure, const QString &peer, double ratio, double value,
                    double limit, const char *unit)
{
    std::printf("  %-34s %-30s peer %-34s ratio %6.2fx   goal <= %.0f %s   %s\n", what, qPrintable(figure),
                qPrintable(peer), ratio, limit, unit, value <= limit ? "PASS" : "MISS");
}

QString perSecond(double rate)
{
    return QStringLiteral("%1/s").arg(rate, 0, 'f', 0);
}

QString microseconds(double us)
{
    return QStringLiteral("%1 us").arg(us, 0, 'f', 1);
}

// Sends Qt's messages to a file through its own handler, as `serve` writes them to a
// redirected standard error; the bench's own errors keep the terminal.
class ServeLog
{
public:
    explicit ServeLog(const QString &path)
    {
        m_terminal = dup(STDERR_FILENO);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        m_path = path;
    }
    ~ServeLog()
    {
        std::fflush(stderr);
        dup2(m_terminal, STDERR_FILENO);
        ::close(m_terminal);
    }
    qint64 lines() const
    {
        std::fflush(stderr);
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        qint64 count = 0;
        while (!file.atEnd()) {
            const QByteArray chunk = file.read(1 << 20);
            count += chunk.count('\n');
        }
        return count;
    }

private:
    int m_terminal = -1;
    QString m_path;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    const bool verbose = arguments.removeAll(QStringLiteral("verbose")) > 0;
    Cli::setEngineLogVerbose(verbose);
    QTemporaryDir dir;
    // Qt's own handler, as `serve` has it: every line of the engine is formatted and written.
    ServeLog serveLog(dir.filePath(QStringLiteral("serve.log")));
    StoreError error;
    auto store = PersistenceController::open(dir.filePath(QStringLiteral("bench.sqlite")), &error);
    if (!store) {
        std::printf("%s\n", qPrintable(error.message()));
        return 1;
    }
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ListenerOverrides overrides;
    overrides.udpPort = QStringLiteral("0");
    overrides.tcpPort = QStringLiteral("0");
    PacketNetwork engine(settings, overrides);
    ViewContext &context = store->container().viewContext();
    engine.setTrafficSink(&context);

    std::printf("bench_network: the engine on loopback\n");
    const double sqliteRate = bareSqliteRate(dir.filePath(QStringLiteral("bare.sqlite")), context.database(), 3000);
    std::printf("  bare SQLite, one commit per row: %.0f rows/s\n\n", sqliteRate);

    // "tcp" or "udp" runs that half alone; "rules" puts ten responder rules on the servers,
    // none of which matches the load, so each is tried on every record (four of them patterns).
    if (verbose)
        std::printf("  with every engine log line, as serve --verbose writes them\n");
    if (arguments.removeAll(QStringLiteral("rules")) > 0) {
        QList<ResponderRule> rules;
        const QStringList texts{"LOGIN", "HELO", "PING\\r\\n", "QUIT"};
        const QStringList hexes{"ff fe fd", "de ad be ef"};
        const QStringList patterns{"^GET /\\S+ HTTP", "(a|aa)+c", "^\\\\ff{4}$", "OK\\r\\n$"};
        auto add = [&](ResponderMatch match, const QString &value) {
            ResponderRule rule;
            rule.name = QStringLiteral("rule %1").arg(rules.size() + 1);
            rule.match = match;
            rule.matchValue = value;
            rule.replyValue = QStringLiteral("never");
            rules << rule;
        };
        for (const QString &text : texts)
            add(ResponderMatch::Text, text);
        for (const QString &hex : hexes)
            add(ResponderMatch::Hex, hex);
        for (const QString &pattern : patterns)
            add(ResponderMatch::Regex, pattern);
        engine.responder().setRules(rules);
        std::printf("  with %lld responder rules on, none matching\n", qlonglong(rules.size()));
    }
    const QString only = arguments.value(0);
    // A rate ladder of one UDP load: the highest rate sustained, checked against the goals.
    // With `asReplies` the load comes from a peer the engine has just sent to, so every
    // datagram is matched to that send and recorded with the link: the recording path's
    // most expensive form.
    struct UdpStep {
        bool sustained = false;
        double cpuUs = 0;
        double waitMs = 0;
        double bareCpuUs = 0;
    };
    // One step of a ladder: `fraction` times the bare SQLite rate for kUdpOfferSeconds.
    auto udpStep = [&](double fraction, bool asReplies) {
        const double rate = fraction * sqliteRate;
        const int count = int(rate * kUdpOfferSeconds);
        const BareUdpRun bare = bareUdpRun(rate, count);
        const int peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in peerAddress = loopback(0);
        bind(peer, reinterpret_cast<sockaddr *>(&peerAddress), sizeof peerAddress);
        socklen_t peerLength = sizeof peerAddress;
        getsockname(peer, reinterpret_cast<sockaddr *>(&peerAddress), &peerLength);
        if (asReplies) {
            Packet probe;
            probe.name = QStringLiteral("probe");
            probe.tcporudp = QStringLiteral("UDP");
            probe.toip = QStringLiteral("127.0.0.1");
            probe.port = ntohs(peerAddress.sin_port);
            probe.hexstring = QStringLiteral("00");
            engine.sendPacket(probe);
            engine.recorder().commit();
        }
        const qint64 before = context.count(PacketQuery::Traffic);
        engine.recorder().resetLongestWait();
        engine.recorder().resetLargestBacklog();
        const EngineRun run = runEngine(context, count, [&] {
            offerDatagramsFrom(peer, engine.udpServerPort(), rate, count);
        });
        close(peer);
        UdpStep step;
        step.waitMs = double(engine.recorder().longestWait().count()) / 1000.0;
        step.cpuUs = run.cpuPerRecordUs;
        step.bareCpuUs = bare.cpuPerDatagramUs;
        const qint64 durable = context.count(PacketQuery::Traffic) - before;
        std::printf("  %6.1fx %10.0f %9d %12d %12lld %10.0f %12.1f %12.1f %12.1f %9lld\n", fraction, rate, count,
                    bare.received, durable, run.lagSeconds * 1000, run.cpuPerRecordUs, bare.cpuPerDatagramUs,
                    step.waitMs, qlonglong(engine.recorder().largestBacklog()));
        std::fflush(stdout);
        // Sustained: nothing lost and no backlog left behind when the offer ended.
        step.sustained = durable == count && run.lagSeconds <= 0.25;
        return step;
    };
    // A rate ladder of one UDP load: the highest rate sustained, checked against the goals.
    // With `asReplies` the load comes from a peer the engine has just sent to, so every
    // datagram is matched to that send and recorded with the link: the recording path's
    // most expensive form.
    auto udpLadder = [&](bool asReplies) {
        std::printf("  UDP, 32-byte datagrams for %.1f s per rate%s\n", kUdpOfferSeconds,
                    asReplies ? ", every one a reply to a send" : "");
        std::printf("  %7s %10s %9s %12s %12s %10s %12s %12s %12s %9s\n", "step", "offered/s", "sent", "bare count",
                    "records", "lag ms", "us/record", "bare us", "wait max ms", "backlog");
        double sustainedFraction = 0;
        UdpStep atCeiling;
        double worstWaitMs = 0;
        double failedAt = 0;
        auto take = [&](double fraction) {
            const UdpStep step = udpStep(fraction, asReplies);
            worstWaitMs = std::max(worstWaitMs, step.waitMs);
            if (step.sustained && fraction > sustainedFraction) {
                sustainedFraction = fraction;
                atCeiling = step;
            }
            return step.sustained;
        };
        // Coarse: 1x, then every kUdpCoarseStep, until a step loses records.
        for (double fraction = 1.0; fraction <= kUdpHighestStep; fraction = fraction < kUdpCoarseStep ? kUdpCoarseStep : fraction + kUdpCoarseStep) {
            if (!take(fraction)) {
                failedAt = fraction;
                break;
            }
        }
        // Fine: the steps between the last sustained one and the first that lost records.
        if (failedAt > 0) {
            const double from = sustainedFraction > 0 ? sustainedFraction : 0.0;
            for (double fraction = from + kUdpFineStep; fraction < failedAt - 1e-9; fraction += kUdpFineStep) {
                if (!take(fraction))
                    break;
            }
        }
        if (asReplies) {
            sqlite3_stmt *stmt = nullptr;
            sqlite3_prepare_v2(context.database(), "SELECT count(*) FROM PacketEntity WHERE replyTo IS NOT NULL", -1,
                               &stmt, nullptr);
            qint64 linked = 0;
            if (sqlite3_step(stmt) == SQLITE_ROW)
                linked = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
            std::printf("  records that answer a send: %lld\n", linked);
        }
        const char *form = asReplies ? "UDP replies recorded, none lost" : "UDP recorded, none lost";
        // The step's own fraction: rate / sqliteRate can round below a step that equals the goal.
        printRatioGoal(form, perSecond(sustainedFraction * sqliteRate),
                       QStringLiteral("bare one-commit SQLite %1").arg(perSecond(sqliteRate)), sustainedFraction,
                       kUdpGoal, sustainedFraction >= kUdpGoal);
        printLimitGoal(asReplies ? "UDP replies, main thread/datagram" : "UDP main thread per datagram",
                       microseconds(atCeiling.cpuUs),
                       QStringLiteral("bare recvmmsg counter %1").arg(microseconds(atCeiling.bareCpuUs)),
                       atCeiling.bareCpuUs > 0 ? atCeiling.cpuUs / atCeiling.bareCpuUs : 0, atCeiling.cpuUs,
                       kUdpCpuGoalUs, "us");
        printLimitGoal(asReplies ? "UDP replies, longest commit wait" : "UDP longest record-to-commit wait",
                       QStringLiteral("%1 ms").arg(worstWaitMs, 0, 'f', 1),
                       QStringLiteral("limit %1 ms, every step").arg(kCommitBoundMs), worstWaitMs / kCommitBoundMs,
                       worstWaitMs, kCommitBoundMs, "ms");
        std::fflush(stdout);
    };
    if (only != QLatin1String("tcp")) {
        udpLadder(false);
        // Each probe's wait outlasts its whole step.
        engine.setUdpReplyWait(std::chrono::hours(1));
        std::printf("\n");
        udpLadder(true);
    }
    if (only == QLatin1String("udp")) {
        std::printf("  engine log lines written as serve writes them: %lld\n", serveLog.lines());
        return 0;
    }

    std::printf("\n  TCP, %d connections, %d at once, 64 bytes each\n", kTcpConnections, kTcpConcurrent);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address = loopback(0);
    bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    listen(listener, 1024);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    int bareCounted = 0;
    const double bareStart = monotonicSeconds();
    std::thread bareServer([&] { bareCounted = bareTcpServe(listener, kTcpConnections); });
    const int bareCompleted = offerConnections(ntohs(address.sin_port), kTcpConnections, kTcpConcurrent);
    bareServer.join();
    const double bareRate = bareCounted / (monotonicSeconds() - bareStart);
    close(listener);
    std::printf("  bare accept-read-close loop: %d counted, %d completed, %.0f connections/s\n", bareCounted,
                bareCompleted, bareRate);

    const qint64 before = context.count(PacketQuery::Traffic);
    engine.recorder().resetLongestWait();
    int engineCompleted = 0;
    const EngineRun run = runEngine(context, kTcpConnections, [&] {
        engineCompleted = offerConnections(engine.tcpServerPort(), kTcpConnections, kTcpConcurrent);
    });
    const qint64 durable = context.count(PacketQuery::Traffic) - before;
    const double engineRate = run.records / run.seconds;
    std::printf("  engine: %lld records of %d connections (%d completed), %.0f records/s, %.1f us of main thread "
                "per record\n",
                durable, kTcpConnections, engineCompleted, engineRate, run.cpuPerRecordUs);
    const bool noneLost = durable == kTcpConnections;
    std::printf("  none lost: %s\n", noneLost ? "yes" : "NO");
    printRatioGoal("TCP recorded, none lost", perSecond(engineRate),
                   QStringLiteral("bare epoll loop %1").arg(perSecond(bareRate)), engineRate / bareRate, kTcpGoal,
                   noneLost && engineRate / bareRate >= kTcpGoal);
    const double tcpWaitMs = double(engine.recorder().longestWait().count()) / 1000.0;
    printLimitGoal("TCP longest record-to-commit wait", QStringLiteral("%1 ms").arg(tcpWaitMs, 0, 'f', 1),
                   QStringLiteral("limit %1 ms").arg(kCommitBoundMs), tcpWaitMs / kCommitBoundMs, tcpWaitMs,
                   kCommitBoundMs, "ms");
    std::printf("  engine log lines written as serve writes them: %lld\n", serveLog.lines());
    return 0;
}
