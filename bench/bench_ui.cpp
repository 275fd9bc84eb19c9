// Window figures, offscreen at desktop size over a full store (10,000 stored packets and a
// million traffic records): the time to the first frame in a fresh process, the work of each
// frame while the packet list scrolls, a click on a row's send icon until its traffic record
// is committed, and the cost of the row roles a painted row reads.
//
// `bench_ui --first-frame STORE SETTINGS` is one launch for the first figure: the program runs itself
// that way, so no run finds the QML engine's types and compiled files already in memory.

#include "context/appcontext.h"
#include "packet/packet.h"
#include "engine/packetnetwork.h"
#include "controllers/trafficcontroller.h"
#include "models/packetlistmodel.h"
#include "store/persistence.h"
#include "settings/settings.h"
#include "application/wirelarkapp.h"

#include "benchsupport.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <QtQml/QQmlExtensionPlugin>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

Q_IMPORT_QML_PLUGIN(WirelarkPlugin)

namespace {

constexpr int kStoredPackets = 10000;
constexpr int kTrafficRecords = 1000000;
constexpr int kFirstFrameRuns = 5;
constexpr int kTaps = 200;
constexpr int kScrollStep = 40;
constexpr double kFirstFrameGoalMs = 500;
constexpr double kFrameGoalMs = 16;
constexpr double kTapGoalMs = 5;
// The traffic screen: opening it and a jump to the middle of the log show rows within this;
// under a burst of kFloodDatagrams every frame follows the one before within
// kFloodFrameGoalMs, none of them is lost and every record is on screen within
// kOnScreenGoalMs of its save.
constexpr double kTrafficRowsGoalMs = 100;
constexpr double kFloodFrameGoalMs = 50;
constexpr double kOnScreenGoalMs = 100;
constexpr int kFloodDatagrams = 10000;
constexpr int kFloodPerSecond = 10000;
// A screen reader on the traffic log: after a change of render mode, a walk of the whole
// accessibility tree (as a screen reader reads the window again) answers within this.
constexpr double kAccessibilityGoalMs = 1000;
const QSize kWindowSize{1280, 800};
// Every stored packet says hello; the bound socket checks that each tap's datagram arrived.
constexpr char kPayloadHex[] = "68 65 6c 6c 6f";
constexpr char kPayload[] = "hello";

QElapsedTimer g_clock;

qint64 now()
{
    return g_clock.nsecsElapsed();
}

qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char *what, const QString &detail = {})
{
    std::fprintf(stderr, "bench_ui: %s %s\n", what, qPrintable(detail));
    std::exit(1);
}

void prepareEnvironment()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Frames are rendered on the thread that runs the bindings (the software renderer, which
    // offscreen gets, does so anyway), so all of a frame's work lies between the update
    // request the window handles and its frameSwapped.
    qputenv("QSG_RENDER_LOOP", "basic");
    qInstallMessageHandler(quietNetworkLog);
}

void describeApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Wirelark"));
    QCoreApplication::setApplicationName(QStringLiteral("Wirelark"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WIRELARK_VERSION));
}

/// Runs the event loop until `done` or `timeoutMs` passed; false on the time-out.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Wakes the loop even when nothing else happens, so the time-out is seen.
    QTimer tick;
    tick.start(5);
    while (!done()) {
        if (elapsed.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void settle(int ms)
{
    QElapsedTimer elapsed;
    elapsed.start();
    waitFor([&] { return elapsed.elapsed() >= ms; }, ms + 1000);
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::ceil(p * double(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double median(const std::vector<double> &values)
{
    return percentile(values, 0.5);
}

QString storedName(int i)
{
    return QStringLiteral("Bench packet %1").arg(i, 5, 10, QLatin1Char('0'));
}

// Row i of the list (names sort as their numbers do) is sent this way.
const char *storedMethod(int i)
{
    static const char *const methods[] = {"UDP", "TCP", "SSL"};
    return methods[i % 3];
}

// ---- the store ----

void check(sqlite3 *db, int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        die(what, QString::fromUtf8(sqlite3_errmsg(db)));
}

QByteArray randomId(QRandomGenerator64 &random)
{
    QByteArray bytes(16, Qt::Uninitialized);
    const quint64 a = random.generate(), b = random.generate();
    std::memcpy(bytes.data(), &a, 8);
    std::memcpy(bytes.data() + 8, &b, 8);
    bytes[6] = char((bytes[6] & 0x0f) | 0x40);
    bytes[8] = char((bytes[8] & 0x3f) | 0x80);
    return bytes;
}

/// The store's own schema from PersistenceController::open, then every row with bare
/// prepared inserts in one transaction: the stored packets go to 127.0.0.1:`udpPort`.
void fillStore(const QString &path, quint16 udpPort)
{
    {
        StoreError error;
        if (!PersistenceController::open(path, &error))
            die("cannot make the store:", error.message());
    }
    sqlite3 *db = nullptr;
    check(db, sqlite3_open(QFile::encodeName(path).constData(), &db), "open");
    check(db, sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr), "pragma");
    // The name index takes the records' random names in no order: with the default cache the
    // one transaction spills pages to the log over and over.
    check(db, sqlite3_exec(db, "PRAGMA cache_size = -524288", nullptr, nullptr, nullptr), "pragma");
    check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    QRandomGenerator64 random(20240601);

    sqlite3_stmt *stored = nullptr;
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO PacketEntity (id, name, asciistring, errorstring, fromip, fromport,"
                             " hexstring, port, requestpath, tcporudp, timestamp, toip, traffic)"
                             " VALUES (?1, ?2, 'hello', '', '', 0, ?3, ?4, '', ?5, ?6, '127.0.0.1', 0)",
                             -1, &stored, nullptr),
          "prepare stored");
    for (int i = 0; i < kStoredPackets; ++i) {
        const QByteArray id = randomId(random);
        const QByteArray name = storedName(i).toUtf8();
        sqlite3_bind_blob(stored, 1, id.constData(), 16, SQLITE_TRANSIENT);
        sqlite3_bind_text(stored, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stored, 3, kPayloadHex, -1, SQLITE_STATIC);
        sqlite3_bind_int(stored, 4, udpPort);
        sqlite3_bind_text(stored, 5, storedMethod(i), -1, SQLITE_STATIC);
        sqlite3_bind_int64(stored, 6, 1700000000000 + i);
        check(db, sqlite3_step(stored), "insert stored");
        sqlite3_reset(stored);
    }
    sqlite3_finalize(stored);

    sqlite3_stmt *traffic = nullptr;
    check(db,
          sqlite3_prepare_v2(db,
                             "INSERT INTO PacketEntity (id, name, asciistring, errorstring, fromip, fromport,"
                             " hexstring, port, requestpath, tcporudp, timestamp, toip, traffic)"
                             " VALUES (?1, ?2, 'hello world\\n', '', '127.0.0.1', ?3,"
                             " '68 65 6c 6c 6f 20 77 6f 72 6c 64 0a', 5005, '', 'UDP', ?4, 'You', 1)",
                             -1, &traffic, nullptr),
          "prepare traffic");
    for (int i = 0; i < kTrafficRecords; ++i) {
        const QByteArray id = randomId(random);
        // As the engine names a record: its id as text.
        const QByteArray name = QUuid::fromRfc4122(id).toByteArray(QUuid::WithoutBraces);
        sqlite3_bind_blob(traffic, 1, id.constData(), 16, SQLITE_TRANSIENT);
        sqlite3_bind_text(traffic, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(traffic, 3, 40000 + i % 1000);
        sqlite3_bind_int64(traffic, 4, 1600000000000 + qint64(i) * 10);
        check(db, sqlite3_step(traffic), "insert traffic");
        sqlite3_reset(traffic);
    }
    sqlite3_finalize(traffic);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    check(db, sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), "checkpoint");
    sqlite3_close(db);
}

/// Runs the event loop until the search index holds every record of the store (its progress
/// reaches the last row key), then until the indexer has merged the segments it wrote on the
/// way (no connection commits to the file for kIndexQuietMs). The seconds each took from the
/// start, or -1 after kIndexWaitS.
constexpr int kIndexWaitS = 180;
constexpr int kIndexQuietMs = 1000;
struct IndexWait {
    double indexedS = -1, quietS = -1;
};
IndexWait waitForSearchIndex(const QString &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        die("cannot open the store to watch its search index");
    sqlite3_busy_timeout(db, 1000);
    auto value = [&](const char *sql) {
        sqlite3_stmt *stmt = nullptr;
        qint64 result = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            result = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return result;
    };
    const qint64 last = value("SELECT max(pk) FROM PacketEntity");
    IndexWait result;
    QElapsedTimer elapsed;
    elapsed.start();
    QElapsedTimer lastLook;
    lastLook.start();
    const bool caughtUp = waitFor(
        [&] {
            if (lastLook.elapsed() < 200)
                return false;
            lastLook.restart();
            return value("SELECT indexedTo FROM TrafficSearchProgress") >= last;
        },
        kIndexWaitS * 1000);
    if (caughtUp) {
        result.indexedS = elapsed.nsecsElapsed() / 1e9;
        // Indexed, the indexer still merges for a while, in write transactions that a click's
        // record waits behind: a window whose log was recorded live finds it merged. This
        // connection's data_version changes with every commit of another one.
        qint64 version = value("PRAGMA data_version");
        QElapsedTimer unchanged;
        unchanged.start();
        const bool quiet = waitFor(
            [&] {
                if (lastLook.elapsed() < 200)
                    return false;
                lastLook.restart();
                const qint64 now = value("PRAGMA data_version");
                if (now != version) {
                    version = now;
                    unchanged.restart();
                }
                return unchanged.elapsed() >= kIndexQuietMs;
            },
            std::max<qint64>(0, kIndexWaitS * 1000 - elapsed.elapsed()));
        if (quiet)
            result.quietS = (elapsed.nsecsElapsed() - qint64(kIndexQuietMs) * 1000000) / 1e9;
    }
    sqlite3_close(db);
    return result;
}

// ---- the window ----

QQuickItem *findItem(QQuickItem *item, const std::function<bool(QQuickItem *)> &match)
{
    if (match(item))
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = findItem(child, match))
            return found;
    }
    return nullptr;
}

/// The packet list's ListView: the one whose model holds the stored packets.
QQuickItem *packetListView(QQuickWindow *window)
{
    return findItem(window->contentItem(), [](QQuickItem *item) {
        return item->inherits("QQuickListView") && item->property("count").toInt() == kStoredPackets;
    });
}

/// The rows the list has made now (its delegates), each with its model index.
QList<QQuickItem *> rowItems(QQuickItem *list)
{
    QList<QQuickItem *> rows;
    auto *content = qvariant_cast<QQuickItem *>(list->property("contentItem"));
    if (!content)
        return rows;
    for (QQuickItem *child : content->childItems()) {
        if (child->isVisible() && child->property("index").isValid() && child->property("name").isValid())
            rows << child;
    }
    return rows;
}

/// False when a row the list shows carries another packet than the one at its index.
bool rowsShowTheirPackets(QQuickItem *list)
{
    const QList<QQuickItem *> rows = rowItems(list);
    if (rows.isEmpty())
        return false;
    return std::all_of(rows.begin(), rows.end(), [](QQuickItem *row) {
        const int index = row->property("index").toInt();
        return row->property("name").toString() == storedName(index);
    });
}

/// Times the window's own frames as the render loop makes them: one starts with the update
/// request the window handles (frame-synchronous events, then polish), reaches afterAnimating
/// once polished, and ends when frameSwapped says it is on screen (sync, render and the
/// flush lie between the two signals). A scroll step's own work, the view placing and making
/// its rows as contentY changes, is added to the frame that shows it.
/// Beside it, the main thread's CPU time from one frame on screen to the next: everything
/// else the thread did meanwhile as well, such as the rows the view makes ahead of need
/// between frames.
class FrameMeter : public QObject
{
public:
    struct Frame {
        double moveMs = 0, polishMs = 0, renderMs = 0, threadMs = 0;
        bool jump = false; ///< shows a jump rather than a step of the scroll
        double total() const { return moveMs + polishMs + renderMs; }
    };

    explicit FrameMeter(QQuickWindow *window)
        : m_window(window)
    {
        window->installEventFilter(this);
        connect(window, &QQuickWindow::afterAnimating, this, [this] { m_polished = now(); }, Qt::DirectConnection);
        connect(window, &QQuickWindow::frameSwapped, this, [this] { onSwapped(); }, Qt::DirectConnection);
    }

    void setRecording(bool on)
    {
        m_recording = on;
        m_lastCpu = threadCpuNs();
    }
    void addMove(qint64 ns, bool jump)
    {
        m_pendingMove += ns;
        m_pendingJump = m_pendingJump || jump;
    }
    int swapped() const { return m_swapped; }
    std::vector<Frame> frames;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::UpdateRequest) {
            m_start = now();
            m_polished = 0;
        }
        return false;
    }

private:
    void onSwapped()
    {
        ++m_swapped;
        const qint64 end = now();
        const qint64 cpu = threadCpuNs();
        // A frame made by an expose rather than an update request has no start here.
        if (m_recording && m_start > 0 && m_polished >= m_start && m_lastCpu > 0)
            frames.push_back({m_pendingMove / 1e6, (m_polished - m_start) / 1e6, (end - m_polished) / 1e6,
                              (cpu - m_lastCpu) / 1e6, m_pendingJump});
        m_lastCpu = cpu;
        m_pendingMove = 0;
        m_pendingJump = false;
        m_start = 0;
    }

    QQuickWindow *m_window;
    bool m_recording = false, m_pendingJump = false;
    qint64 m_start = 0, m_polished = 0, m_pendingMove = 0, m_lastCpu = 0;
    int m_swapped = 0;
};

/// Moves the list to `y` (kept inside its content) and waits for the frame that shows it.
/// False when no frame came within 2 s.
bool scrollTo(QQuickItem *list, FrameMeter &meter, double y, bool jump = false)
{
    const double top = list->property("originY").toDouble();
    const double bottom = top + list->property("contentHeight").toDouble() - list->height();
    y = std::clamp(y, top, std::max(top, bottom));
    if (std::abs(list->property("contentY").toDouble() - y) < 0.5)
        return true;
    const int before = meter.swapped();
    const qint64 start = now();
    list->setProperty("contentY", y);
    meter.addMove(now() - start, jump);
    return waitFor([&] { return meter.swapped() > before; }, 2000);
}

double contentY(QQuickItem *list)
{
    return list->property("contentY").toDouble();
}

// ---- the first frame: one launch ----

int firstFrameRun(const QString &storePath, const QString &settingsPath)
{
    double firstFrameMs = -1;
    QQuickWindow *window = nullptr;
    QElapsedTimer timer;
    timer.start();

    AppContext appContext(settingsPath, storePath);
    WirelarkApp wirelark(appContext);
    const double openedMs = timer.nsecsElapsed() / 1e6;
    QQmlApplicationEngine engine;
    // Connected as the window is made, before load() shows it: its first frame may come as
    // soon as it is exposed.
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, &engine, [&](QObject *object, const QUrl &) {
        window = qobject_cast<QQuickWindow *>(object);
        if (!window)
            return;
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [&] {
                if (firstFrameMs < 0)
                    firstFrameMs = timer.nsecsElapsed() / 1e6;
            },
            Qt::DirectConnection);
    });
    if (!wirelark.load(engine) || !window)
        die("the window did not load");
    const double loadedMs = timer.nsecsElapsed() / 1e6;
    if (!waitFor([&] { return firstFrameMs >= 0; }, 20000))
        die("no first frame within 20 s");
    QQuickItem *list = packetListView(window);
    // What the parent checks: the frame was of the whole window over the full list.
    std::printf("%.3f %d %dx%d %d %.3f %.3f\n", firstFrameMs, list ? list->property("count").toInt() : -1,
                window->width(), window->height(), list ? int(rowItems(list).size()) : 0, openedMs, loadedMs);
    std::fflush(stdout);
    return 0;
}

struct FirstFrame {
    std::vector<double> runsMs, openedMs, loadedMs;
    QString problem;
};

FirstFrame measureFirstFrames(const QString &storePath, const QString &settingsPath)
{
    FirstFrame result;
    for (int run = 0; run < kFirstFrameRuns; ++run) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--first-frame"), storePath, settingsPath});
        if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            child.kill();
            child.waitForFinished(5000);
            result.problem = QStringLiteral("launch %1 failed").arg(run + 1);
            return result;
        }
        const QStringList fields = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed().split(u' ');
        const QString size = QStringLiteral("%1x%2").arg(kWindowSize.width()).arg(kWindowSize.height());
        if (fields.size() != 6 || fields[1].toInt() != kStoredPackets || fields[2] != size || fields[3].toInt() < 5) {
            result.problem = QStringLiteral("launch %1 showed something else: %2").arg(run + 1).arg(fields.join(u' '));
            return result;
        }
        result.runsMs.push_back(fields[0].toDouble());
        result.openedMs.push_back(fields[4].toDouble());
        result.loadedMs.push_back(fields[5].toDouble());
    }
    return result;
}

// ---- scrolling ----

struct Scroll {
    std::vector<FrameMeter::Frame> frames;
    int steps = 0;
    QString problem;
};

Scroll measureScrolling(QQuickWindow *window, QQuickItem *list)
{
    Scroll result;
    FrameMeter meter(window);
    const double top = list->property("originY").toDouble();
    if (!scrollTo(list, meter, top))
        result.problem = QStringLiteral("no frame at the top");
    settle(300);
    meter.setRecording(true);

    auto step = [&](double y, bool jump = false) {
        if (!result.problem.isEmpty())
            return;
        ++result.steps;
        if (!scrollTo(list, meter, y, jump))
            result.problem = QStringLiteral("no frame after moving to %1").arg(y);
    };
    // Down through the first 1,500 steps (about 1,000 rows, pages after pages of the store),
    // then back up some of the way.
    for (int i = 0; i < 1500; ++i)
        step(contentY(list) + kScrollStep);
    for (int i = 0; i < 500; ++i)
        step(contentY(list) - kScrollStep);
    // Jumps anywhere in the list (the view lays out and makes every row anew, the model reads
    // far pages by offset), each followed by a short scroll from there.
    QRandomGenerator random(7);
    for (int jump = 0; jump < 40 && result.problem.isEmpty(); ++jump) {
        const double height = list->property("contentHeight").toDouble();
        step(top + random.bounded(1.0) * height, true);
        if (!rowsShowTheirPackets(list))
            result.problem = QStringLiteral("after a jump the rows show other packets than their own");
        for (int i = 0; i < 10; ++i)
            step(contentY(list) + kScrollStep);
    }
    step(top + list->property("contentHeight").toDouble(), true); // the end
    if (result.problem.isEmpty() && !rowsShowTheirPackets(list))
        result.problem = QStringLiteral("at the end the rows show other packets than their own");
    step(top, true);
    meter.setRecording(false);
    result.frames = meter.frames;
    if (result.problem.isEmpty() && int(result.frames.size()) < result.steps)
        result.problem = QStringLiteral("%1 frames for %2 steps").arg(result.frames.size()).arg(result.steps);
    return result;
}

// ---- a click on a row's send icon ----

struct Taps {
    std::vector<double> ms;
    std::vector<double> cpuMs; ///< the main thread's CPU time of each, to tell work from waits
    int datagrams = 0;
    QString problem;
};

/// A UDP socket of our own on 127.0.0.1; port() is where the stored packets go.
class UdpSink
{
public:
    UdpSink()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            die("cannot bind a UDP socket on 127.0.0.1");
        m_port = ntohs(address.sin_port);
    }
    ~UdpSink() { close(m_fd); }
    quint16 port() const { return m_port; }
    /// One datagram within `timeoutMs`, as received.
    QByteArray receive(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return {};
        char buffer[2048];
        const ssize_t got = recv(m_fd, buffer, sizeof buffer, 0);
        return got > 0 ? QByteArray(buffer, int(got)) : QByteArray();
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

/// A row's send icon, found as a screen reader finds it: the button named "Send <name>".
QQuickItem *sendIcon(QQuickItem *row)
{
    const QString name = QStringLiteral("Send ") + row->property("name").toString();
    return findItem(row, [&](QQuickItem *item) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(item);
        return accessible && accessible->role() == QAccessible::Button && accessible->text(QAccessible::Name) == name;
    });
}

Taps measureTaps(QQuickWindow *window, QQuickItem *list, ViewContext &context, UdpSink &sink)
{
    Taps result;
    FrameMeter meter(window);
    scrollTo(list, meter, list->property("originY").toDouble());
    settle(300);

    // The UDP rows whose icon shows whole inside the list.
    const QRectF listRect = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    QList<QQuickItem *> icons;
    for (QQuickItem *row : rowItems(list)) {
        if (qstrcmp(storedMethod(row->property("index").toInt()), "UDP") != 0)
            continue;
        QQuickItem *icon = sendIcon(row);
        if (icon && listRect.contains(icon->mapRectToScene(QRectF(0, 0, icon->width(), icon->height()))))
            icons << icon;
    }
    if (icons.isEmpty()) {
        result.problem = QStringLiteral("no send icon of a UDP row shows");
        return result;
    }

    qint64 committed = -1, committedCpu = 0;
    const QMetaObject::Connection watching =
        QObject::connect(&context, &ViewContext::saved, &context, [&](const SaveChanges &changes) {
            for (const PacketEntityRef &record : changes.inserted) {
                if (record->traffic() == 1 && record->toip() == QStringLiteral("127.0.0.1")
                    && record->port() == sink.port() && record->tcporudp() == QStringLiteral("UDP")) {
                    committed = now();
                    committedCpu = threadCpuNs();
                }
            }
        });
    for (int tap = 0; tap < kTaps && result.problem.isEmpty(); ++tap) {
        QQuickItem *icon = icons[tap % icons.size()];
        const QPoint centre = icon->mapToScene(QPointF(icon->width() / 2, icon->height() / 2)).toPoint();
        committed = -1;
        const qint64 startCpu = threadCpuNs();
        const qint64 start = now();
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
        if (committed < 0 && !waitFor([&] { return committed >= 0; }, 2000)) {
            result.problem = QStringLiteral("tap %1 saved no traffic record").arg(tap + 1);
            break;
        }
        result.ms.push_back((committed - start) / 1e6);
        result.cpuMs.push_back((committedCpu - startCpu) / 1e6);
        if (sink.receive(1000) == kPayload)
            ++result.datagrams;
        // A tap between frames, as a user's are; the icon's turn runs meanwhile.
        settle(15);
    }
    QObject::disconnect(watching);
    if (result.problem.isEmpty() && result.datagrams != kTaps)
        result.problem = QStringLiteral("%1 of %2 datagrams arrived").arg(result.datagrams).arg(kTaps);
    return result;
}

// ---- the row roles ----

struct Roles {
    double firstReadNs = 0, nameNs = 0, imageNs = 0, wholePacketNs = 0;
    QString problem;
};

Roles measureRoles(ViewContext &context)
{
    Roles result;
    PacketListModel model(&context, PacketQuery::StoredPackets);
    const int rows = model.rowCount();
    if (rows != kStoredPackets) {
        result.problem = QStringLiteral("%1 rows").arg(rows);
        return result;
    }
    std::vector<QModelIndex> indexes;
    for (int row = 0; row < rows; ++row)
        indexes.push_back(model.index(row, 0));

    // Every row once, in order, as a scroll from the top reads them: the pages come from
    // the store as they are reached.
    qint64 start = now();
    for (const QModelIndex &index : indexes)
        benchmark::DoNotOptimize(model.data(index, PacketListModel::NameRole));
    result.firstReadNs = double(now() - start) / rows;

    // Each role on rows already loaded: blocks well inside the model's page cache, each read
    // once untimed, then five times on the clock.
    constexpr int kBlock = 512, kRepeats = 5;
    auto perCall = [&](const std::function<void(int)> &read) {
        qint64 spent = 0;
        for (int first = 0; first < rows; first += kBlock) {
            const int end = std::min(rows, first + kBlock);
            for (int row = first; row < end; ++row)
                benchmark::DoNotOptimize(model.data(indexes[size_t(row)], PacketListModel::IdRole));
            const qint64 blockStart = now();
            for (int repeat = 0; repeat < kRepeats; ++repeat) {
                for (int row = first; row < end; ++row)
                    read(row);
            }
            spent += now() - blockStart;
        }
        return double(spent) / (double(rows) * kRepeats);
    };
    result.nameNs = perCall(
        [&](int row) { benchmark::DoNotOptimize(model.data(indexes[size_t(row)], PacketListModel::NameRole)); });
    result.imageNs = perCall([&](int row) {
        benchmark::DoNotOptimize(model.data(indexes[size_t(row)], PacketListModel::TrafficImageRole));
    });
    result.wholePacketNs = perCall([&](int row) { benchmark::DoNotOptimize(model.packetAt(row).trafficImage()); });

    // What was timed gave the right answers.
    for (int row = 0; row < rows && result.problem.isEmpty(); ++row) {
        const QString name = model.data(indexes[size_t(row)], PacketListModel::NameRole).toString();
        const QString image = model.data(indexes[size_t(row)], PacketListModel::TrafficImageRole).toString();
        const QString expected = QStringLiteral("tx_") + QString::fromLatin1(storedMethod(row)).toLower();
        if (name != storedName(row) || image != expected || image != model.packetAt(row).trafficImage())
            result.problem = QStringLiteral("row %1 reads %2 / %3").arg(row).arg(name, image);
    }
    return result;
}

// ---- the traffic screen ----

struct Traffic {
    double openMs = -1, jumpMs = -1;
    // Each frame's own work, and the time from one frame on screen to the next while the
    // records came (what a user sees as a stall: the frame's work and all between).
    std::vector<double> frameMs, intervalMs, onScreenMs;
    // The main thread's CPU time from the first save to the frame that showed the last record,
    // per record: receiving, saving, placing the rows and drawing them.
    double cpuPerRecordUs = -1;
    FrameMeter::Frame worstFrame;
    int saved = 0, sent = 0;
    // How far the row being read moved when a record arrived (a row gone counts as a move
    // of the screen's height).
    double readRowMovedPx = -1;
    QString problem;
};

QQuickItem *trafficListView(QQuickWindow *window)
{
    return findItem(window->contentItem(), [](QQuickItem *item) { return item->objectName() == u"trafficList"; });
}

// The traffic rows the view has made and shows, in their order on screen.
QList<QQuickItem *> trafficRows(QQuickItem *list)
{
    QList<QQuickItem *> rows;
    auto *content = qvariant_cast<QQuickItem *>(list->property("contentItem"));
    if (!content)
        return rows;
    for (QQuickItem *row : content->childItems()) {
        if (row->isVisible() && row->property("directionLine").isValid())
            rows << row;
    }
    std::sort(rows.begin(), rows.end(), [](QQuickItem *a, QQuickItem *b) { return a->y() < b->y(); });
    return rows;
}

Traffic measureTraffic(QQuickWindow *window, ViewContext &context, PacketNetwork &network)
{
    Traffic result;
    FrameMeter meter(window);

    // Open: from the request to the first frame on screen that has rows in it.
    QQuickItem *list = nullptr;
    qint64 shownAt = 0;
    const qint64 openStart = now();
    auto conn = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        if (!shownAt && (list = trafficListView(window)) && !trafficRows(list).isEmpty())
            shownAt = now();
    }, Qt::DirectConnection);
    QMetaObject::invokeMethod(window, "openTraffic");
    waitFor([&] { return shownAt > 0; }, 5000);
    QObject::disconnect(conn);
    if (!shownAt || !list) {
        result.problem = QStringLiteral("the traffic screen showed no rows");
        return result;
    }
    result.openMs = (shownAt - openStart) / 1e6;
    settle(300);

    // A burst at the top: datagrams "n0", "n1", ... from another thread at a steady rate;
    // each record's save is timed, and it counts as on screen in the first frame whose top
    // row is it or newer. A datagram without its record is lost, wherever it was lost.
    std::vector<qint64> savedAt(kFloodDatagrams, 0);
    qint64 firstSave = 0, lastShown = 0, cpuAtFirstSave = 0, cpuAtLastShown = 0;
    auto savedConn = QObject::connect(&context, &ViewContext::saved, &context, [&](const SaveChanges &changes) {
        const qint64 t = now();
        for (const PacketEntityRef &record : changes.inserted) {
            const QString payload = record->asciistring().value_or(QString());
            bool number = false;
            const int i = payload.startsWith(u'n') ? payload.mid(1).toInt(&number) : -1;
            if (number && i >= 0 && i < kFloodDatagrams && savedAt[size_t(i)] == 0) {
                savedAt[size_t(i)] = t;
                ++result.saved;
                if (!firstSave) {
                    firstSave = t;
                    cpuAtFirstSave = threadCpuNs();
                }
            }
        }
    });
    std::vector<qint64> swaps;
    size_t shownUpTo = 0;
    auto frameConn = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        const qint64 t = now();
        if (firstSave && !lastShown)
            swaps.push_back(t);
        const QList<QQuickItem *> rows = trafficRows(list);
        if (rows.isEmpty())
            return;
        const QString payload = rows.first()->property("payload").toString();
        if (!payload.startsWith(u'n'))
            return;
        // Records 0..top-1 are shown.
        const size_t top = std::min(size_t(payload.mid(1).toLongLong()) + 1, savedAt.size());
        for (; shownUpTo < top; ++shownUpTo) {
            if (savedAt[shownUpTo])
                result.onScreenMs.push_back((t - savedAt[shownUpTo]) / 1e6);
        }
        if (shownUpTo == savedAt.size() && !lastShown) {
            lastShown = t;
            cpuAtLastShown = threadCpuNs();
        }
    }, Qt::DirectConnection);
    meter.setRecording(true);
    std::atomic<int> sent{0};
    const quint16 port = network.udpServerPort();
    std::thread sender([&] {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kFloodDatagrams; ++i) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(qint64(i) * 1000000 / kFloodPerSecond));
            const QByteArray payload = "n" + QByteArray::number(i);
            if (sendto(fd, payload.constData(), size_t(payload.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0)
                sent.fetch_add(1);
        }
        close(fd);
    });
    waitFor([&] { return sent.load() >= kFloodDatagrams && lastShown; }, kFloodDatagrams * 1000 / kFloodPerSecond + 5000);
    sender.join();
    settle(300);
    meter.setRecording(false);
    QObject::disconnect(savedConn);
    QObject::disconnect(frameConn);
    result.sent = sent.load();
    // From the first save on, until the frame that showed the last record: the screen had
    // records to show all that time.
    for (size_t i = 0; i < swaps.size(); ++i)
        result.intervalMs.push_back((swaps[i] - (i == 0 ? firstSave : swaps[i - 1])) / 1e6);
    if (lastShown && result.saved > 0)
        result.cpuPerRecordUs = (cpuAtLastShown - cpuAtFirstSave) / 1e3 / result.saved;
    for (const auto &frame : meter.frames) {
        result.frameMs.push_back(frame.total());
        if (frame.total() > result.worstFrame.total())
            result.worstFrame = frame;
    }

    // A jump to the middle, as a drag of the scroll bar there: rows in the next frame.
    const double top = list->property("originY").toDouble();
    const double middle = top + (list->property("contentHeight").toDouble() - list->height()) / 2;
    const qint64 jumpStart = now();
    if (!scrollTo(list, meter, middle, true) || trafficRows(list).isEmpty()) {
        result.problem = QStringLiteral("no rows after the jump");
        return result;
    }
    result.jumpMs = (now() - jumpStart) / 1e6;

    // Scrolled down, a new record does not move the row being read.
    settle(200);
    const QList<QQuickItem *> before = trafficRows(list);
    QPointer<QQuickItem> reading = before.value(before.size() / 2);
    if (!reading) {
        result.problem = QStringLiteral("no row to read after the jump");
        return result;
    }
    // The record it shows, by its time line, and where it is on screen.
    const QString shown = reading->property("timeLine").toString() + reading->property("payload").toString();
    const double y = reading->mapToScene({0, 0}).y();
    const int count = list->property("count").toInt();
    QUdpSocket one;
    one.writeDatagram(QByteArray("one more"), QHostAddress::LocalHost, port);
    waitFor([&] { return list->property("count").toInt() > count; }, 2000);
    settle(100);
    double yAfter = -1;
    for (QQuickItem *row : trafficRows(list)) {
        if (row->property("timeLine").toString() + row->property("payload").toString() == shown)
            yAfter = row->mapToScene({0, 0}).y();
    }
    if (list->property("count").toInt() <= count) {
        result.problem = QStringLiteral("the record sent after the jump never came");
        return result;
    }
    result.readRowMovedPx = yAfter < 0 ? window->height() : std::abs(yAfter - y);
    return result;
}

// ---- a screen reader on the traffic log ----

struct Accessibility {
    double firstWalkMs = -1, worstWalkMs = -1, worstSwitchMs = -1;
    int nodes = 0, rows = 0;
    QString problem;
};

/// Reads every node of the accessibility tree under `node` as a screen reader does: role,
/// name, description, state and children, those marked invisible (rows kept for reuse) left
/// out. Counts the nodes and the list rows.
void walkAccessible(QAccessibleInterface *node, int depth, Accessibility &out)
{
    if (!node || depth > 64 || node->state().invisible)
        return;
    ++out.nodes;
    if (node->role() == QAccessible::ListItem)
        ++out.rows;
    (void)node->text(QAccessible::Name);
    (void)node->text(QAccessible::Description);
    (void)node->state();
    (void)node->rect();
    const int children = node->childCount();
    for (int i = 0; i < children; ++i)
        walkAccessible(node->child(i), depth + 1, out);
}

/// On the open traffic screen: accessibility on, the tree walked once; then each render mode
/// in turn, timed from the switch to its frame on screen, and the tree walked again after it.
Accessibility measureAccessibility(QQuickWindow *window)
{
    Accessibility result;
    TrafficController *traffic = nullptr;
    for (TrafficController *c : window->findChildren<TrafficController *>())
        traffic = c;
    if (!traffic) {
        result.problem = QStringLiteral("no traffic screen");
        return result;
    }
    QAccessible::setActive(true);
    auto walk = [&] {
        Accessibility counts;
        const qint64 start = now();
        walkAccessible(QAccessible::queryAccessibleInterface(window), 0, counts);
        result.nodes = counts.nodes;
        result.rows = counts.rows;
        return (now() - start) / 1e6;
    };
    result.firstWalkMs = walk();
    for (int mode = 0; mode < 3; ++mode) {
        int swapped = 0;
        auto conn = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { ++swapped; },
                                     Qt::DirectConnection);
        const qint64 start = now();
        traffic->nextRenderMode();
        waitFor([&] { return swapped > 0; }, 5000);
        result.worstSwitchMs = std::max(result.worstSwitchMs, (now() - start) / 1e6);
        QObject::disconnect(conn);
        result.worstWalkMs = std::max(result.worstWalkMs, walk());
    }
    if (result.rows == 0)
        result.problem = QStringLiteral("no traffic rows in the accessibility tree");
    QAccessible::setActive(false);
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    g_clock.start();
    prepareEnvironment();
    const bool firstFrameChild = argc == 4 && qstrcmp(argv[1], "--first-frame") == 0;

    // The window's settings, store and caches live in a directory of their own (the settings
    // and the store through the context, the QML engine's caches through the environment); a
    // launch made for the first figure uses its parent's.
    std::unique_ptr<QTemporaryDir> home;
    if (!firstFrameChild) {
        home = std::make_unique<QTemporaryDir>();
        if (!home->isValid())
            die("no temporary directory");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home->filePath(QStringLiteral("xdg_cache_home"))));
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home->path()));
    }
    QGuiApplication app(argc, argv);
    describeApplication();
    if (firstFrameChild)
        return firstFrameRun(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));

    // Free ports, so the window's servers never compete with a running Wirelark; the window
    // at desktop size.
    const QString settingsPath = home->filePath(QStringLiteral("Wirelark.conf"));
    Settings settings(settingsPath);
    settings.setUdpPort(QStringLiteral("0"));
    settings.setTcpPort(QStringLiteral("0"));
    settings.setText(SettingsKey::WindowSize,
                     QStringLiteral("%1x%2").arg(kWindowSize.width()).arg(kWindowSize.height()));

    UdpSink sink;
    const QString storePath = home->filePath(QStringLiteral("store.sqlite"));
    std::printf("bench_ui: the window offscreen at %dx%d over %d stored packets and %d traffic records\n",
                kWindowSize.width(), kWindowSize.height(), kStoredPackets, kTrafficRecords);
    qint64 start = now();
    fillStore(storePath, sink.port());
    std::printf("  store filled in %.1f s\n", (now() - start) / 1e9);
    std::fflush(stdout);

    // WIRELARK_BENCH_TRAFFIC_ONLY=1 measures the traffic screen alone (while working on it).
    const bool trafficOnly = qEnvironmentVariableIsSet("WIRELARK_BENCH_TRAFFIC_ONLY");
    const FirstFrame first = trafficOnly ? FirstFrame{} : measureFirstFrames(storePath, settingsPath);
    if (!first.runsMs.empty()) {
        std::printf("  first frame, each launch (ms):");
        for (double ms : first.runsMs)
            std::printf(" %.1f", ms);
        std::printf("; of that, median store open %.1f ms, load() returned at %.1f ms\n", median(first.openedMs),
                    median(first.loadedMs));
    }
    std::fflush(stdout);

    AppContext appContext(settingsPath, storePath);
    ViewContext &context = appContext.viewContext();
    WirelarkApp wirelark(appContext);
    QQmlApplicationEngine engine;
    if (!wirelark.load(engine))
        die("the window did not load");
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    if (!window || !waitFor([&] { return window->isExposed(); }, 5000))
        die("the window did not show");
    settle(500);
    // The log was written behind the program's back, so its search index starts empty and the
    // window's indexer catches up on a million records, holding the write lock in turns, and
    // then merges what it wrote. A user's window finds its log indexed as it was recorded:
    // the figures are taken then.
    const IndexWait indexed = waitForSearchIndex(storePath);
    if (indexed.indexedS < 0)
        std::printf("  the search index did not catch up within %d s: the figures below include its work\n",
                    kIndexWaitS);
    else if (indexed.quietS < 0)
        std::printf("  the window's search index caught up with the log in %.1f s, but its merging went on past"
                    " %d s: the figures below include its work\n",
                    indexed.indexedS, kIndexWaitS);
    else
        std::printf("  the window's search index caught up with the log in %.1f s, its merging ended at %.1f s\n",
                    indexed.indexedS, indexed.quietS);
    QQuickItem *list = packetListView(window);
    if (!list)
        die("no packet list of", QString::number(kStoredPackets));
    const auto api = window->rendererInterface()->graphicsApi();
    std::printf("  renderer: %s, window %dx%d, list %.0fx%.0f\n",
                api == QSGRendererInterface::Software ? "software" : "hardware (RHI)", window->width(),
                window->height(), list->width(), list->height());

    // The traffic screen as a user opens it in a fresh window. Measured after the packet
    // list's scroll run below (thousands of rows made and dropped), the flood's worst frame
    // is 60 to 80 ms of polish instead of 20 to 30: that state is not understood yet.
    const Traffic traffic = measureTraffic(window, context, appContext.engine());
    const Accessibility access = measureAccessibility(window);
    QMetaObject::invokeMethod(window, "closeScreen");
    settle(500);
    const Scroll scroll = trafficOnly ? Scroll{} : measureScrolling(window, list);
    std::vector<double> work, polish, render, move, thread, stepWork, jumpWork;
    for (const auto &frame : scroll.frames) {
        work.push_back(frame.total());
        (frame.jump ? jumpWork : stepWork).push_back(frame.total());
        polish.push_back(frame.polishMs);
        render.push_back(frame.renderMs);
        move.push_back(frame.moveMs);
        thread.push_back(frame.threadMs);
    }
    const auto worst = std::max_element(scroll.frames.begin(), scroll.frames.end(),
                                        [](const auto &a, const auto &b) { return a.total() < b.total(); });
    if (!trafficOnly) {
        std::printf("  scroll: %d steps of %d px and jumps, %zu frames; 99th percentile of step %.2f, polish %.2f,"
                    " sync+render %.2f ms\n",
                    scroll.steps, kScrollStep, scroll.frames.size(), percentile(move, 0.99), percentile(polish, 0.99),
                    percentile(render, 0.99));
        std::printf("    frames of %d px steps: %zu, 99th percentile %.2f, worst %.2f ms; frames of jumps: %zu, median"
                    " %.2f, worst %.2f ms\n",
                    kScrollStep, stepWork.size(), percentile(stepWork, 0.99), percentile(stepWork, 1.0), jumpWork.size(),
                    median(jumpWork), percentile(jumpWork, 1.0));
        if (worst != scroll.frames.end())
            std::printf("    worst frame: step %.2f + polish %.2f + sync+render %.2f ms\n", worst->moveMs, worst->polishMs,
                        worst->renderMs);
        for (size_t i = 0; i < scroll.frames.size(); ++i) {
            const FrameMeter::Frame &f = scroll.frames[i];
            if (f.total() >= kFrameGoalMs)
                std::printf("    frame %zu (%s) over the goal: step %.2f + polish %.2f + sync+render %.2f ms\n", i,
                            f.jump ? "a jump" : "a step", f.moveMs, f.polishMs, f.renderMs);
        }
        std::printf("    main thread CPU from one frame to the next (rows made between frames too): 99th percentile"
                    " %.2f, worst %.2f ms\n",
                    percentile(thread, 0.99), percentile(thread, 1.0));
    }
    std::fflush(stdout);

    const Taps taps = trafficOnly ? Taps{} : measureTaps(window, list, context, sink);
    if (!taps.ms.empty()) {
        const size_t slowest = size_t(std::max_element(taps.ms.begin(), taps.ms.end()) - taps.ms.begin());
        // The first click after the window loaded pays for what runs for the first time.
        const std::vector<double> later(taps.ms.begin() + 1, taps.ms.end());
        std::printf("  clicks: %zu, %d datagrams arrived; 99th percentile %.2f ms; the slowest (click %zu) used %.2f ms"
                    " of main thread CPU; the first %.2f ms, the slowest after it %.2f ms\n",
                    taps.ms.size(), taps.datagrams, percentile(taps.ms, 0.99), slowest + 1, taps.cpuMs[slowest],
                    taps.ms.front(), percentile(later, 1.0));
    }
    const Roles roles = trafficOnly ? Roles{} : measureRoles(context);
    if (traffic.problem.isEmpty())
        std::printf("  traffic: %d datagrams sent at %d/s, %d records saved, %zu frames during the burst;"
                    " worst frame: polish %.2f + sync+render %.2f ms\n",
                    traffic.sent, kFloodPerSecond, traffic.saved, traffic.intervalMs.size(),
                    traffic.worstFrame.polishMs, traffic.worstFrame.renderMs);

    using bench::below;
    using bench::missing;
    using bench::note;
    using bench::verdict;
    std::printf("\n  ui figures\n");
    int goals = 0, met = 0;
    auto count = [&](bool ok) {
        ++goals;
        met += ok ? 1 : 0;
    };
    if (trafficOnly) {
        std::printf("  (the traffic screen alone: first frame, packet list and clicks not measured)\n");
    } else {
        if (first.problem.isEmpty())
            count(verdict("first frame: open store + load to frameSwapped (median of 5)", median(first.runsMs), "ms",
                          std::nullopt, below(kFirstFrameGoalMs)));
        else
            count(missing("first frame: open store + load to frameSwapped", "ms", below(kFirstFrameGoalMs),
                          first.problem));
        if (scroll.problem.isEmpty()) {
            count(verdict("scroll, 40 px steps: frame work, worst", percentile(stepWork, 1.0), "ms", std::nullopt,
                          below(kFrameGoalMs)));
            count(verdict("scroll, jumps anywhere in the list: frame work, worst", percentile(jumpWork, 1.0), "ms",
                          std::nullopt, below(kFrameGoalMs)));
            note("  every frame of the scroll, 99th percentile", percentile(work, 0.99), "ms");
        } else {
            count(missing("scroll frame work", "ms", below(kFrameGoalMs), scroll.problem));
        }
        if (taps.problem.isEmpty()) {
            count(verdict("click on a row's send icon to its record committed, 99th pct", percentile(taps.ms, 0.99),
                          "ms", std::nullopt, below(kTapGoalMs)));
            note("  the same, median", median(taps.ms), "ms",
                 "worst " + bench::withUnit(percentile(taps.ms, 1.0), "ms"));
        } else {
            count(missing("click on a row's send icon to its record committed", "ms", below(kTapGoalMs),
                          taps.problem));
        }
        if (roles.problem.isEmpty()) {
            note("data(), name role, per call (rows loaded)", roles.nameNs, "ns");
            note("data(), trafficImage role, per call (rows loaded)", roles.imageNs, "ns",
                 bench::number(roles.imageNs / roles.nameNs) + " x the name role");
            note("  for comparison: packetAt(row).trafficImage(), per call", roles.wholePacketNs, "ns");
            note("  first read of each row in order (pages from the store)", roles.firstReadNs, "ns");
        } else {
            count(missing("row roles", "ns", {}, roles.problem));
        }
    }
    if (traffic.problem.isEmpty()) {
        count(verdict("traffic screen opened over 1M records, to a frame with rows", traffic.openMs, "ms",
                      std::nullopt, below(kTrafficRowsGoalMs)));
        count(verdict("traffic burst: records saved of the datagrams sent", traffic.saved, "",
                      bench::Peer{"sent", double(traffic.sent)},
                      bench::atLeast(kFloodDatagrams) & bench::ratioAtLeast(1.0)));
        count(verdict("traffic burst: longest time from one frame to the next", percentile(traffic.intervalMs, 1.0),
                      "ms", std::nullopt, below(kFloodFrameGoalMs)));
        note("  the same, 99th percentile", percentile(traffic.intervalMs, 0.99), "ms",
             "median " + bench::withUnit(median(traffic.intervalMs), "ms"));
        count(verdict("traffic burst: a frame's own work, worst", percentile(traffic.frameMs, 1.0), "ms",
                      std::nullopt, below(kFloodFrameGoalMs)));
        if (traffic.onScreenMs.size() == size_t(traffic.saved))
            count(verdict("traffic burst: a record's save to its frame on screen, worst",
                          percentile(traffic.onScreenMs, 1.0), "ms", std::nullopt, below(kOnScreenGoalMs)));
        else
            count(missing("traffic burst: a record's save to its frame on screen", "ms", below(kOnScreenGoalMs),
                          QStringLiteral("%1 of %2 records seen").arg(traffic.onScreenMs.size()).arg(traffic.saved)));
        note("  the same, median", median(traffic.onScreenMs), "ms");
        note("traffic burst: main thread CPU per record, all its work", traffic.cpuPerRecordUs, "us");
        count(verdict("traffic: jump to the middle of the log, to a frame with rows", traffic.jumpMs, "ms",
                      std::nullopt, below(kTrafficRowsGoalMs)));
        // A half pixel of rounding is no move.
        count(verdict("traffic: the row being read moves when a record arrives", traffic.readRowMovedPx, "px",
                      std::nullopt, below(1.0)));
    } else {
        count(missing("traffic screen", "ms", below(kFloodFrameGoalMs), traffic.problem));
    }
    if (access.problem.isEmpty()) {
        note("traffic, screen reader: first walk of the accessibility tree", access.firstWalkMs, "ms",
             QStringLiteral("%1 nodes, %2 rows").arg(access.nodes).arg(access.rows).toStdString());
        note("  render mode switched, to its frame on screen, worst", access.worstSwitchMs, "ms");
        count(verdict("traffic, screen reader: tree walked after a mode switch, worst", access.worstWalkMs, "ms",
                      std::nullopt, below(kAccessibilityGoalMs)));
    } else {
        count(missing("traffic, screen reader", "ms", below(kAccessibilityGoalMs), access.problem));
    }
    std::printf("bench_ui: %d of %d goals met\n", met, goals);
    std::fflush(stdout);
    return 0;
}
