/*
 * Runs the built program as a child process and judges it from outside: by its exit status, its
 * output, and what peers on the loopback received. A test makes a Sandbox for the child's
 * environment, starts peers in its own event loop, runs commands through Sandbox::run or
 * startServe, and reads the records back with `log --json` or `packets --json`. The store file in
 * the sandbox carries the records from one command to the next; some tests fill it directly
 * through openStore first. Waiting goes through spinUntil, because the peers answer while this
 * process's event loop runs.
 */
#include "commandline.h"
#include "packet/payload.h"
#include "recordformat.h"
#include "packet/packetjson.h"
#include "support/boundports.h"
#include "support/closedport.h"
#include "support/hexcases.h"
#include "support/httpsservice.h"
#include "support/programhome.h"
#include "support/opensslpeer.h"
#include "support/testca.h"
#include "support/teststore.h"
#include "support/unansweredport.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSettings>
#include <QRegularExpression>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QXmlStreamReader>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

// Runs the real wirelark executable, each test with its own home, data and config folders,
// against peers of the test's own on 127.0.0.1 and ::1.

namespace {

// What one run of the program left behind. The members start out as a failure (-1, CrashExit, not
// finished), so a result that was not filled in cannot pass for a successful run.
struct Result {
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
    // False when finish() had to kill the process. The exit code and status then describe the kill
    // and not a decision of the program, which is why many tests check this member first.
    bool finished = false;
};

/// Waits for `done` while the test's own peers keep answering (the event loop runs).
bool spinUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds returns at once, and
    // one that comes true during the last wait still counts as reached.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // qWait processes events for about 10 ms. That delivers the peers' readyRead signals and
        // the child's output; a plain sleep here would leave UdpEcho and TcpEcho mute and the
        // child waiting for a reply.
        QTest::qWait(10);
    }
    return true;
}

// Adds running the program to ProgramHome, whose m_env and m_dir it uses. A child gets m_env as
// its environment, so a test must keep its Sandbox alive for as long as a process started from it
// runs or its files are read.
class Sandbox : public ProgramHome
{
public:
    // Affects processes started from now on: start() hands the environment over when it creates a
    // process, so one that is already running keeps the old values.
    void setEnvironment(const QString &name, const QString &value) { m_env.insert(name, value); }
    // Has to be the place where the program really keeps its settings.
    // serveOverridesWriteNoSettings and usageErrors check that keys or the file are absent, so a
    // wrong path here would let them pass without proving a thing.
    QString settingsFile() const { return m_dir.filePath(QStringLiteral("config/Wirelark/Wirelark.conf")); }
    // Tests that fill the store themselves write to this path and expect the program to open the
    // same file. helpAndVersion and usageErrors spell the path out on their own, so a change of
    // place has to be made there too.
    QString storeFile() const { return m_dir.filePath(QStringLiteral("data/Wirelark/Wirelark/Wirelark.sqlite")); }

    /// Runs the program from now on as a user whom file permissions bind. Root ignores
    /// permission bits, so a test running as root hands the sandbox to "nobody" and runs the
    /// program through setpriv as that user. Empty, or why that cannot be done here.
    QString runAsPermissionBoundUser()
    {
        // Permission bits already bind any other user, so m_wrapper stays empty and start() runs
        // the program directly. The empty string returned means that the caller can go on.
        if (::geteuid() != 0)
            return {};
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            return QStringLiteral("running as root without setpriv to run the program as another user");
        // Hidden is asked for by name because AllEntries alone leaves dot files out, and an entry
        // still owned by root could not be written by the new user.
        QDirIterator it(m_dir.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        // The iterator yields what lies below the folder but not the folder itself, so the loop
        // begins with the folder and then takes the iterator's entries. The empty string stands
        // for the end. Without the folder's own change of owner the other user could not create
        // files in it.
        for (QString entry = m_dir.path(); !entry.isEmpty(); entry = it.hasNext() ? it.next() : QString()) {
            if (::chown(QFile::encodeName(entry).constData(), kNobody, kNobody) != 0)
                return QStringLiteral("cannot hand %1 to another user").arg(entry);
        }
        // Both ids are set, and the supplementary groups dropped as well: a group kept from root
        // could still grant access that the permission bits are meant to deny. From here on
        // start() puts this command in front of the program.
        m_wrapper = {setpriv, QStringLiteral("--reuid=%1").arg(kNobody), QStringLiteral("--regid=%1").arg(kNobody),
                     QStringLiteral("--clear-groups")};
        // Tries the wrapper with a command that opens no store, so a failure here speaks of
        // starting the program as that user, for instance because a folder on the way to the
        // executable is closed to it, and not of the test's data.
        const Result probe = run({QStringLiteral("--version")});
        if (probe.exitCode != 0)
            return QStringLiteral("the program cannot run as another user here: ") + QString::fromUtf8(probe.err);
        return {};
    }

    // Returns without waiting for the program. The caller owns the process and has to keep it:
    // destroying a QProcess that still runs kills it.
    std::unique_ptr<QProcess> start(const QStringList &arguments) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_env);
        if (m_wrapper.isEmpty()) {
            process->setProgram(QStringLiteral(WIRELARK_EXECUTABLE));
            process->setArguments(arguments);
        } else {
            // setpriv is the program started and its options come first. With `log` as the
            // argument the command is setpriv, --reuid=65534, --regid=65534, --clear-groups, the
            // executable, log. setpriv replaces itself with the program, so processId() is still
            // the right target for a signal.
            process->setProgram(m_wrapper.first());
            process->setArguments(m_wrapper.mid(1) + QStringList{QStringLiteral(WIRELARK_EXECUTABLE)} + arguments);
        }
        process->start();
        return process;
    }

    // Waits with the event loop running, so peers in this process go on answering the child. The
    // output returned is what has not been read yet: a caller that read some of it earlier must
    // put its own part in front, as the --follow tests do.
    static Result finish(QProcess &process, int timeoutMs = 30000)
    {
        Result result;
        result.finished = spinUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
        if (!result.finished) {
            // kill() cannot be caught by the program, and waitForFinished then collects it. Both
            // come before the exit code and the output are read, so these are settled and no stuck
            // process outlives the test.
            process.kill();
            process.waitForFinished(5000);
        }
        result.exitCode = process.exitCode();
        result.exitStatus = process.exitStatus();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    // Returns after the program has ended, so records it saved are in the store for the next
    // command. The default of 30 s is a guard against hanging; importReadsAtMostTheLimit raises it
    // to 60 s for its large inputs.
    Result run(const QStringList &arguments, int timeoutMs = 30000) const
    {
        auto process = start(arguments);
        return finish(*process, timeoutMs);
    }

    /// run() with `input` on the program's stdin, closed after it.
    Result run(const QStringList &arguments, const QByteArray &input) const
    {
        auto process = start(arguments);
        // The program must be running before its stdin is written to and closed, so the start is
        // waited for here, unlike in the other run().
        process->waitForStarted(10000);
        process->write(input);
        // Ends stdin once the queued input has gone out. Without it a program that reads stdin to
        // its end would wait until finish() kills it. An empty `input` gives it an end of file
        // right away.
        process->closeWriteChannel();
        return finish(*process);
    }

    /// The records of `log --json` (or `packets --json`), newest first.
    QList<QJsonObject> json(const QStringList &arguments) const
    {
        // A failing command is warned about and not turned into a test failure here. The caller's
        // own comparison fails on the records it gets, and the warning puts the program's stderr
        // next to it in the test log.
        const Result result = run(arguments);
        if (result.exitCode != 0)
            qWarning() << "wirelark" << arguments << "failed:" << result.err;
        return parseLines(result.out);
    }

    // Reads one JSON object per line. For two records the text ends with a newline and splits into
    // three pieces; the empty last one is skipped, which leaves two objects.
    static QList<QJsonObject> parseLines(const QByteArray &out)
    {
        QList<QJsonObject> records;
        for (const QByteArray &line : out.split('\n')) {
            if (line.isEmpty())
                continue;
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(line, &error);
            if (!document.isObject())
                qWarning() << "not a JSON object:" << line << error.errorString();
            // A line that is no object still adds an empty one, so the list keeps one entry for
            // each line that is not empty, and the bad line shows up in the caller's checks
            // instead of vanishing.
            records << document.object();
        }
        return records;
    }

private:
    // Used as user and group id alike, for chown and for setpriv. Being a number it needs no
    // lookup, so an account of that name does not have to exist.
    static constexpr uid_t kNobody = 65534;
    QStringList m_wrapper; // the command that runs the program as another user, if any
};

/// A running `serve` and the ports its engine reported.
struct Server {
    // Destroying the Server destroys the QProcess, which kills a serve that still runs. A test
    // that leaves early on a failed check therefore leaves no server behind.
    std::unique_ptr<QProcess> process;
    // Stays 0 until the program has named a port, and also when that server was switched off.
    // Tests take 0 for a server they asked for as the sign that serve did not start.
    quint16 udpPort = 0;
    quint16 tcpPort = 0;
    // What was read from stderr until the ports were known. Sandbox::finish() later returns what
    // came after that, so the whole text is this followed by the err of its Result.
    QByteArray err;
};

/// A `serve` whose servers take ports the system chooses (so no other test can take them
/// first), once it has said which ones they bound.
Server startServe(const Sandbox &box, const QStringList &extra = {})
{
    Server server;
    // Port 0 asks the system for a free port. The number therefore exists only once the server is
    // bound, and has to be read from what the program says on stderr.
    server.process = box.start(QStringList{QStringLiteral("serve"), QStringLiteral("--udp-port"), QStringLiteral("0"),
                                           QStringLiteral("--tcp-port"), QStringLiteral("0")}
                               + extra);
    // A server that is switched off reports no port. Waiting for both with --no-tcp given would
    // run into the 10 s limit although the program is ready.
    const bool udpOn = !extra.contains(QStringLiteral("--no-udp"));
    const bool tcpOn = !extra.contains(QStringLiteral("--no-tcp"));
    // A timeout is not reported from here: the Server comes back with a port of 0, and the
    // caller's check prints `err`. A serve that ends early stops the wait at once instead of using
    // up the 10 s.
    spinUntil(
        [&] {
            server.err += server.process->readAllStandardError();
            // stderr arrives in pieces that need not end at a line, so the whole text gathered so
            // far is read again each time. A port number cut in two by one read is complete after
            // the next.
            const BoundPorts ports = BoundPorts::fromLog(server.err);
            server.udpPort = ports.udp;
            server.tcpPort = ports.tcp;
            return ports.has(udpOn, tcpOn) || server.process->state() == QProcess::NotRunning;
        },
        10000);
    return server;
}

/// A UDP peer that answers every datagram with the same bytes.
class UdpEcho : public QObject
{
public:
    explicit UdpEcho(const QHostAddress &address)
    {
        // Bound in the constructor, so port() can be put on a command line as soon as the object
        // exists. A failed bind leaves port() at 0, which sendToEchoPeer checks.
        m_socket.bind(address, 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
            // Several datagrams can wait behind one readyRead, and the signal is not given again
            // while they are left unread, so the loop empties the socket.
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = m_socket.receiveDatagram();
                received << datagram.data();
                // The answer leaves from the same socket, so its source port is port(). That is
                // what lets a test compare the reply's fromport with the port it sent to.
                m_socket.writeDatagram(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
            }
        });
    }
    quint16 port() const { return m_socket.localPort(); }
    // One entry per datagram, in order of arrival. Comparing the list thus checks the number of
    // datagrams and where they end, not just their bytes.
    QList<QByteArray> received;

private:
    QUdpSocket m_socket;
};

/// A TCP peer that answers the first block of each connection with the same bytes.
class TcpEcho : public QObject
{
public:
    explicit TcpEcho(const QHostAddress &address)
    {
        // As with UdpEcho, the system picks the port and port() is usable as soon as the object is
        // made. Connections are taken up later, when the event loop runs.
        m_server.listen(address, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray data = socket->readAll();
                    received += data;
                    socket->write(data);
                });
                // The socket is the context of its own connections, so they end with it.
                // deleteLater is needed because the signal comes from the object that is to be
                // deleted.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    // Bytes of all connections run together here, with no mark between them. Two sends of the same
    // payload leave it twice in a row, which is what sendAgainAndSaveRecord compares with.
    QByteArray received;

private:
    QTcpServer m_server;
};

/// A TCP port of 127.0.0.1 that refuses connections, held for the whole run so that no
/// other test's server can take it (also a destination for datagrams nobody waits for).
quint16 closedTcpPort()
{
    // Made at the first call and kept until the process ends, so callers in the whole run get the
    // same port number.
    static const ClosedTcpPort closed;
    return closed.port();
}

/// `wirelark send` of one UDP datagram holding `text` to 127.0.0.1:`port`, waiting for no
/// reply; its exit status.
int sendUdpText(const Sandbox &box, quint16 port, const QString &text)
{
    // With --wait 0 the program ends after the send, so callers can make several records in a row
    // quickly. The status is 0 although nobody listens on the port: logPrintsPlainAndJson sends to
    // a closed one and expects success.
    return box.run({QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(port),
                    QStringLiteral("--method"), QStringLiteral("udp"), QStringLiteral("--ascii"), text,
                    QStringLiteral("--wait"), QStringLiteral("0")})
        .exitCode;
}

/// A file of packet records in the starter-set format.
QString writePacketFile(const Sandbox &box, const QString &fileName, const QList<PacketJSON> &records)
{
    QJsonArray array;
    for (const PacketJSON &record : records) {
        // Values are strings, the port too, and empty ones are written out as well. The request
        // path is the one member of a record that may be missing from the file.
        QJsonObject object{{QStringLiteral("name"), record.name},
                           {QStringLiteral("asciistring"), record.asciistring},
                           {QStringLiteral("errorstring"), record.errorstring},
                           {QStringLiteral("fromip"), record.fromip},
                           {QStringLiteral("hexstring"), record.hexstring},
                           {QStringLiteral("port"), record.port},
                           {QStringLiteral("tcporudp"), record.tcporudp},
                           {QStringLiteral("toip"), record.toip}};
        if (record.requestpath)
            object.insert(QStringLiteral("requestpath"), *record.requestpath);
        array.append(object);
    }
    QFile file(box.path(fileName));
    // A file that cannot be written is a fault of the setup, so it ends the whole test program.
    // QVERIFY would not do here: it returns without a value and works in void functions.
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(file.fileName()));
    file.write(QJsonDocument(array).toJson());
    return file.fileName();
}

// Builds a record as the packet files hold it: `asciistring` is the payload in base64 and
// `hexstring` the same bytes as spaced hex. "two" becomes "dHdv" and "74 77 6f". The import turns
// it back into text, as importFileReplacesByNameAndReportsErrors sees with the payload "new".
PacketJSON packetRecord(const QString &name, const QString &method, const QString &host, quint16 port,
                        const QByteArray &payload)
{
    PacketJSON record;
    record.name = name;
    record.asciistring = QString::fromLatin1(payload.toBase64());
    record.hexstring = QString::fromLatin1(payload.toHex(' '));
    record.port = QString::number(port);
    record.tcporudp = method;
    record.toip = host;
    return record;
}

// Keeps the records whose `key` holds `value`, in their order. The comparison is between strings:
// a number, a null or a missing key reads as an empty string, so a port cannot be looked up this
// way.
QList<QJsonObject> withValue(const QList<QJsonObject> &records, const QString &key, const QString &value)
{
    QList<QJsonObject> found;
    for (const QJsonObject &record : records) {
        if (record.value(key).toString() == value)
            found << record;
    }
    return found;
}

} // namespace

// A slot is one test, and a slot whose name ends in _data gives the rows for the slot of that
// name, which runs once per row. A test makes its own Sandbox, so results do not depend on the
// order; the port of closedTcpPort() is shared through the run.
class TestCommandLine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void serveRecordsAndStopsCleanlyOnSigterm();
    void serveOverridesWriteNoSettings();
    void sendToEchoPeer_data();
    void sendToEchoPeer();
    void sendHexReadsAsTheEditorDoes_data();
    void sendHexReadsAsTheEditorDoes();
    void sendFailures_data();
    void sendFailures();
    void sendSslToUnverifiedPeerFails();
    void sendSslToSilentPeerFails();
    void sendSslWithTrustOptions();
    void sendStoredPacketsByName();
    void sendAgainAndSaveRecord_data();
    void sendAgainAndSaveRecord();
    void recordIdErrors_data();
    void recordIdErrors();
    void logPrintsPlainAndJson();
    void logFollowShowsRecordsOfOtherProcesses();
    void logFilters_data();
    void logFilters();
    void logGrepTakesTextsOfAnyLength();
    void logFollowPrintsOnlyMatches();
    void listingsAreTheStoreInOrderAcrossBatches_data();
    void listingsAreTheStoreInOrderAcrossBatches();
    void importSamplesThenPackets();
    void importFileReplacesByNameAndReportsErrors();
    void importFromSetUrlRefusesUnverifiedPeers();
    void importReadsAtMostTheLimit_data();
    void importReadsAtMostTheLimit();
    void readOnlyStore_data();
    void readOnlyStore();
    void twoServersWritingAtOnceLoseNothing();
    void parallelImportsLoseNothing();
    void clearDeletesTrafficOnly();
    void damagedStoreIsAnErrorNotAShorterList_data();
    void damagedStoreIsAnErrorNotAShorterList();
    void helpAndVersion_data();
    void helpAndVersion();
    void usageErrors_data();
    void usageErrors();
    void engineLinesOnlyWhenVerbose_data();
    void engineLinesOnlyWhenVerbose();
    void serverFailureShowsWhenQuiet();
    void servePrintsRecordsAsLogDoes_data();
    void servePrintsRecordsAsLogDoes();
    void sendPayloadFromStdinOrFile_data();
    void sendPayloadFromStdinOrFile();
    void sendTimeout_data();
    void sendTimeout();
    void checkRunsAPlanIntoTheLogAndJUnit();
    void checkExitStatus_data();
    void checkExitStatus();
};

// Sends 40 IPv4 datagrams, one IPv6 datagram and one TCP block to a running serve, stops it with
// SIGTERM, and reads the log with a second process. What counts is that records taken in just
// before the signal are in the store after the program has ended.
void TestCommandLine::serveRecordsAndStopsCleanlyOnSigterm()
{
    Sandbox box;
    Server server = startServe(box);
    // A port of 0 means that startServe gave up. The captured stderr is printed because it is the
    // only trace of why.
    QVERIFY2(server.udpPort && server.tcpPort, server.err.constData());

    QUdpSocket v4;
    QVERIFY(v4.bind(QHostAddress::LocalHost, 0));
    QUdpSocket v6;
    QVERIFY(v6.bind(QHostAddress::LocalHostIPv6, 0));
    constexpr int datagrams = 40;
    for (int i = 0; i < datagrams; ++i)
        v4.writeDatagram(QByteArray("datagram ") + QByteArray::number(i), QHostAddress::LocalHost, server.udpPort);
    // The length 5 is given because the payload begins with a zero byte, which would otherwise end
    // the string. The log must show it as 00 ff 20 76 36.
    v6.writeDatagram(QByteArray("\x00\xff v6", 5), QHostAddress::LocalHostIPv6, server.udpPort);

    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, server.tcpPort);
    QVERIFY(tcp.waitForConnected(5000));
    // Taken while the connection stands: once the server has closed it, the socket no longer knows
    // its local port.
    const quint16 tcpClientPort = tcp.localPort();
    tcp.write("over tcp\r\n");
    QVERIFY(tcp.waitForBytesWritten(5000));
    // The server closes a connection once it has read its one block.
    QVERIFY(spinUntil([&] { return tcp.state() == QAbstractSocket::UnconnectedState; }, 5000));

    // The last datagrams may still sit in the socket buffer: they must be saved too.
    ::kill(pid_t(server.process->processId()), SIGTERM);
    const Result stopped = Sandbox::finish(*server.process, 10000);
    QVERIFY(stopped.finished);
    // A program that lets SIGTERM end it counts as crashed for QProcess. NormalExit together with
    // status 0 shows that the program caught the signal and left by its own way out.
    QCOMPARE(stopped.exitStatus, QProcess::NormalExit);
    QCOMPARE(stopped.exitCode, 0);

    const QList<QJsonObject> records = box.json({QStringLiteral("log"), QStringLiteral("--json")});
    // 40 datagrams over IPv4, one over IPv6 and one TCP block make 42 records. The exact number
    // rules out both a lost and a doubled record.
    QCOMPARE(records.size(), datagrams + 2);
    const QList<QJsonObject> udp = withValue(records, QStringLiteral("tcporudp"), QStringLiteral("UDP"));
    QCOMPARE(udp.size(), datagrams + 1);
    // Collected in a set because the log comes newest first and holds the IPv6 payload as well;
    // the loop below can then ask for each payload by its text.
    QSet<QString> payloads;
    for (const QJsonObject &record : udp) {
        QCOMPARE(record.value(QStringLiteral("toip")).toString(), QStringLiteral("You"));
        QCOMPARE(record.value(QStringLiteral("port")).toInt(), server.udpPort);
        payloads.insert(record.value(QStringLiteral("asciistring")).toString());
    }
    for (int i = 0; i < datagrams; ++i)
        QVERIFY(payloads.contains(QStringLiteral("datagram %1").arg(i)));
    const QList<QJsonObject> fromV6 = withValue(udp, QStringLiteral("fromip"), QStringLiteral("::1"));
    QCOMPARE(fromV6.size(), 1);
    QCOMPARE(fromV6.first().value(QStringLiteral("hexstring")).toString(), QStringLiteral("00 ff 20 76 36"));
    QCOMPARE(fromV6.first().value(QStringLiteral("fromport")).toInt(), v6.localPort());
    QCOMPARE(withValue(udp, QStringLiteral("fromip"), QStringLiteral("127.0.0.1")).size(), datagrams);

    const QList<QJsonObject> tcpRecords = withValue(records, QStringLiteral("tcporudp"), QStringLiteral("TCP"));
    QCOMPARE(tcpRecords.size(), 1);
    const QJsonObject received = tcpRecords.first();
    QCOMPARE(received.value(QStringLiteral("fromip")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(received.value(QStringLiteral("fromport")).toInt(), tcpClientPort);
    QCOMPARE(received.value(QStringLiteral("port")).toInt(), server.tcpPort);
    // The JSON text holds a backslash and a letter for each of the two control characters, hence
    // the doubled backslashes in the literal: carriage return and newline are recorded as escapes.
    QCOMPARE(received.value(QStringLiteral("asciistring")).toString(), QStringLiteral("over tcp\\r\\n"));
    // A block read from a connection carries no error or request path at all.
    QVERIFY(received.value(QStringLiteral("errorstring")).isNull());
    QVERIFY(received.value(QStringLiteral("requestpath")).isNull());
}

void TestCommandLine::sendHexReadsAsTheEditorDoes_data()
{
    // The rows come from support/hexcases.h and have to supply the columns text, bytes and error
    // that the test fetches. An empty error marks a text that is read, and `bytes` is then what it
    // means.
    addTypedHexRows();
}

// --hex reads the editor's table: what reads goes out as those bytes and is recorded in
// canonical form; what does not is refused with the editor's message, and nothing is sent.
void TestCommandLine::sendHexReadsAsTheEditorDoes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);

    Sandbox box;
    // A bare socket is enough as the peer: the send uses --wait 0, so no reply is expected and
    // what arrived simply waits in the socket.
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
    const Result result = box.run({QStringLiteral("send"), QStringLiteral("--to"),
                                   QStringLiteral("127.0.0.1:%1").arg(peer.localPort()), QStringLiteral("--method"),
                                   QStringLiteral("udp"), QStringLiteral("--hex"), text, QStringLiteral("--wait"),
                                   QStringLiteral("0"), QStringLiteral("--json")});
    QVERIFY(result.finished);
    if (!error.isEmpty()) {
        // Status 2 stands for a command line that was not understood, as in usageErrors. A send
        // that was tried and failed gives 1.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(QString::fromUtf8(result.err).contains(error), result.err.constData());
        QVERIFY(result.out.isEmpty());
        // The program has ended by now, so a datagram it had sent over the loopback would be
        // waiting in the socket.
        QVERIFY(!peer.hasPendingDatagrams());
        return;
    }
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QTRY_VERIFY(peer.hasPendingDatagrams());
    QCOMPARE(peer.receiveDatagram().data(), bytes);
    const QList<QJsonObject> printed = Sandbox::parseLines(result.out);
    QCOMPARE(printed.size(), 1);
    // The record is compared with the form bytesToHex gives and not with the text typed, so
    // different spellings of the same bytes end up as one form in the log.
    QCOMPARE(printed.first().value(QStringLiteral("hexstring")).toString(), bytesToHex(bytes));
}

// `--for 0.3` lets serve end by itself after 0.3 s, so run() can wait for it and no signal is
// needed.
void TestCommandLine::serveOverridesWriteNoSettings()
{
    Sandbox box;
    const Result result = box.run({QStringLiteral("serve"), QStringLiteral("--udp-port"), QStringLiteral("0"),
                                   QStringLiteral("--no-tcp"), QStringLiteral("--for"), QStringLiteral("0.3")});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.err.contains("UDP bound to port"));
    // The engine's own lines are for --verbose.
    QVERIFY(!result.err.contains("Disable TCP"));
    QVERIFY(result.out.isEmpty());
    // Opened by its path, so it is the child's file that is read and not the settings of the test
    // process. If the program wrote no file at all, QSettings reads as empty and the checks below
    // hold as well.
    QSettings settings(box.settingsFile(), QSettings::IniFormat);
    for (const char *key : {"UDPPORT_KEY", "TCPPORT_KEY", "UDPON_KEY", "TCPON_KEY", "UDPBINDERROR_KEY", "TCP_BINDERROR_KEY"})
        QVERIFY2(!settings.contains(QString::fromLatin1(key)), key);
}

void TestCommandLine::sendToEchoPeer_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QString>("payloadOption");
    QTest::addColumn<QString>("payload");
    // What must reach the peer. The first row's text `Hi\n\t\41\7\\` stands for the seven bytes 48
    // 69 0a 09 41 07 5c.
    QTest::addColumn<QByteArray>("bytes");

    // Escapes: \n, \t, two hex digits, one hex digit, a doubled backslash.
    QTest::newRow("udp ipv4 ascii") << "udp" << false << "--ascii" << R"(Hi\n\t\41\7\\)"
                                    << QByteArray("Hi\n\tA\x07\\");
    // Upper and lower case, spaces and a 0x prefix are mixed in one text on purpose. The last of
    // the five bytes is zero, hence the length given for the expected array.
    QTest::newRow("udp ipv6 hex") << "udp" << true << "--hex" << "de AD 0xbe ef 00" << QByteArray("\xde\xad\xbe\xef\x00", 5);
    QTest::newRow("tcp ipv4 hex") << "tcp" << false << "--hex" << "00 01 ff" << QByteArray("\x00\x01\xff", 3);
    // The method is written in capitals here, and the record must name it in capitals in the other
    // rows too, since the test compares with method.toUpper().
    QTest::newRow("tcp ipv6 ascii") << "TCP" << true << "--ascii" << R"(GET /\r\n)" << QByteArray("GET /\r\n");
}

void TestCommandLine::sendToEchoPeer()
{
    QFETCH(QString, method);
    QFETCH(bool, ipv6);
    QFETCH(QString, payloadOption);
    QFETCH(QString, payload);
    QFETCH(QByteArray, bytes);

    Sandbox box;
    const QHostAddress address = ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost;
    // An IPv6 address needs brackets on the command line, because its own colons could not be told
    // from the one before the port. The record holds the address without them, as
    // address.toString() gives it.
    const QString host = ipv6 ? QStringLiteral("[::1]") : QStringLiteral("127.0.0.1");
    const bool udp = method.toLower() == u"udp";
    UdpEcho udpPeer(address);
    TcpEcho tcpPeer(address);
    const quint16 port = udp ? udpPeer.port() : tcpPeer.port();
    QVERIFY(port);

    const Result result = box.run({QStringLiteral("send"), QStringLiteral("--to"), host + u':' + QString::number(port),
                                   QStringLiteral("--method"), method, payloadOption, payload, QStringLiteral("--json")});
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    if (udp) {
        QCOMPARE(udpPeer.received, QList<QByteArray>{bytes});
    } else {
        QCOMPARE(tcpPeer.received, bytes);
    }

    // What it printed is what it saved: the sent record, then the echoed reply.
    const QList<QJsonObject> printed = Sandbox::parseLines(result.out);
    // One record for the send and one for the echo. The positions matter below: index 0 is the
    // send and index 1 its reply, the order in which they happened.
    QCOMPARE(printed.size(), 2);
    const QJsonObject sent = printed.at(0);
    const QJsonObject reply = printed.at(1);
    const QString hex = QString::fromLatin1(bytes.toHex(' '));
    QCOMPARE(sent.value(QStringLiteral("fromip")).toString(), QStringLiteral("You"));
    QCOMPARE(sent.value(QStringLiteral("toip")).toString(), address.toString());
    QCOMPARE(sent.value(QStringLiteral("port")).toInt(), port);
    QCOMPARE(sent.value(QStringLiteral("tcporudp")).toString(), method.toUpper());
    QCOMPARE(sent.value(QStringLiteral("hexstring")).toString(), hex);
    QCOMPARE(sent.value(QStringLiteral("errorstring")).toString(), QString());
    QCOMPARE(reply.value(QStringLiteral("toip")).toString(), QStringLiteral("You"));
    QCOMPARE(reply.value(QStringLiteral("fromport")).toInt(), port);
    QCOMPARE(reply.value(QStringLiteral("hexstring")).toString(), hex);
    // The echo answers the send: it names the sent record, with the round trip.
    QCOMPARE(reply.value(QStringLiteral("replyTo")).toString(), sent.value(QStringLiteral("id")).toString());
    QVERIFY(reply.value(QStringLiteral("rttMs")).isDouble());
    const double rttMs = reply.value(QStringLiteral("rttMs")).toDouble();
    // Above 0 shows that a time was measured, and below 5000 ms that it lies within the reply
    // wait. The value itself is left open, since it depends on the machine.
    QVERIFY2(rttMs > 0 && rttMs < 5000, qPrintable(QString::number(rttMs)));
    QVERIFY(sent.value(QStringLiteral("replyTo")).isNull());
    QVERIFY(sent.value(QStringLiteral("rttMs")).isNull());
    // The log, newest first, gives the same objects the send printed.
    QCOMPARE(box.json({QStringLiteral("log"), QStringLiteral("--json")}), (QList<QJsonObject>{reply, sent}));
    // The plain log shows the round trip under the reply's time line, as the traffic row does.
    const QString plain = QString::fromUtf8(box.run({QStringLiteral("log")}).out);
    QVERIFY2(plain.contains(u'\n' + QStringLiteral("Reply after %1 ms").arg(rttMs, 0, 'f', 1) + u'\n'),
             qPrintable(plain));
    // The send has no round trip of its own, so the line must appear once for the two records
    // printed.
    QCOMPARE(plain.count(QStringLiteral("Reply after")), 1);
}

void TestCommandLine::sendFailures_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("error");

    // The port is known only at run time, so the destination is put together here. The error of a
    // row is compared with the whole printed line and not just with a part of it.
    const QString closed = QStringLiteral("127.0.0.1:%1").arg(closedTcpPort());
    QTest::newRow("tcp to a closed port") << closed << "tcp" << "Failed to connect";
}

void TestCommandLine::sendFailures()
{
    QFETCH(QString, destination);
    QFETCH(QString, method);
    QFETCH(QString, error);

    Sandbox box;
    const Result result = box.run({QStringLiteral("send"), QStringLiteral("--to"), destination, QStringLiteral("--method"),
                                   method, QStringLiteral("--ascii"), QStringLiteral("ping"), QStringLiteral("--mode"),
                                   QStringLiteral("hex")});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    // Plain output: direction line, time line, the record's id, the error, the payload in the
    // mode asked for.
    const QStringList lines = QString::fromUtf8(result.out).split(u'\n');
    QVERIFY2(lines.size() >= 5, result.out.constData());
    QVERIFY2(lines.at(0).startsWith(u"To "), qPrintable(lines.at(0)));
    // Date and time with three digits of milliseconds, for example 2024-01-02 03:04:05.678. The
    // pattern checks the form alone, since the time of the send is not known exactly.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$")).match(lines.at(1)).hasMatch());
    QCOMPARE(lines.at(3), error);
    QCOMPARE(lines.at(4), QStringLiteral("70 69 6e 67"));

    const QList<QJsonObject> records = box.json({QStringLiteral("log"), QStringLiteral("--json")});
    QCOMPARE(records.size(), 1);
    // The id printed has to be the one stored, because a user copies it from here into `send
    // --again`.
    QCOMPARE(lines.at(2), QStringLiteral("id ") + records.first().value(QStringLiteral("id")).toString());
    QCOMPARE(records.first().value(QStringLiteral("errorstring")).toString(), error);
    QCOMPARE(records.first().value(QStringLiteral("fromip")).toString(), QStringLiteral("You"));
    // A send with an error has a direction of its own beside sent and received. `log --direction
    // failed` picks records by it.
    QCOMPARE(records.first().value(QStringLiteral("direction")).toString(), QStringLiteral("failed"));
}

void TestCommandLine::sendSslToUnverifiedPeerFails()
{
    TestCa ca;
    QString error;
    QVERIFY2(ca.create(&error), qPrintable(error));
    // The certificate carries both names under which the peer can be reached, so a mismatch of
    // names is ruled out as the cause. What remains is that nobody the program trusts has signed
    // it.
    const TestCa::Issued issued = ca.selfSigned(QStringLiteral("localhost"), {QStringLiteral("localhost")},
                                                {QStringLiteral("127.0.0.1")}, &error);
    QVERIFY2(!issued.isNull(), qPrintable(error));
    QSslServer peer;
    peer.setSslConfiguration(issued.serverConfiguration());
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    // QSslServer reports a connection here after its handshake. With a client that refuses the
    // certificate `received` stays empty; were the payload sent after all, this is where it would
    // be seen.
    connect(&peer, &QSslServer::pendingConnectionAvailable, this, [&] {
        while (QTcpSocket *socket = peer.nextPendingConnection())
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket] { received += socket->readAll(); });
    });

    Sandbox box;
    const Result result = box.run({QStringLiteral("send"), QStringLiteral("--to"),
                                   QStringLiteral("localhost:%1").arg(peer.serverPort()), QStringLiteral("--method"),
                                   QStringLiteral("ssl"), QStringLiteral("--ascii"), QStringLiteral("secret")});
    QVERIFY(result.finished);
    // The handshake fails, so the payload never leaves: a failure record, and a failure for
    // the script.
    QCOMPARE(result.exitCode, 1);
    QVERIFY(received.isEmpty());
    const QList<QJsonObject> records = box.json({QStringLiteral("log"), QStringLiteral("--json")});
    QCOMPARE(records.size(), 1);
    QVERIFY(records.first().value(QStringLiteral("errorstring")).toString().startsWith(u"TLS handshake failed"));
    QVERIFY2(result.out.contains("TLS handshake failed"), result.out.constData());
}

// A peer that accepts and never answers the client hello: the engine's watch ends the
// handshake and the send is a failure with its record, printed and in the log.
void TestCommandLine::sendSslToSilentPeerFails()
{
    // A plain TCP server, so the connection itself succeeds and the TLS handshake is what gets no
    // answer. The program has to give up by itself before the 30 s of run() are over.
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    // Accepted sockets are kept unread and open, since closing one would end the handshake in
    // another way. They belong to the server as its children; the list merely counts them.
    QList<QTcpSocket *> held;
    connect(&peer, &QTcpServer::pendingConnectionAvailable, this, [&] {
        while (QTcpSocket *socket = peer.nextPendingConnection())
            held << socket;
    });

    Sandbox box;
    const Result result = box.run({QStringLiteral("send"), QStringLiteral("--to"),
                                   QStringLiteral("127.0.0.1:%1").arg(peer.serverPort()), QStringLiteral("--method"),
                                   QStringLiteral("ssl"), QStringLiteral("--ascii"), QStringLiteral("secret")});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    // Exactly one connection: the program did not try a second time after the handshake ran out.
    QCOMPARE(held.size(), 1);
    QVERIFY2(result.out.contains("TLS handshake failed: no answer to the handshake"), result.out.constData());
    // The failure is told through the record. A second message on stderr that the payload "did not
    // go out" would report the same send twice.
    QVERIFY2(!result.err.contains("did not go out"), result.err.constData());
    const QList<QJsonObject> records = box.json({QStringLiteral("log"), QStringLiteral("--json")});
    QCOMPARE(records.size(), 1);
    QVERIFY2(records.first()
                 .value(QStringLiteral("errorstring"))
                 .toString()
                 .startsWith(u"TLS handshake failed: no answer to the handshake within "),
             qPrintable(records.first().value(QStringLiteral("errorstring")).toString()));
    QCOMPARE(records.first().value(QStringLiteral("fromip")).toString(), QStringLiteral("You"));
}

// A device with a self-signed certificate, as openssl serves it: refused by default with the
// certificate in the record, then reached by pinning the fingerprint the failure printed and
// again with no verification, which every record says; `log` and `log --json` show what each
// exchange was. A send made again keeps its pin.
void TestCommandLine::sendSslWithTrustOptions()
{
    TestCa ca;
    QString error;
    QVERIFY2(ca.create(&error), qPrintable(error));
    const TestCa::Issued issued = ca.selfSigned(QStringLiteral("printer"), {}, {QStringLiteral("127.0.0.1")}, &error);
    QVERIFY2(!issued.isNull(), qPrintable(error));
    OpensslPeer peer;
    // Limited to TLS 1.3 so that the protocol in the records is known in advance. A return of 0
    // means the peer did not start, with the reason in `error`.
    const quint16 port = peer.start({issued.certFile, issued.keyFile, QStringLiteral("-tls1_3"), {}}, &error);
    QVERIFY2(port != 0, qPrintable(error));
    // The payload ends with an escaped newline because this peer answers line by line, with the
    // letters reversed: "hello" comes back as "olleh". The list is the common part of three
    // commands, to which the trust options are added.
    const QStringList send{QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(port),
                           QStringLiteral("--method"), QStringLiteral("ssl"), QStringLiteral("--ascii"),
                           QStringLiteral("hello\\n"), QStringLiteral("--mode"), QStringLiteral("ascii")};

    Sandbox box;
    Result refused = box.run(send);
    QCOMPARE(refused.exitCode, 1);
    const QString out = QString::fromUtf8(refused.out);
    // A SHA-256 fingerprint has 32 bytes: 64 hex digits and 31 colons between the pairs make the
    // 95 characters. The multi-line option lets the pattern match one line inside the whole
    // output.
    static const QRegularExpression shown(QStringLiteral("^SHA-256 ([0-9A-F:]{95})$"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch fingerprint = shown.match(out);
    QVERIFY2(fingerprint.hasMatch(), refused.out.constData());
    QVERIFY2(out.contains(u"Certificate: CN=printer; issued by CN=printer; valid from "), refused.out.constData());
    QVERIFY2(out.contains(u"Verification: failed: "), refused.out.constData());

    // The fingerprint goes in as the failure printed it, but in small letters. The record is
    // checked further down to hold it in capitals, so the case typed makes no difference.
    Result pinned = box.run(send + QStringList{QStringLiteral("--pin"), fingerprint.captured(1).toLower()});
    QCOMPARE(pinned.exitCode, 0);
    QVERIFY2(pinned.out.contains("TLS 1.3, TLS_"), pinned.out.constData());
    QVERIFY2(pinned.out.contains("Verification: the pinned certificate"), pinned.out.constData());
    QVERIFY2(pinned.out.contains("olleh"), pinned.out.constData());

    Result insecure = box.run(send + QStringList{QStringLiteral("--insecure")});
    QCOMPARE(insecure.exitCode, 0);
    QVERIFY2(insecure.out.contains("Trust: none, the peer's certificate is not verified"), insecure.out.constData());
    QVERIFY2(insecure.out.contains("Verification: not verified"), insecure.out.constData());

    const Result log = box.run({QStringLiteral("log")});
    // The refused send, the pinned send and its reply, and the unverified send and its reply: five
    // records, and a reply shows the certificate of its connection just as a send does.
    QCOMPARE(log.out.count("\nSHA-256 " + fingerprint.captured(1).toLatin1() + "\n"), 5);
    const QList<QJsonObject> records = box.json({QStringLiteral("log"), QStringLiteral("--json")});
    QCOMPARE(records.size(), 5); // the refusal, then a send and its reply twice
    // The log is newest first: 0 is the unverified reply, 1 its send, 2 the pinned reply, 3 its
    // send and 4 the refusal. The indexes below depend on this order.
    const QJsonObject newestSent = records.at(1);
    QCOMPARE(newestSent.value(u"tls").toObject().value(u"insecure").toBool(), true);
    const QJsonObject details = newestSent.value(u"tlsDetails").toObject();
    QCOMPARE(details.value(u"protocol").toString(), QStringLiteral("TLS 1.3"));
    QCOMPARE(details.value(u"fingerprint").toString(), fingerprint.captured(1));
    QCOMPARE(details.value(u"subject").toString(), QStringLiteral("CN=printer"));
    // The exchange worked, yet the record must not claim a verified peer. With the pin, further
    // down, the same certificate does count as verified.
    QCOMPARE(details.value(u"verified").toBool(), false);
    const QJsonObject pinnedSent = records.at(3);
    QCOMPARE(pinnedSent.value(u"tls").toObject().value(u"pin").toString(), fingerprint.captured(1));
    QCOMPARE(pinnedSent.value(u"tlsDetails").toObject().value(u"verified").toBool(), true);
    QCOMPARE(records.at(4).value(u"tlsDetails").toObject().value(u"verified").toBool(), false);
    // `tls` holds the trust options chosen for a send and is null when there were none.
    // `tlsDetails` is present all the same, since the certificate was seen before it was refused.
    QVERIFY(records.at(4).value(u"tls").isNull());

    // No --pin is given here. The certificate is self-signed, so the send can succeed only if the
    // pin is taken from the record.
    const Result again = box.run({QStringLiteral("send"), QStringLiteral("--again"),
                                  pinnedSent.value(u"id").toString()});
    QCOMPARE(again.exitCode, 0);
    QVERIFY2(again.out.contains("Verification: the pinned certificate"), again.out.constData());
}

void TestCommandLine::sendStoredPacketsByName()
{
    Sandbox box;
    UdpEcho udpPeer(QHostAddress::LocalHost);
    TcpEcho tcpPeer(QHostAddress::LocalHost);
    // Three packets, of which the test sends two by name. "other" goes to the same UDP peer as
    // "ping", so sending too much would show up there as an extra "no".
    const QString file = writePacketFile(
        box, QStringLiteral("packets.json"),
        {packetRecord(QStringLiteral("ping"), QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), udpPeer.port(), "ping!"),
         packetRecord(QStringLiteral("knock"), QStringLiteral("TCP"), QStringLiteral("127.0.0.1"), tcpPeer.port(), "knock"),
         packetRecord(QStringLiteral("other"), QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), udpPeer.port(), "no")});
    QCOMPARE(box.run({QStringLiteral("import"), file}).exitCode, 0);

    // A wrong name sends nothing at all and says which name it was.
    Result result = box.run({QStringLiteral("send"), QStringLiteral("ping"), QStringLiteral("nosuch")});
    // Status 1 and not 2: the command line is well formed, it is the store that holds no such
    // packet.
    QCOMPARE(result.exitCode, 1);
    QVERIFY(result.err.contains("\"nosuch\""));
    QVERIFY(!result.err.contains("\"ping\""));
    // "ping" exists and stands first, but it was not sent: the names are looked up before the
    // first packet goes out, so a typing error cannot leave half of the list sent.
    QVERIFY(udpPeer.received.isEmpty());

    result = box.run({QStringLiteral("send"), QStringLiteral("ping"), QStringLiteral("knock"), QStringLiteral("--json"),
                      QStringLiteral("--wait"), QStringLiteral("0.5")});
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QCOMPARE(udpPeer.received, QList<QByteArray>{"ping!"});
    QCOMPARE(tcpPeer.received, QByteArray("knock"));
    const QList<QJsonObject> printed = Sandbox::parseLines(result.out);
    QCOMPARE(printed.size(), 4); // two sent records and two echoes
    // Counted by direction and not by position, because the two exchanges run over different peers
    // and their replies may come in either order.
    QCOMPARE(withValue(printed, QStringLiteral("fromip"), QStringLiteral("You")).size(), 2);
    QCOMPARE(withValue(printed, QStringLiteral("toip"), QStringLiteral("You")).size(), 2);
}

void TestCommandLine::sendAgainAndSaveRecord_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("udp") << "udp";
    QTest::newRow("tcp") << "tcp";
}

// send --again puts the record's destination, method and payload on the wire once more and
// prints the new records; packets --save-record keeps a sent record with its destination
// and a received one (the peer's echo) with its sender as the destination.
void TestCommandLine::sendAgainAndSaveRecord()
{
    QFETCH(QString, method);
    Sandbox box;
    UdpEcho udpPeer(QHostAddress::LocalHost);
    TcpEcho tcpPeer(QHostAddress::LocalHost);
    const bool udp = method == u"udp";
    const quint16 port = udp ? udpPeer.port() : tcpPeer.port();
    // The length 4 keeps the zero byte at the end. Having a control character and a zero in it,
    // the payload shows whether resending and saving preserve the bytes or merely the readable
    // text.
    const QByteArray bytes("\x01hi\x00", 4);
    Result result = box.run({QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(port),
                             QStringLiteral("--method"), method, QStringLiteral("--hex"), QStringLiteral("01 68 69 00"),
                             QStringLiteral("--json")});
    QVERIFY2(result.exitCode == 0, result.err.constData());
    const QList<QJsonObject> first = Sandbox::parseLines(result.out);
    QCOMPARE(first.size(), 2);
    const QString sentId = first.at(0).value(QStringLiteral("id")).toString();
    const QString echoId = first.at(1).value(QStringLiteral("id")).toString();

    // The id's first 8 characters, in capitals, name it as well as the whole id does.
    result = box.run({QStringLiteral("send"), QStringLiteral("--again"), sentId.left(8).toUpper(), QStringLiteral("--json")});
    QVERIFY2(result.exitCode == 0, result.err.constData());
    // The peer is asked and not just the log: the same bytes must have arrived a second time.
    if (udp)
        QCOMPARE(udpPeer.received, (QList<QByteArray>{bytes, bytes}));
    else
        QCOMPARE(tcpPeer.received, bytes + bytes);
    const QList<QJsonObject> again = Sandbox::parseLines(result.out);
    QCOMPARE(again.size(), 2); // the new sent record and its echo
    const QJsonObject resent = again.at(0);
    QVERIFY(resent.value(QStringLiteral("id")).toString() != sentId);
    // These fields have to be the same in the copy. Id and time are left out because they belong
    // to the new record.
    for (const char *key : {"fromip", "toip", "port", "tcporudp", "hexstring", "asciistring", "errorstring"})
        QCOMPARE(resent.value(QLatin1String(key)), first.at(0).value(QLatin1String(key)));
    // Two sends and two echoes. The first pair is still there, so sending again adds records and
    // does not change the old ones.
    QCOMPARE(box.json({QStringLiteral("log"), QStringLiteral("--json")}).size(), 4);

    // The plain log names every record by its id.
    const QString plain = QString::fromUtf8(box.run({QStringLiteral("log")}).out);
    QVERIFY2(plain.contains(QStringLiteral("\nid %1\n").arg(sentId)), qPrintable(plain));

    struct Saved {
        QString id;
        QString name;
        quint16 port;
    };
    // The echo came from the peer's port: that is where its packet goes.
    for (const Saved &saved : {Saved{sentId, QStringLiteral("To peer"), port}, Saved{echoId, QStringLiteral("Echo"), port}}) {
        result = box.run({QStringLiteral("packets"), QStringLiteral("--save-record"), saved.id, QStringLiteral("--name"),
                          saved.name, QStringLiteral("--json")});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        const QList<QJsonObject> printed = Sandbox::parseLines(result.out);
        QCOMPARE(printed.size(), 1);
        QCOMPARE(printed.first().value(QStringLiteral("name")).toString(), saved.name);
        // In the log the echo has "You" as its destination. As a packet that would lead nowhere,
        // so the sender's address has to take its place.
        QCOMPARE(printed.first().value(QStringLiteral("toip")).toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(printed.first().value(QStringLiteral("port")).toInt(), saved.port);
        QCOMPARE(printed.first().value(QStringLiteral("tcporudp")).toString(), method.toUpper());
        QCOMPARE(printed.first().value(QStringLiteral("hexstring")).toString(), QStringLiteral("01 68 69 00"));
        // 0 marks a stored packet and 1 a traffic record; both live in the same store and are told
        // apart by this field.
        QCOMPARE(printed.first().value(QStringLiteral("traffic")).toInt(), 0);
    }
    // Saving under a name again replaces that packet, and says so.
    result = box.run({QStringLiteral("packets"), QStringLiteral("--save-record"), echoId, QStringLiteral("--name"),
                      QStringLiteral("Echo")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(QString::fromUtf8(result.out),
             QStringLiteral("Echo\t%1\t127.0.0.1:%2\t\\01hi\\00\n").arg(method.toUpper()).arg(port));
    // The note goes to stderr, so stdout holds nothing but the packet and can be read by a script.
    QVERIFY2(result.err.contains("Replaced 1 stored packet named \"Echo\""), result.err.constData());
    const QList<QJsonObject> packets = box.json({QStringLiteral("packets"), QStringLiteral("--json")});
    // Three saves gave two packets, "To peer" and "Echo", because the second "Echo" took the place
    // of the first.
    QCOMPARE(packets.size(), 2);

    // A saved packet sends like any other.
    result = box.run({QStringLiteral("send"), QStringLiteral("Echo")});
    QVERIFY2(result.exitCode == 0, result.err.constData());
    // The peer has the payload three times by now: from the first send, from --again and from the
    // saved packet.
    if (udp)
        QCOMPARE(udpPeer.received.size(), 3);
    else
        QCOMPARE(tcpPeer.received, bytes + bytes + bytes);
}

void TestCommandLine::recordIdErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Must be found in stderr as a part of it. The ids are written out again in the test that
    // fills the store, so both places have to be changed together.
    QTest::addColumn<QString>("message");

    // The fixture: two records whose ids share their first 8 characters, a received record
    // and a stored packet, with these ids.
    const QString received = QStringLiteral("12345678-2222-4222-8222-222222222222");
    const QString packet = QStringLiteral("feedface-3333-4333-8333-333333333333");
    QTest::newRow("send: no such id") << QStringList{"send", "--again", "00000000-0000-4000-8000-000000000000"}
                                      << "No record has the id '00000000-0000-4000-8000-000000000000'.";
    QTest::newRow("send: no such start") << QStringList{"send", "--again", "0badc0de"}
                                         << "No record has an id that starts with '0badc0de'.";
    QTest::newRow("send: ambiguous start") << QStringList{"send", "--again", "abcdef01"}
                                           << "'abcdef01' is the start of more than one id; give more of it:\n"
                                              "  abcdef01-1111-4111-8111-111111111111  To 127.0.0.1:9, ";
    QTest::newRow("send: received record") << QStringList{"send", "--again", received}
                                           << "was received (From 10.0.0.2:40000), not sent. To send its payload "
                                              "back there, keep it as a packet: wirelark packets --save-record";
    QTest::newRow("send: stored packet") << QStringList{"send", "--again", packet.left(8)}
                                         << "'feedface' is the id of the stored packet \"Probe\", not of a traffic "
                                            "record. Send it by its name: wirelark send \"Probe\".";
    // The first id is long enough to name one record and could be sent. It must not be, because
    // the second names none: ids are resolved before the first send, and the log still has 3
    // records afterwards.
    QTest::newRow("send: one bad id of two sends nothing") << QStringList{"send", "--again", "abcdef01-1111", "--again", "0badc0de"}
                                                           << "starts with '0badc0de'";
    // Typed in capitals, the start still matches the ids, and the message quotes it as it was
    // typed.
    QTest::newRow("save: ambiguous start") << QStringList{"packets", "--save-record", "ABCDEF01", "--name", "x"}
                                           << "'ABCDEF01' is the start of more than one id";
    QTest::newRow("save: stored packet") << QStringList{"packets", "--save-record", packet, "--name", "x"}
                                         << "It is in the packet list already.";
    // The braces are part of the usual written form of a UUID. The expected message says that no
    // record has the id, so the form itself was accepted.
    QTest::newRow("save: no such id") << QStringList{"packets", "--save-record", "{00000000-0000-4000-8000-000000000000}",
                                                     "--name", "x"}
                                      << "No record has the id";
}

// Ids that name no record, more than one, a received record (for send) or a stored packet:
// exit status 1, a message that says which, and nothing sent or stored.
void TestCommandLine::recordIdErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    Sandbox box;
    QVERIFY(QDir().mkpath(QFileInfo(box.storeFile()).path()));
    {
        // The inner block closes the store before the program is started, so the program finds a
        // finished file and no second user of it.
        auto store = openStore(box.storeFile());
        QVERIFY(store);
        ViewContext &context = store->container().viewContext();
        // Adds one record. "You" as `fromip` makes it a sent one and as `toip` a received one; a
        // `traffic` of 0 makes it a stored packet instead of a log entry.
        auto add = [&](const QString &id, const QString &name, const QString &toip, const QString &fromip, qint16 traffic) {
            const PacketEntityRef r = context.createEntity();
            r->setId(QUuid::fromString(id));
            r->setName(name);
            r->setAsciistring(QStringLiteral("x"));
            r->setHexstring(QStringLiteral("78"));
            r->setToip(toip);
            r->setFromip(fromip);
            r->setPort(9);
            r->setFromport(40000);
            r->setTcporudp(QStringLiteral("UDP"));
            r->setTimestamp(QDateTime::currentDateTime());
            r->setTraffic(traffic);
        };
        // This id and the next agree in their first 8 characters and differ right after them, so
        // "abcdef01" is ambiguous while "abcdef01-1111" is not.
        add(QStringLiteral("abcdef01-1111-4111-8111-111111111111"), QStringLiteral("a"), QStringLiteral("127.0.0.1"), QStringLiteral("You"), 1);
        add(QStringLiteral("abcdef01-9999-4999-8999-999999999999"), QStringLiteral("b"), QStringLiteral("127.0.0.1"), QStringLiteral("You"), 1);
        add(QStringLiteral("12345678-2222-4222-8222-222222222222"), QStringLiteral("c"), QStringLiteral("You"), QStringLiteral("10.0.0.2"), 1);
        add(QStringLiteral("feedface-3333-4333-8333-333333333333"), QStringLiteral("Probe"), QStringLiteral("127.0.0.1"), QString(), 0);
        // Writes the four records to the file. Until then they exist only in this context, and the
        // program would find an empty store.
        context.save();
    }
    const Result result = box.run(arguments);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    QVERIFY(result.out.isEmpty());
    QVERIFY2(QString::fromUtf8(result.err).contains(message), result.err.constData());
    // The three traffic records and the one packet put in above: the failed command neither logged
    // a send nor saved a packet.
    QCOMPARE(box.json({QStringLiteral("log"), QStringLiteral("--json")}).size(), 3);
    QCOMPARE(box.json({QStringLiteral("packets"), QStringLiteral("--json")}).size(), 1);
}

void TestCommandLine::logPrintsPlainAndJson()
{
    Sandbox box;
    // An empty store gives empty output, with no heading or remark that a script would have to
    // skip.
    QCOMPARE(box.run({QStringLiteral("log")}).out, QByteArray());
    const quint16 closed = closedTcpPort();
    for (const QString &text : {QStringLiteral("first\\n"), QStringLiteral("second")}) {
        QCOMPARE(sendUdpText(box, closed, text), 0);
    }

    const QList<QJsonObject> records = box.json({QStringLiteral("log"), QStringLiteral("--json")});
    QCOMPARE(records.size(), 2);
    const QJsonObject newest = records.first();
    QCOMPARE(newest.value(QStringLiteral("asciistring")).toString(), QStringLiteral("second"));
    // Last in the list is the older record. The escape \n of the command line became the single
    // byte 0a at the end of 66 69 72 73 74.
    QCOMPARE(records.last().value(QStringLiteral("hexstring")).toString(), QStringLiteral("66 69 72 73 74 0a"));
    const QStringList keys{"asciistring", "delivery", "direction", "errorstring", "fromip", "fromport", "hexstring", "id", "name",
                           "port", "replyTo", "requestpath", "rttMs", "tcporudp", "timestamp", "tls", "tlsDetails",
                           "toip", "traffic"};
    // QJsonObject::keys() returns the names sorted, so the list above has to be alphabetical. A
    // field without a value must be there too, as a null; a new field in the output has to be
    // added to the list.
    QCOMPARE(newest.keys(), keys);
    QVERIFY(newest.value(QStringLiteral("port")).isDouble());
    QVERIFY(newest.value(QStringLiteral("fromport")).isDouble());
    QCOMPARE(newest.value(QStringLiteral("traffic")).toInt(), 1);
    QCOMPARE(newest.value(QStringLiteral("port")).toInt(), closed);
    QVERIFY(!QUuid::fromString(newest.value(QStringLiteral("id")).toString()).isNull());
    const QString stamp = newest.value(QStringLiteral("timestamp")).toString();
    // The JSON time is UTC with milliseconds and ends in Z. The plain output shows the same moment
    // in local time, which is why it is converted further down before the comparison.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$")).match(stamp).hasMatch(),
             qPrintable(stamp));
    QVERIFY(QDateTime::fromString(stamp, Qt::ISODateWithMs) >= QDateTime::fromString(
                records.last().value(QStringLiteral("timestamp")).toString(), Qt::ISODateWithMs));

    // Compared as a whole object, so --limit must cut the list after the newest record and leave
    // that record unchanged.
    QCOMPARE(box.json({QStringLiteral("log"), QStringLiteral("--json"), QStringLiteral("--limit"), QStringLiteral("1")}),
             QList<QJsonObject>{newest});

    // Plain text: one block per record, its id, the payload in the mode asked for.
    const QString expectedTime = QDateTime::fromString(stamp, Qt::ISODateWithMs).toLocalTime().toString(
                                     QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QString to = QStringLiteral("To 127.0.0.1:%1\n").arg(closed);
    const QString id = QStringLiteral("id %1\n").arg(newest.value(QStringLiteral("id")).toString());
    struct Mode {
        const char *mode;
        const char *payload;
    };
    // "second" is six bytes, 73 65 63 6f 6e 64. ASCII and raw agree for it because it has nothing
    // to escape; the record with a newline is used after the loop to tell them apart.
    for (const Mode &mode : {Mode{"ascii", "second"}, Mode{"hex", "73 65 63 6f 6e 64"}, Mode{"raw", "second"}}) {
        const Result plain = box.run({QStringLiteral("log"), QStringLiteral("--limit"), QStringLiteral("1"),
                                      QStringLiteral("--mode"), QString::fromLatin1(mode.mode)});
        // The exact layout of a block: direction, time, id, payload, and an empty line that ends
        // it. Other tests split or count plain records by that empty line.
        QCOMPARE(QString::fromUtf8(plain.out),
                 to + expectedTime + u'\n' + id + QString::fromLatin1(mode.payload) + QStringLiteral("\n\n"));
    }
    // Raw shows the UTF-8 reading of the bytes where ASCII shows escapes.
    QCOMPARE(QString::fromUtf8(box.run({QStringLiteral("log"), QStringLiteral("--mode"), QStringLiteral("raw")}).out)
                 .count(u"first\n"),
             1);
}

void TestCommandLine::logFollowShowsRecordsOfOtherProcesses()
{
    Sandbox box;
    const quint16 closed = closedTcpPort();
    auto send = [&](const QString &text) { return sendUdpText(box, closed, text); };
    // Saved before the follower starts, to see that --follow prints what is there already and then
    // goes on with what comes.
    QCOMPARE(send(QStringLiteral("before")), 0);

    auto follow = box.start({QStringLiteral("log"), QStringLiteral("--follow"), QStringLiteral("--json")});
    QByteArray out;
    // Adds what has come in since the last call and reads the whole text again. `out` keeps the
    // lines already read, so the number of records stays comparable over the test.
    auto lines = [&] {
        out += follow->readAllStandardOutput();
        return Sandbox::parseLines(out);
    };
    // Seeing the old record first proves that the follower is up and has read the store. The sends
    // after this point can reach it only by following.
    QVERIFY(spinUntil([&] { return lines().size() == 1; }, 10000));
    QCOMPARE(send(QStringLiteral("after 1")), 0);
    QCOMPARE(send(QStringLiteral("after 2")), 0);
    QVERIFY(spinUntil([&] { return lines().size() == 3; }, 10000));
    const QList<QJsonObject> records = lines();
    // While following, records come oldest first, the reverse of a plain `log`, because new ones
    // can only be added at the end.
    QCOMPARE(records.at(0).value(QStringLiteral("asciistring")).toString(), QStringLiteral("before"));
    QCOMPARE(records.at(1).value(QStringLiteral("asciistring")).toString(), QStringLiteral("after 1"));
    QCOMPARE(records.at(2).value(QStringLiteral("asciistring")).toString(), QStringLiteral("after 2"));

    // After a clear by another process, new records still show up.
    QCOMPARE(box.run({QStringLiteral("clear")}).exitCode, 0);
    QCOMPARE(send(QStringLiteral("after clear")), 0);
    // Four and not one: the lines printed before the clear are still in `out` although their
    // records are gone. The follower has to find its place again in a store that has become empty.
    QVERIFY(spinUntil([&] { return lines().size() == 4; }, 10000));
    QCOMPARE(lines().last().value(QStringLiteral("asciistring")).toString(), QStringLiteral("after clear"));

    ::kill(pid_t(follow->processId()), SIGINT);
    const Result stopped = Sandbox::finish(*follow, 10000);
    QCOMPARE(stopped.exitStatus, QProcess::NormalExit);
    QCOMPARE(stopped.exitCode, 0);
    // The rest of the output is added to what was read before. Still four records, so nothing was
    // printed twice on the way out.
    QCOMPARE(Sandbox::parseLines(out + stopped.out).size(), 4);
}

void TestCommandLine::logFilters_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("expected"); // the payloads printed, newest first

    // The search ignores case, "get /" finding "GET /", and the newer record is listed first.
    QTest::newRow("--grep text") << QStringList{"--grep", "get /"} << QStringList{"GET / two", "GET / one"};
    // The digits are found in the record's hex, which is stored as "de ad": neither the case nor
    // the space between the bytes matters.
    QTest::newRow("--grep HEX") << QStringList{"--grep", "DEAD"} << QStringList{"\\de\\ad"};
    QTest::newRow("--grep address") << QStringList{"--grep", "10.1.1.1"} << QStringList{"\\de\\ad", "GET / one"};
    // The same option given twice widens the search: a record passes if it has either direction.
    QTest::newRow("--direction twice") << QStringList{"--direction", "received", "--direction", "failed"}
                                       << QStringList{"\\de\\ad", "refused"};
    QTest::newRow("--method, any case") << QStringList{"--method", "SSL"} << QStringList{"refused"};
    // Different options narrow it: a record has to satisfy all three of them.
    QTest::newRow("all three") << QStringList{"--grep", "get", "--direction", "sent", "--method", "tcp"}
                               << QStringList{"GET / two", "GET / one"};
    QTest::newRow("--limit after the filter") << QStringList{"--grep", "GET", "--limit", "1"} << QStringList{"GET / two"};
    QTest::newRow("nothing found") << QStringList{"--grep", "xyzzy"} << QStringList{};
}

void TestCommandLine::logFilters()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, expected);
    Sandbox box;
    {
        auto store = openStore(box.storeFile());
        QVERIFY(store);
        ViewContext &context = store->container().viewContext();
        // One record to store, as plain C strings. A null `error` leaves the field unset, and that
        // is the difference between a sent and a failed record when fromip is "You".
        struct Row {
            const char *ascii, *hex, *toip, *fromip, *method, *error;
        };
        const Row rows[] = {
            {"GET / one", "47", "10.1.1.1", "You", "TCP", nullptr},
            {"refused", "72", "10.2.2.2", "You", "SSL", "Connection refused"},
            {"\\de\\ad", "de ad", "You", "10.1.1.1", "UDP", nullptr},
            {"GET / two", "47", "10.3.3.3", "You", "TCP", nullptr},
        };
        // Each record lies one second after the one before it. With distinct times the order of
        // the output is settled, and the rows above, written oldest first, come back in reverse.
        qint64 t = 1700000000000;
        for (const Row &row : rows) {
            const PacketEntityRef record = context.createEntity();
            record->setName(QStringLiteral("r"));
            record->setTraffic(1);
            record->setTimestamp(QDateTime::fromMSecsSinceEpoch(t += 1000));
            record->setAsciistring(QString::fromLatin1(row.ascii));
            record->setHexstring(QString::fromLatin1(row.hex));
            record->setToip(QString::fromLatin1(row.toip));
            record->setFromip(QString::fromLatin1(row.fromip));
            record->setTcporudp(QString::fromLatin1(row.method));
            if (row.error)
                record->setErrorstring(QString::fromLatin1(row.error));
        }
        context.save();
    }
    QStringList printed;
    for (const QJsonObject &record : box.json(QStringList{"log", "--json"} + options))
        printed << record.value(QStringLiteral("asciistring")).toString();
    QCOMPARE(printed, expected);
    // The plain form prints the same records.
    const Result plain = box.run(QStringList{"log", "--mode", "ascii"} + options);
    QCOMPARE(plain.exitCode, 0);
    QCOMPARE(QString::fromUtf8(plain.out).count(QStringLiteral("\n")) >= 0, true);
    for (const QString &payload : expected)
        QVERIFY2(QString::fromUtf8(plain.out).contains(payload), qPrintable(payload));
    // Counts the direction line that starts each plain record. The loop above shows that the
    // expected payloads are there; this shows that no further records are.
    QCOMPARE(QString::fromUtf8(plain.out).count(QRegularExpression(QStringLiteral("^(To|From) "),
                                                                   QRegularExpression::MultilineOption)),
             expected.size());
}

// Texts longer than SQLite takes as a LIKE pattern (50,000 bytes, or 30,000 '%' once each is
// escaped) are searched as any other: the records that hold them, exactly, exit status 0.
void TestCommandLine::logGrepTakesTextsOfAnyLength()
{
    Sandbox box;
    // Escaped, each '%' takes two characters, so 30,000 of them would make a pattern of 60,000
    // bytes, above the 50,000 that SQLite takes. In the search text itself they are ordinary
    // characters and not wildcards.
    const QString percents(30000, u'%');
    const QString letters = QStringLiteral("Ab").repeated(26000); // 52,000 bytes
    {
        auto store = openStore(box.storeFile());
        QVERIFY(store);
        ViewContext &context = store->container().viewContext();
        qint64 t = 1700000000000;
        // For each search text one payload that holds it and one that just misses it: all 30,000
        // signs between two x against 29,999, and the letters in lower case against the letters
        // without their first pair. Exactly one record may match each time.
        const QStringList payloads{u'x' + percents + u'x', percents.mid(1), letters.toLower(), letters.mid(2)};
        for (const QString &payload : payloads) {
            const PacketEntityRef record = context.createEntity();
            record->setName(QStringLiteral("r"));
            record->setTraffic(1);
            record->setTimestamp(QDateTime::fromMSecsSinceEpoch(t += 1000));
            record->setAsciistring(payload);
            // The letters of the search text also read as hex digits. The hex stored here is made
            // of 61 62 or 41 62, so that reading finds nothing and the text itself has to match.
            record->setHexstring(asciiToHex(payload));
            record->setToip(QStringLiteral("10.1.1.1"));
            record->setFromip(QStringLiteral("You"));
            record->setTcporudp(QStringLiteral("UDP"));
        }
        context.save();
    }
    for (const QString &text : {percents, letters}) {
        const Result result = box.run({QStringLiteral("log"), QStringLiteral("--json"), QStringLiteral("--grep"), text});
        QCOMPARE(result.exitCode, 0);
        const QList<QJsonObject> printed = Sandbox::parseLines(result.out);
        QCOMPARE(printed.size(), 1);
        // Both sides are folded before they are compared, since one of the matches differs from
        // the search text in case.
        QVERIFY(asciiFolded(printed.first().value(QStringLiteral("asciistring")).toString()).contains(asciiFolded(text)));
    }
}

void TestCommandLine::logFollowPrintsOnlyMatches()
{
    Sandbox box;
    const quint16 closed = closedTcpPort();
    auto send = [&](const QString &text) { return sendUdpText(box, closed, text); };
    QCOMPARE(send(QStringLiteral("wanted before")), 0);
    QCOMPARE(send(QStringLiteral("other")), 0);
    // The filter is written in capitals, the payloads in small letters: following ignores case
    // just as a single listing does.
    auto follow = box.start({QStringLiteral("log"), QStringLiteral("--follow"), QStringLiteral("--json"),
                             QStringLiteral("--grep"), QStringLiteral("WANTED")});
    QByteArray out;
    auto lines = [&] {
        out += follow->readAllStandardOutput();
        return Sandbox::parseLines(out);
    };
    // Waits until the follower has printed the older match. The two sends after this are then seen
    // by a follower that is already at work.
    QVERIFY(spinUntil([&] { return lines().size() == 1; }, 10000));
    // Goes out before the wanted one. Once "wanted after" is printed the follower has come past
    // this record, so a wrongly printed one would be in the output by then.
    QCOMPARE(send(QStringLiteral("other again")), 0);
    QCOMPARE(send(QStringLiteral("wanted after")), 0);
    QVERIFY(spinUntil([&] { return lines().size() == 2; }, 10000));
    ::kill(pid_t(follow->processId()), SIGINT);
    const Result stopped = Sandbox::finish(*follow, 10000);
    QCOMPARE(stopped.exitCode, 0);
    const QList<QJsonObject> records = Sandbox::parseLines(out + stopped.out);
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.at(0).value(QStringLiteral("asciistring")).toString(), QStringLiteral("wanted before"));
    QCOMPARE(records.at(1).value(QStringLiteral("asciistring")).toString(), QStringLiteral("wanted after"));
}

void TestCommandLine::listingsAreTheStoreInOrderAcrossBatches_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("traffic");
    // -1 means no limit, for the rows whose command has no --limit. The number is passed to the
    // fetch that gives the expected records.
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("json");

    QTest::newRow("log --json") << QStringList{"log", "--json"} << true << -1 << true;
    QTest::newRow("log --json --limit 1500") << QStringList{"log", "--json", "--limit", "1500"} << true << 1500 << true;
    QTest::newRow("log --json --limit 0") << QStringList{"log", "--json", "--limit", "0"} << true << 0 << true;
    QTest::newRow("packets --json") << QStringList{"packets", "--json"} << false << -1 << true;
    QTest::newRow("packets") << QStringList{"packets"} << false << -1 << false;
}

void TestCommandLine::listingsAreTheStoreInOrderAcrossBatches()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, traffic);
    QFETCH(int, limit);
    QFETCH(bool, json);
    Sandbox box;
    // More records than one batch of printing, with absent and equal names and times, which
    // sort apart from the others.
    QByteArray expected;
    {
        auto store = openStore(box.storeFile());
        QVERIFY(store);
        ViewContext &context = store->container().viewContext();
        // Every third record is a stored packet: 1300 packets and 2600 traffic records. Both lists
        // are well above 1000, and the limit of 1500 ends inside the traffic.
        for (int i = 0; i < 3900; ++i) {
            const PacketEntityRef record = context.createEntity();
            record->setTraffic(i % 3 == 0 ? 0 : 1);
            // Names repeat every 250 records and times every 700, and some records have neither.
            // Ties and gaps are where an order taken up again from batch to batch could skip or
            // repeat a record.
            if (i % 17 != 0)
                record->setName(QStringLiteral("packet %1").arg(i % 250));
            if (i % 23 != 0)
                record->setTimestamp(QDateTime::fromMSecsSinceEpoch(1700000000000 + (i % 700) * 1000));
            record->setAsciistring(QStringLiteral("payload %1").arg(i));
            record->setTcporudp(QStringLiteral("UDP"));
        }
        context.save();
        const QList<PacketEntityRef> all =
            context.fetch(traffic ? PacketQuery::Traffic : PacketQuery::StoredPackets, limit);
        // Makes sure that the unlimited rows really have a long list to print. The rows with a
        // limit are exempt, since a limit of 0 rightly gives none.
        QVERIFY(all.size() > 1000 || limit >= 0);
        // The expected text is made by the formatters of recordformat.h, so this test pins which
        // records are printed and in what order. The wording of a record is checked elsewhere.
        for (const PacketEntityRef &record : all)
            expected += json ? formatRecordJson(*record) : formatPacketPlain(*record).toUtf8();
    }
    const Result result = box.run(arguments);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    // Sizes first, because two numbers are easier to read in a failure than two long texts. The
    // content is then compared without being printed.
    QCOMPARE(result.out.size(), expected.size());
    QVERIFY(result.out == expected);
}

void TestCommandLine::importSamplesThenPackets()
{
    Sandbox box;
    QCOMPARE(box.run({QStringLiteral("packets")}).out, QByteArray());
    const Result imported = box.run({QStringLiteral("import"), QStringLiteral("--samples")});
    QVERIFY2(imported.exitCode == 0, imported.err.constData());

    // The expected names come from the starter set itself, so the test does not have to change
    // when packets are added to it.
    const QList<Packet> starter = loadStarterSet();
    QVERIFY(!starter.isEmpty());
    QStringList expectedNames;
    for (const Packet &packet : starter)
        expectedNames << packet.name;
    // Plain comparison of the strings, capitals before small letters. The program's list has to
    // come in this same order.
    std::sort(expectedNames.begin(), expectedNames.end());

    const QList<QJsonObject> packets = box.json({QStringLiteral("packets"), QStringLiteral("--json")});
    QStringList names;
    QSet<QString> ids;
    for (const QJsonObject &packet : packets) {
        names << packet.value(QStringLiteral("name")).toString();
        ids.insert(packet.value(QStringLiteral("id")).toString());
        QCOMPARE(packet.value(QStringLiteral("traffic")).toInt(), 0);
    }
    QCOMPARE(names, expectedNames); // the packet list's order
    // Each packet has an id of its own; a set with fewer entries than the list would mean that an
    // id was given twice.
    QCOMPARE(ids.size(), packets.size());
    // The plain form has one line per packet, with tabs between the fields and the name in front.
    // The empty piece after the last newline is dropped before counting.
    const QStringList plain = QString::fromUtf8(box.run({QStringLiteral("packets")}).out).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(plain.size(), packets.size());
    QCOMPARE(plain.first().section(u'\t', 0, 0), expectedNames.first());

    // Samples are never merged: a second import stores them again.
    QCOMPARE(box.run({QStringLiteral("import"), QStringLiteral("--samples")}).exitCode, 0);
    QCOMPARE(box.json({QStringLiteral("packets"), QStringLiteral("--json")}).size(), 2 * packets.size());
}

void TestCommandLine::importFileReplacesByNameAndReportsErrors()
{
    Sandbox box;
    const QString first = writePacketFile(
        box, QStringLiteral("first.json"),
        {packetRecord(QStringLiteral("a"), QStringLiteral("UDP"), QStringLiteral("10.0.0.1"), 1, "one"),
         packetRecord(QStringLiteral("b"), QStringLiteral("TCP"), QStringLiteral("10.0.0.2"), 2, "two")});
    const QString second = writePacketFile(
        box, QStringLiteral("second.json"),
        {packetRecord(QStringLiteral("a"), QStringLiteral("SSL"), QStringLiteral("example.org"), 443, "new")});
    QCOMPARE(box.run({QStringLiteral("import"), first}).exitCode, 0);
    QCOMPARE(box.run({QStringLiteral("import"), second}).exitCode, 0);
    const QList<QJsonObject> packets = box.json({QStringLiteral("packets"), QStringLiteral("--json")});
    // Two packets and not three: the second file's "a" took the place of the first one's, and "b",
    // which it does not mention, stayed.
    QCOMPARE(packets.size(), 2);
    QCOMPARE(packets.at(0).value(QStringLiteral("name")).toString(), QStringLiteral("a"));
    QCOMPARE(packets.at(0).value(QStringLiteral("tcporudp")).toString(), QStringLiteral("SSL"));
    QCOMPARE(packets.at(0).value(QStringLiteral("port")).toInt(), 443);
    QCOMPARE(packets.at(0).value(QStringLiteral("asciistring")).toString(), QStringLiteral("new"));
    QCOMPARE(packets.at(1).value(QStringLiteral("name")).toString(), QStringLiteral("b"));

    QFile broken(box.path(QStringLiteral("broken.json")));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    // Valid JSON that is still no packet record: most of the members are missing and the port is a
    // number instead of a string. The other bad input is a file that does not exist.
    broken.write(R"([{"name": "x", "port": 5}])");
    broken.close();
    for (const QString &bad : {broken.fileName(), box.path(QStringLiteral("missing.json"))}) {
        const Result result = box.run({QStringLiteral("import"), bad});
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.startsWith("Error:"), result.err.constData());
    }
    QCOMPARE(box.json({QStringLiteral("packets"), QStringLiteral("--json")}).size(), 2);

    // Deletion by name: a wrong name deletes nothing, a right one only its packets.
    const Result wrong = box.run({QStringLiteral("packets"), QStringLiteral("--delete"), QStringLiteral("a"),
                                  QStringLiteral("--delete"), QStringLiteral("nope")});
    // "a" exists and "nope" does not. The names are checked before the first deletion, so the
    // count below is still 2.
    QCOMPARE(wrong.exitCode, 1);
    QVERIFY2(wrong.err.contains("\"nope\""), wrong.err.constData());
    QCOMPARE(box.json({QStringLiteral("packets"), QStringLiteral("--json")}).size(), 2);
    const Result deleted = box.run({QStringLiteral("packets"), QStringLiteral("--delete"), QStringLiteral("a")});
    QCOMPARE(deleted.exitCode, 0);
    QCOMPARE(deleted.out, QByteArray("Deleted 1 packets.\n"));
    const QList<QJsonObject> left = box.json({QStringLiteral("packets"), QStringLiteral("--json")});
    QCOMPARE(left.size(), 1);
    QCOMPARE(left.first().value(QStringLiteral("name")).toString(), QStringLiteral("b"));
}

void TestCommandLine::importFromSetUrlRefusesUnverifiedPeers()
{
    TestCa ca;
    QString error;
    QVERIFY2(ca.create(&error), qPrintable(error));
    // Properly issued for the host name used, by an authority that the child process does not
    // know. The missing trust is thus the one thing left to refuse.
    const TestCa::Issued issued = ca.issue(QStringLiteral("localhost"), {QStringLiteral("localhost")},
                                           {QStringLiteral("127.0.0.1")}, &error);
    QVERIFY2(!issued.isNull(), qPrintable(error));
    HttpsService service;
    QVERIFY(service.listen(issued.certificate, issued.key));

    const QByteArray packets = QJsonDocument(QJsonArray{
        QJsonObject{{"name", "lamp on"}, {"asciistring", QString::fromLatin1(QByteArray("on").toBase64())},
                    {"errorstring", ""}, {"fromip", ""}, {"hexstring", "6f 6e"}, {"port", "7000"},
                    {"tcporudp", "UDP"}, {"toip", "10.0.0.9"}}}).toJson();
    // Builds one entry of the list of sets. The packets go in as a string that itself holds JSON,
    // so they are turned into text first and escaped by the outer document.
    auto set = [&](const QString &name, const QString &description) {
        return QJsonObject{{"name", name}, {"description", description}, {"count", "1"}, {"path", "/x"},
                           {"user", "u"}, {"lastupdate", "2024-01-01"}, {"packetjson", QString::fromUtf8(packets)}};
    };
    HttpsService::Response response;
    // A complete and valid answer, so that a program which skipped the verification would succeed
    // visibly instead of failing for another reason.
    response.body = QJsonDocument(QJsonArray{set(QStringLiteral("Lights"), QStringLiteral("Lamps in the lab")),
                                             set(QStringLiteral("Doors"), QStringLiteral("Door locks"))})
                        .toJson();
    service.setResponse("/sets.json", response);
    const QString url = service.baseUrl() + QStringLiteral("/sets.json");

    Sandbox box;
    // The same path over plain http has to end in an error as well.
    Result result = box.run({QStringLiteral("import"), QStringLiteral("http://localhost:%1/sets.json").arg(service.port())});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.startsWith("Error:"), result.err.constData());

    // The test CA is trusted in this process only: a fetch that skipped verification would
    // list the sets or import one.
    for (const QString &set : {QString(), QStringLiteral("Lights")}) {
        QStringList arguments{QStringLiteral("import"), url};
        if (!set.isEmpty())
            arguments << QStringLiteral("--set") << set;
        result = box.run(arguments);
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.startsWith("Error:"), result.err.constData());
        QVERIFY(result.out.isEmpty());
    }
    QVERIFY(service.connectionCount() > 0); // it did reach the service, and refused it
    // After three refused attempts the store has no packets.
    QCOMPARE(box.run({QStringLiteral("packets")}).out, QByteArray());
}

void TestCommandLine::importReadsAtMostTheLimit_data()
{
    QTest::addColumn<QString>("source"); // "device", "file" or "pipe"
    QTest::addColumn<qint64>("bytes");    // how much a file or pipe holds
    QTest::addColumn<bool>("imported");

    // 64 MiB are 67,108,864 bytes. The number has to match the program's own limit, and the
    // refusal below names it as 64 MiB.
    constexpr qint64 limit = 64 * 1024 * 1024;
    QTest::newRow("endless device") << "device" << qint64(0) << false;
    // One byte too many, 67,108,865, against exactly the limit in the later rows: the pair fixes
    // on which side of the border the limit itself lies.
    QTest::newRow("file one byte over") << "file" << limit + 1 << false;
    QTest::newRow("pipe one byte over") << "pipe" << limit + 1 << false;
    QTest::newRow("file of exactly the limit") << "file" << limit << true;
    QTest::newRow("pipe of exactly the limit") << "pipe" << limit << true;
}

void TestCommandLine::importReadsAtMostTheLimit()
{
    QFETCH(QString, source);
    QFETCH(qint64, bytes);
    QFETCH(bool, imported);
    Sandbox box;
    // One valid record padded with spaces to the size asked for.
    const QString record = writePacketFile(
        box, QStringLiteral("record.json"),
        {packetRecord(QStringLiteral("big"), QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), 9, "x")});
    QFile recordFile(record);
    QVERIFY(recordFile.open(QIODevice::ReadOnly));
    const QByteArray json = recordFile.readAll();
    // White space after a JSON value is allowed, so the padded text still holds one valid record
    // and the rows differ in size alone. The device row asks for 0 bytes, which would make the
    // count of spaces negative, and therefore gets no text.
    const QByteArray padded = source == u"device" ? QByteArray() : json + QByteArray(bytes - json.size(), ' ');

    // /dev/zero has no end and tells no size. An import that read to the end before checking would
    // not come back.
    QString path = QStringLiteral("/dev/zero");
    std::unique_ptr<QProcess> writer;
    if (source == u"file") {
        path = box.path(QStringLiteral("big.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(padded), bytes);
    } else if (source == u"pipe") {
        path = box.path(QStringLiteral("fifo"));
        // A named pipe tells no size in advance, so the limit has to be kept while reading.
        // Checking the file size alone would let this one through.
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        // A writer of its own, so the pipe is fed while the import reads it; it opens the
        // pipe itself, since opening a pipe for writing waits for its reader.
        writer = std::make_unique<QProcess>();
        // The path comes in as $0 and inside quotes, so the shell does not take it apart. exec
        // puts cat in the place of the shell, so the kill() further down reaches the process that
        // holds the pipe.
        writer->start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec cat > \"$0\""), path});
        QVERIFY(writer->waitForStarted());
        // The bytes are merely queued here. They flow while run() below turns the event loop, at
        // the speed at which the import reads the pipe.
        writer->write(padded);
        writer->closeWriteChannel();
    }
    const Result result = box.run({QStringLiteral("import"), path}, 60000);
    QVERIFY(result.finished);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    if (writer) {
        writer->kill(); // a refused import leaves the rest of the pipe unread
        writer->waitForFinished();
    }
    const QList<QJsonObject> stored = box.json({QStringLiteral("packets"), QStringLiteral("--json")});
    if (imported) {
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QCOMPARE(stored.size(), 1);
        return;
    }
    QCOMPARE(result.exitCode, 1);
    // The whole of stderr is compared: one line that names the source and says that nothing was
    // kept, the same for the device, the file and the pipe.
    QCOMPARE(QString::fromUtf8(result.err),
             QStringLiteral("Error: %1 is larger than 64 MiB; nothing was imported.\n").arg(path));
    QVERIFY(result.out.isEmpty());
    QVERIFY(stored.isEmpty());
}

void TestCommandLine::readOnlyStore_data()
{
    QTest::addColumn<QString>("readOnly"); // "folder", "folder while open" (by another program) or "file"
    QTest::addColumn<QStringList>("arguments");
    // The text still has %1 in it; the test fills in the folder or the file, which depends on its
    // sandbox.
    QTest::addColumn<QString>("refusal"); // with the read-only folder or file as %1; empty: the command works

    const QString folderRefusal = QStringLiteral("The folder of the store, %1, is read-only, so nothing can be saved");
    const QString unreadable = QStringLiteral("The folder of the store, %1, is read-only, and SQLite can read the "
                                              "store there only while another Wirelark has it open");
    const QString fileRefusal = QStringLiteral("The store file %1 is read-only, so nothing can be saved");
    // One example of each kind of change: adding packets, deleting traffic, deleting a packet, and
    // a send, which has to save its record.
    const QStringList writers[] = {{"import", "--samples"}, {"clear"}, {"packets", "--delete", "Echo"},
                                   {"send", "Echo", "--wait", "0"}};
    // Three states with two readers and four writers each make 18 rows.
    for (const QString &readOnly : {QStringLiteral("folder"), QStringLiteral("folder while open"), QStringLiteral("file")}) {
        for (const QStringList &reader : {QStringList{"log", "--json"}, QStringList{"packets"}}) {
            // Readers fail in one state alone, a read-only folder that no other program has the
            // store open in. With the file read-only, or the folder while the store is open,
            // listing has to work as before.
            QTest::addRow("%s: %s", qPrintable(readOnly), qPrintable(reader.join(u' ')))
                << readOnly << reader << (readOnly == u"folder" ? unreadable : QString());
        }
        for (const QStringList &writer : writers) {
            // For a writer it makes no difference whether another program has the store open: in
            // both folder states the message is the one about saving.
            QTest::addRow("%s: %s", qPrintable(readOnly), qPrintable(writer.join(u' ')))
                << readOnly << writer << (readOnly == u"file" ? fileRefusal : folderRefusal);
        }
    }
}

void TestCommandLine::readOnlyStore()
{
    QFETCH(QString, readOnly);
    QFETCH(QStringList, arguments);
    QFETCH(QString, refusal);
    Sandbox box;
    {
        auto store = openStore(box.storeFile());
        QVERIFY(store);
        ViewContext &context = store->container().viewContext();
        // Two stored packets and two traffic records, all with the same name, so `packets --delete
        // Echo` and `send Echo` find something and would succeed if the store could be written.
        for (int traffic : {0, 0, 1, 1}) {
            const PacketEntityRef record = context.createEntity();
            record->setName(QStringLiteral("Echo"));
            record->setToip(QStringLiteral("127.0.0.1"));
            record->setPort(closedTcpPort());
            record->setTcporudp(QStringLiteral("UDP"));
            record->setHexstring(QStringLiteral("65"));
            record->setTimestamp(QDateTime::fromMSecsSinceEpoch(1700000000000 + traffic));
            record->setTraffic(qint16(traffic));
        }
        context.save();
    }
    // What a reader printed while the store was still writable, to compare with its output
    // afterwards. In the rows of the writers it just shows that the program runs.
    const Result before = box.run(arguments.first() == u"log" ? arguments : QStringList{QStringLiteral("packets")});
    QCOMPARE(before.exitCode, 0);
    const QByteArray storedBefore = box.run({QStringLiteral("log"), QStringLiteral("--json")}).out
        + box.run({QStringLiteral("packets"), QStringLiteral("--json")}).out;

    // Comes after the store was filled and used, because it hands over the files that exist at
    // that moment. When the user cannot be changed the test is skipped, since root would write in
    // spite of the permissions.
    const QString why = box.runAsPermissionBoundUser();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    const QString folder = QFileInfo(box.storeFile()).absolutePath();
    // Another program with the store open keeps its "-wal" and "-shm" files in the folder.
    std::unique_ptr<PersistenceController> holder;
    if (readOnly == u"folder while open")
        holder = openStore(box.storeFile());
    const QString locked = readOnly == u"file" ? box.storeFile() : folder;
    // A folder needs its execute bits to be entered at all; without them the store could not even
    // be found and the error would be another one. The file gets read permission alone.
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther
                                              | (readOnly == u"file" ? QFile::Permissions() : QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)));

    const Result result = box.run(arguments);
    holder.reset();
    // Given back before the first check, because a failed check leaves the test at once. The
    // sandbox's files could then not be removed, and the commands further down need the store
    // again.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    QVERIFY(result.finished);
    if (refusal.isEmpty()) {
        QVERIFY2(result.exitCode == 0, result.err.constData());
        QCOMPARE(result.out, before.out);
        return;
    }
    QCOMPARE(result.exitCode, 1);
    QVERIFY(result.out.isEmpty());
    const QString expected = QStringLiteral("Unresolved error ") + refusal.arg(locked)
        + QStringLiteral(", {path = \"%1\"}\n").arg(box.storeFile());
    // Equality and not just a part: the refusal is the one message, followed by the path of the
    // store.
    QCOMPARE(QString::fromUtf8(result.err), expected);
    // Nothing was written.
    QCOMPARE(box.run({QStringLiteral("log"), QStringLiteral("--json")}).out
                 + box.run({QStringLiteral("packets"), QStringLiteral("--json")}).out,
             storedBefore);
}

void TestCommandLine::twoServersWritingAtOnceLoseNothing()
{
    Sandbox box;
    // Two processes with the same sandbox and so the same store file. Each is given a port of its
    // own by the system, which keeps the sources apart.
    Server a = startServe(box, {QStringLiteral("--no-tcp")});
    Server b = startServe(box, {QStringLiteral("--no-tcp")});
    QVERIFY2(a.udpPort, a.err.constData());
    QVERIFY2(b.udpPort, b.err.constData());
    QVERIFY(a.udpPort != b.udpPort);

    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress::LocalHost, 0));
    // 150 datagrams for each server, 300 records altogether. They are sent in turns, so that both
    // processes have something to save at the same time.
    constexpr int perServer = 150;
    for (int i = 0; i < perServer; ++i) {
        client.writeDatagram(QByteArray("a") + QByteArray::number(i), QHostAddress::LocalHost, a.udpPort);
        client.writeDatagram(QByteArray("b") + QByteArray::number(i), QHostAddress::LocalHost, b.udpPort);
        if (i % 25 == 0)
            QTest::qWait(5); // stay below the socket buffers; the stores still write at once
    }
    // Runs `log` again and again while the servers write, so a reader takes part as well. Records
    // reach the store some time after their datagrams, hence the wait.
    QVERIFY(spinUntil([&] { return box.json({QStringLiteral("log"), QStringLiteral("--json")}).size() >= 2 * perServer; },
                      20000));
    for (Server *server : {&a, &b}) {
        ::kill(pid_t(server->process->processId()), SIGTERM);
        const Result stopped = Sandbox::finish(*server->process, 10000);
        QCOMPARE(stopped.exitCode, 0);
        // A save that failed, for instance because the other process held the store, would be
        // reported with these words even if the server went on.
        QVERIFY2(!stopped.err.contains("Unresolved error"), stopped.err.constData());
    }
    const QList<QJsonObject> records = box.json({QStringLiteral("log"), QStringLiteral("--json")});
    QCOMPARE(records.size(), 2 * perServer);
    QSet<QString> payloads;
    for (const QJsonObject &record : records)
        payloads.insert(record.value(QStringLiteral("asciistring")).toString());
    // As many different payloads as records: none is missing and none was stored twice in place of
    // another.
    QCOMPARE(payloads.size(), 2 * perServer);
}

void TestCommandLine::parallelImportsLoseNothing()
{
    Sandbox box;
    constexpr int perFile = 60;
    std::vector<std::unique_ptr<QProcess>> imports;
    for (const char *prefix : {"left", "right"}) {
        QList<PacketJSON> records;
        for (int i = 0; i < perFile; ++i) {
            // The number is padded to three digits, "left 007" for 7. The names of the two files
            // differ, so no packet replaces another and 120 have to remain.
            records << packetRecord(QStringLiteral("%1 %2").arg(QString::fromLatin1(prefix)).arg(i, 3, 10, QLatin1Char('0')),
                                    QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), 9, "x");
        }
        const QString file = writePacketFile(box, QString::fromLatin1(prefix) + QStringLiteral(".json"), records);
        // start() does not wait, so the second import is launched while the first one may still be
        // writing. run() would do them one after the other and prove nothing.
        imports.push_back(box.start({QStringLiteral("import"), file}));
    }
    for (auto &process : imports) {
        const Result result = Sandbox::finish(*process);
        QVERIFY2(result.exitCode == 0, result.err.constData());
    }
    QCOMPARE(box.json({QStringLiteral("packets"), QStringLiteral("--json")}).size(), 2 * perFile);
}

void TestCommandLine::clearDeletesTrafficOnly()
{
    Sandbox box;
    const QString file = writePacketFile(
        box, QStringLiteral("p.json"),
        {packetRecord(QStringLiteral("keep"), QStringLiteral("UDP"), QStringLiteral("127.0.0.1"), closedTcpPort(), "k")});
    QCOMPARE(box.run({QStringLiteral("import"), file}).exitCode, 0);
    // Sending a stored packet leaves the packet alone and adds a traffic record. With --wait 0 and
    // a port where nobody answers there are exactly three of them.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(box.run({QStringLiteral("send"), QStringLiteral("keep"), QStringLiteral("--wait"), QStringLiteral("0")}).exitCode,
                 0);
    QCOMPARE(box.json({QStringLiteral("log"), QStringLiteral("--json")}).size(), 3);

    const Result cleared = box.run({QStringLiteral("clear")});
    QCOMPARE(cleared.exitCode, 0);
    QCOMPARE(cleared.out, QByteArray("Deleted 3 traffic records.\n"));
    QCOMPARE(box.run({QStringLiteral("log")}).out, QByteArray());
    // The packet the records were sent from has to survive: clear goes by the kind of a record and
    // not by its name.
    QCOMPARE(box.json({QStringLiteral("packets"), QStringLiteral("--json")}).size(), 1);
}

void TestCommandLine::damagedStoreIsAnErrorNotAShorterList_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("tableRoot"); // the root page of the records' table, or three of its leaves

    for (const char *mode : {"plain", "json"}) {
        QStringList arguments{QStringLiteral("log")};
        if (qstrcmp(mode, "json") == 0)
            arguments << QStringLiteral("--json");
        QTest::addRow("log %s, three pages", mode) << arguments << false;
        QTest::addRow("log %s, root page", mode) << arguments << true;
    }
}

void TestCommandLine::damagedStoreIsAnErrorNotAShorterList()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, tableRoot);
    // Enough records for a table of well over 100 pages. The damage can then lie far behind the
    // beginning, where a listing has already printed much and could be tempted to stop as if it
    // were done.
    constexpr int records = 20000;
    Sandbox box;
    QVERIFY(writeTrafficStore(box.storeFile(), records));
    QList<qint64> pages = storePages(box.storeFile(), "PacketEntity", !tableRoot);
    if (!tableRoot) {
        QVERIFY(pages.size() > 100);
        // One page each at a quarter, half and three quarters of the list: of 400 pages those at
        // 100, 200 and 300.
        pages = {pages.at(pages.size() / 4), pages.at(pages.size() / 2), pages.at(pages.size() * 3 / 4)};
    }
    QVERIFY(damagePages(box.storeFile(), pages));

    const Result result = box.run(arguments);
    QVERIFY(result.finished);
    QCOMPARE(result.exitStatus, QProcess::NormalExit);
    // The program has to end in an orderly way with status 1. A script that looks at the status
    // alone then knows that the list is not the whole log.
    QCOMPARE(result.exitCode, 1);
    const QString err = QString::fromUtf8(result.err);
    QVERIFY2(err.startsWith(QLatin1String("Unresolved error The store could not be read")), qPrintable(err));
    QVERIFY2(err.contains(box.storeFile()), qPrintable(err));
    // What came before the damage may have been printed; never the whole log.
    QVERIFY(result.out.count(arguments.contains(QStringLiteral("--json")) ? "\n" : "\n\n") < records);
}

void TestCommandLine::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("startsWith");

    // The version is a macro of the build, joined with the text at compile time, so the test
    // follows a new version by itself.
    const QString version = QStringLiteral("Wirelark " WIRELARK_VERSION "\n");
    QTest::newRow("--version") << QStringList{"--version"} << version;
    // Without a command -v asks for the version. After `serve` or `send` the same letter means
    // --verbose, as engineLinesOnlyWhenVerbose uses it.
    QTest::newRow("-v") << QStringList{"-v"} << version;
    QTest::newRow("send --version") << QStringList{"send", "--version"} << version;
    QTest::newRow("--help") << QStringList{"--help"} << "Usage: wirelark [<command> [options]]";
    // Written out by hand, so that a command which disappears from commandSummaries() still fails
    // here. Commands in that list but not in this one get their rows from the loop below.
    const QStringList known{"serve", "send", "log", "packets", "import", "clear", "serve-sets"};
    for (const QString &command : known) {
        QTest::newRow(qPrintable(command)) << QStringList{command, "--help"}
                                           << QStringLiteral("Usage: wirelark %1 ").arg(command);
    }
    // And every other command the program lists.
    for (const auto &[command, summary] : commandSummaries()) {
        if (known.contains(command))
            continue;
        QTest::newRow(qPrintable(command)) << QStringList{command, "--help"}
                                           << QStringLiteral("Usage: wirelark %1 ").arg(command);
    }
}

void TestCommandLine::helpAndVersion()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, startsWith);
    Sandbox box;
    const Result result = box.run(arguments);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(QString::fromUtf8(result.out).startsWith(startsWith), result.out.constData());
    QVERIFY(result.err.isEmpty());
    // A command's help ends with examples, each a command line of the program.
    if (arguments.size() == 2 && arguments.last() == u"--help") {
        const QString help = QString::fromUtf8(result.out);
        // The heading may be in the singular or the plural, and the search for the command starts
        // behind it. The usage line at the top, which also names the command, therefore does not
        // count.
        const qsizetype examples = help.indexOf(QRegularExpression(QStringLiteral("\nExamples?:\n")));
        QVERIFY2(examples > 0, result.out.constData());
        QVERIFY2(help.indexOf(QStringLiteral("wirelark ") + arguments.first(), examples) > 0, result.out.constData());
    }
    // Help and version open no store.
    QVERIFY(!QFile::exists(box.path(QStringLiteral("data/Wirelark/Wirelark/Wirelark.sqlite"))));
}

void TestCommandLine::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A word or phrase that stderr must contain, mostly the value that was wrong, so that the user
    // sees which part of the command line was meant.
    QTest::addColumn<QString>("mentions");

    QTest::newRow("unknown command") << QStringList{"bogus"} << "bogus";
    QTest::newRow("unknown program option") << QStringList{"--bogus"} << "--bogus";
    QTest::newRow("unknown serve option") << QStringList{"serve", "--bogus"} << "bogus";
    QTest::newRow("serve port letters") << QStringList{"serve", "--udp-port", "abc"} << "abc";
    QTest::newRow("serve port too big") << QStringList{"serve", "--tcp-port", "65536"} << "65536";
    QTest::newRow("serve --for 0") << QStringList{"serve", "--for", "0"} << "--for";
    QTest::newRow("serve --for missing value") << QStringList{"serve", "--for"} << "for";
    QTest::newRow("serve positional") << QStringList{"serve", "now"} << "now";
    QTest::newRow("serve --join unicast") << QStringList{"serve", "--join", "10.0.0.1"} << "10.0.0.1 is not a multicast group";
    // The message names the address without the interface that was typed behind the percent sign.
    QTest::newRow("serve --join ipv6 unicast") << QStringList{"serve", "--join", "fd00::1%lo"} << "fd00::1 is not a multicast";
    QTest::newRow("serve --join not an address") << QStringList{"serve", "--join", "announce"} << "\"announce\" is not an IP";
    QTest::newRow("serve --join unknown interface") << QStringList{"serve", "--join", "239.1.2.3%nosuch0"}
                                                    << "No interface \"nosuch0\"";
    QTest::newRow("serve --join empty interface") << QStringList{"serve", "--join", "ff02::1%"} << "names no interface";
    // A valid group before the bad one does not help: serve refuses to start instead of joining
    // half of what was asked for.
    QTest::newRow("serve --join, one bad of two") << QStringList{"serve", "--join", "239.1.2.3", "--join", "239.1.2"}
                                                  << "\"239.1.2\"";
    QTest::newRow("send nothing") << QStringList{"send"} << "--to";
    // Port 9 of the loopback serves as a well-formed destination in many rows. Nothing is sent
    // there, because the command line is refused first.
    QTest::newRow("send bad method") << QStringList{"send", "--to", "127.0.0.1:9", "--method", "icmp", "--ascii", "x"}
                                     << "icmp";
    QTest::newRow("send no method") << QStringList{"send", "--to", "127.0.0.1:9", "--ascii", "x"} << "--method";
    QTest::newRow("send both payloads") << QStringList{"send", "--to", "127.0.0.1:9", "--method", "udp", "--ascii", "x",
                                                       "--hex", "00"}
                                        << "--ascii";
    QTest::newRow("send no payload") << QStringList{"send", "--to", "127.0.0.1:9", "--method", "udp"} << "--hex";
    QTest::newRow("send no port") << QStringList{"send", "--to", "localhost", "--method", "udp", "--ascii", "x"}
                                  << "HOST:PORT";
    // `::1:9` can be read as the address ::1 with port 9 or as one whole address, so the message
    // asks for brackets instead of choosing.
    QTest::newRow("send bare ipv6") << QStringList{"send", "--to", "::1:9", "--method", "udp", "--ascii", "x"}
                                    << "brackets";
    // A destination port outside 1-65535 is refused before anything is sent or recorded.
    QTest::newRow("send port above 65535") << QStringList{"send", "--to", "127.0.0.1:65536", "--method", "udp", "--ascii", "x"}
                                           << "--to takes a port number from 1 to 65535, not '65536'";
    // For serve a port of 0 asks for a free one. As a destination it means nothing and is refused.
    QTest::newRow("send port 0") << QStringList{"send", "--to", "[::1]:0", "--method", "tcp", "--ascii", "x"} << "not '0'";
    QTest::newRow("send port negative") << QStringList{"send", "--to", "127.0.0.1:-1", "--method", "tcp", "--ascii", "x"}
                                        << "not '-1'";
    QTest::newRow("send port not a number") << QStringList{"send", "--to", "localhost:echo", "--method", "udp", "--ascii", "x"}
                                            << "not 'echo'";
    QTest::newRow("send --file and --ascii") << QStringList{"send", "--to", "127.0.0.1:9", "--method", "udp", "--ascii", "x",
                                                            "--file", "p.bin"}
                                             << "exactly one of --ascii, --hex and --file";
    QTest::newRow("send --file missing") << QStringList{"send", "--to", "127.0.0.1:9", "--method", "udp", "--file",
                                                        "/nonexistent/p.bin"}
                                         << "--file: cannot read '/nonexistent/p.bin'";
    QTest::newRow("send --file with names") << QStringList{"send", "a", "--file", "p.bin"} << "--file goes with --to";
    QTest::newRow("send --timeout 0") << QStringList{"send", "a", "--timeout", "0"} << "--timeout takes a number of seconds above 0";
    QTest::newRow("send --timeout and --wait") << QStringList{"send", "a", "--timeout", "1", "--wait", "1"} << "not both";
    QTest::newRow("serve --print xml") << QStringList{"serve", "--print", "xml"} << "--print takes text or json, not 'xml'";
    QTest::newRow("serve --mode without --print") << QStringList{"serve", "--mode", "hex"} << "--mode goes with --print text";
    QTest::newRow("send bad hex") << QStringList{"send", "--to", "127.0.0.1:9", "--method", "udp", "--hex", "4g"} << "4g";
    // A letter outside ASCII has no single byte that --ascii could mean, so the message points to
    // --hex.
    QTest::newRow("send non-ascii") << QStringList{"send", "--to", "127.0.0.1:9", "--method", "udp", "--ascii", "h\u00e9"}
                                    << "--hex";
    QTest::newRow("send names and --to") << QStringList{"send", "a", "--to", "127.0.0.1:9", "--method", "udp", "--ascii", "x"}
                                         << "both";
    QTest::newRow("send negative wait") << QStringList{"send", "a", "--wait", "-1"} << "-1";
    QTest::newRow("send --ttl 0") << QStringList{"send", "--to", "239.1.2.3:9", "--method", "udp", "--ascii", "x", "--ttl", "0"}
                                  << "--ttl takes a number from 1 to 255, not '0'";
    QTest::newRow("send --ttl 256") << QStringList{"send", "--to", "239.1.2.3:9", "--method", "udp", "--ascii", "x", "--ttl", "256"}
                                    << "'256'";
    QTest::newRow("send --ttl words") << QStringList{"send", "--to", "239.1.2.3:9", "--method", "udp", "--ascii", "x", "--ttl", "two"}
                                      << "'two'";
    QTest::newRow("send --ttl over TCP") << QStringList{"send", "--to", "127.0.0.1:9", "--method", "tcp", "--ascii", "x", "--ttl", "2"}
                                         << "--ttl is for UDP sends";
    // Seven digits, one short of the eight that are needed to name a record.
    QTest::newRow("send --again too short") << QStringList{"send", "--again", "abcdef0"} << "at least its first 8";
    QTest::newRow("send --again not hex") << QStringList{"send", "--again", "abcdefgh"} << "'abcdefgh'";
    // A UUID has 32 hex digits. With 33 the text can be neither an id nor the start of one.
    QTest::newRow("send --again too long") << QStringList{"send", "--again", QString(33, u'a')} << "--again";
    QTest::newRow("send --again and names") << QStringList{"send", "a", "--again", "abcdef01"} << "only one";
    QTest::newRow("send --again and --to") << QStringList{"send", "--again", "abcdef01", "--to", "127.0.0.1:9",
                                                          "--method", "udp", "--ascii", "x"}
                                           << "only one";
    QTest::newRow("send --again and --hex") << QStringList{"send", "--again", "abcdef01", "--hex", "00"} << "--hex goes with --to";
    // 64 hex digits without colons, the length of a SHA-256. The pin by itself is well formed, so
    // it is the combination with another option that is refused.
    const QString fingerprint = QString(64, u'a');
    QTest::newRow("send --insecure and --pin")
        << QStringList{"send", "--to", "127.0.0.1:9", "--method", "ssl", "--ascii", "x", "--insecure", "--pin", fingerprint}
        << "one of --cafile, --pin and --insecure";
    QTest::newRow("send --cafile and --pin")
        << QStringList{"send", "--to", "127.0.0.1:9", "--method", "ssl", "--ascii", "x", "--cafile", "ca.pem", "--pin",
                       fingerprint}
        << "one of --cafile, --pin and --insecure";
    QTest::newRow("send --pin too short")
        << QStringList{"send", "--to", "127.0.0.1:9", "--method", "ssl", "--ascii", "x", "--pin", "AB:CD"} << "'AB:CD'";
    QTest::newRow("send --key without --cert")
        << QStringList{"send", "--to", "127.0.0.1:9", "--method", "ssl", "--ascii", "x", "--key", "k.pem"} << "--cert";
    QTest::newRow("send --cafile over TCP")
        << QStringList{"send", "--to", "127.0.0.1:9", "--method", "tcp", "--ascii", "x", "--cafile", "ca.pem"}
        << "--method ssl";
    QTest::newRow("send empty --servername")
        << QStringList{"send", "--to", "127.0.0.1:9", "--method", "ssl", "--ascii", "x", "--servername", ""}
        << "--servername";
    QTest::newRow("packets --save-record without --name") << QStringList{"packets", "--save-record", "abcdef01"} << "--name";
    // An empty name is told apart from a missing one, since a packet without a name could not be
    // sent by name.
    QTest::newRow("packets --save-record, empty name") << QStringList{"packets", "--save-record", "abcdef01", "--name", ""}
                                                       << "not empty";
    QTest::newRow("packets --name alone") << QStringList{"packets", "--name", "x"} << "--save-record";
    QTest::newRow("packets --save-record and --delete") << QStringList{"packets", "--save-record", "abcdef01", "--name",
                                                                       "x", "--delete", "y"}
                                                        << "not both";
    QTest::newRow("packets --save-record, bad id") << QStringList{"packets", "--save-record", "xyz", "--name", "x"}
                                                   << "--save-record takes";
    QTest::newRow("log bad mode") << QStringList{"log", "--mode", "purple"} << "purple";
    QTest::newRow("log bad limit") << QStringList{"log", "--limit", "ten"} << "ten";
    QTest::newRow("log bad direction") << QStringList{"log", "--direction", "up"} << "'up'";
    QTest::newRow("log bad filter method") << QStringList{"log", "--method", "icmp"} << "'icmp'";
    QTest::newRow("log empty grep") << QStringList{"log", "--grep", ""} << "--grep";
    QTest::newRow("log grep twice") << QStringList{"log", "--grep", "a", "--grep", "b"} << "once";
    QTest::newRow("import nothing") << QStringList{"import"} << "--samples";
    QTest::newRow("import both") << QStringList{"import", "x.json", "--samples"} << "--samples";
    QTest::newRow("import --set without URL") << QStringList{"import", "x.json", "--set", "s"} << "URL";
    QTest::newRow("clear extra") << QStringList{"clear", "all"} << "all";
}

void TestCommandLine::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, mentions);
    Sandbox box;
    const Result result = box.run(arguments);
    // 2 for a command line that was not understood, to be told from 1 for a command that was tried
    // and failed.
    QCOMPARE(result.exitCode, 2);
    QVERIFY(result.out.isEmpty());
    QVERIFY2(QString::fromUtf8(result.err).contains(mentions), result.err.constData());
    // Nothing was touched: no store, no settings.
    QVERIFY(!QFile::exists(box.path(QStringLiteral("data/Wirelark/Wirelark/Wirelark.sqlite"))));
    // The folders are fresh, so a file in one of them could come from this command alone. The
    // command line is thus checked before the program opens its store or its settings.
    QVERIFY(!QFile::exists(box.settingsFile()));
}

void TestCommandLine::engineLinesOnlyWhenVerbose_data()
{
    QTest::addColumn<QStringList>("flag");
    QTest::addColumn<bool>("verbose");
    QTest::newRow("quiet by default") << QStringList{} << false;
    QTest::newRow("--verbose") << QStringList{"--verbose"} << true;
    QTest::newRow("-v") << QStringList{"-v"} << true;
}

// The engine's lines (servers started, every datagram) reach stderr only with --verbose; the
// ports serve listens on are said either way, once.
void TestCommandLine::engineLinesOnlyWhenVerbose()
{
    QFETCH(QStringList, flag);
    QFETCH(bool, verbose);
    Sandbox box;
    // The flag is added to serve here and to send further down, so one row covers both. --print
    // json gives the test something on stdout to wait for.
    Server server = startServe(box, QStringList{QStringLiteral("--no-tcp"), QStringLiteral("--print"), QStringLiteral("json")} + flag);
    QVERIFY2(server.udpPort, server.err.constData());
    QUdpSocket client;
    client.writeDatagram("one", QHostAddress::LocalHost, server.udpPort);
    QByteArray out;
    // A complete line on stdout means that the first datagram was received and recorded. The
    // engine had the occasion to write its line about it before the checks look for one.
    QVERIFY(spinUntil([&] { return (out += server.process->readAllStandardOutput()).contains('\n'); }, 10000));

    const Result sent = box.run(QStringList{QStringLiteral("send"), QStringLiteral("--to"),
                                            QStringLiteral("127.0.0.1:%1").arg(server.udpPort), QStringLiteral("--method"),
                                            QStringLiteral("udp"), QStringLiteral("--ascii"), QStringLiteral("two"),
                                            QStringLiteral("--wait"), QStringLiteral("0")}
                                + flag);
    QCOMPARE(sent.exitCode, 0);
    ::kill(pid_t(server.process->processId()), SIGTERM);
    const Result stopped = Sandbox::finish(*server.process, 10000);
    QCOMPARE(stopped.exitCode, 0);
    const QByteArray err = server.err + stopped.err;

    // The newline belongs to the text searched for: without it port 5000 would also be found in a
    // line about 50001. Exactly one such line is allowed, with --verbose too.
    QCOMPARE(err.count("UDP bound to port " + QByteArray::number(server.udpPort) + '\n'), 1);
    // Compared with `verbose` itself, so the line has to be there in the verbose rows and must be
    // absent in the quiet one.
    QCOMPARE(err.contains("Enable UDP"), verbose);
    QCOMPARE(err.contains("host:127.0.0.1"), verbose);
    QCOMPARE(sent.err.contains("Sending UDP to 127.0.0.1"), verbose);
    if (!verbose) {
        QVERIFY2(sent.err.isEmpty(), sent.err.constData());
        // Without the flag the line about the port is the whole of stderr.
        QCOMPARE(err, "UDP bound to port " + QByteArray::number(server.udpPort) + '\n');
    }
}

// Quiet or not, a server that cannot start says so.
void TestCommandLine::serverFailureShowsWhenQuiet()
{
    QTcpServer taken;
    // Listening on all addresses keeps the port occupied wherever serve may try to bind it.
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    Sandbox box;
    // Without a failure serve would run for 5 s and end with status 0, so the test finishes either
    // way and the status tells the two apart.
    const Result result = box.run({QStringLiteral("serve"), QStringLiteral("--no-udp"), QStringLiteral("--tcp-port"),
                                   QString::number(taken.serverPort()), QStringLiteral("--for"), QStringLiteral("5")});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("The TCP server could not start."), result.err.constData());
}

void TestCommandLine::servePrintsRecordsAsLogDoes_data()
{
    QTest::addColumn<QStringList>("print");
    // The options that make `log` print in the same form as the row's --print. Their outputs are
    // compared byte for byte.
    QTest::addColumn<QStringList>("log");
    // --print without a value means text.
    QTest::newRow("--print (text)") << QStringList{"--print"} << QStringList{};
    QTest::newRow("--print text --mode hex") << QStringList{"--print", "text", "--mode", "hex"} << QStringList{"--mode", "hex"};
    QTest::newRow("--print json") << QStringList{"--print", "json"} << QStringList{"--json"};
    QTest::newRow("--print=json") << QStringList{"--print=json"} << QStringList{"--json"};
}

// serve --print writes every record as it is saved, in the form log prints it.
void TestCommandLine::servePrintsRecordsAsLogDoes()
{
    QFETCH(QStringList, print);
    QFETCH(QStringList, log);
    Sandbox box;
    Server server = startServe(box, print);
    QVERIFY2(server.udpPort && server.tcpPort, server.err.constData());
    QUdpSocket client;
    client.writeDatagram("over udp", QHostAddress::LocalHost, server.udpPort);
    // Holds the whole output so far. The counter below looks for the sender both as the plain form
    // and as the JSON form writes it; in a given row one of the two counts is 0.
    QByteArray out;
    // Each record is out before the next one comes: the datagram's, then the TCP block's.
    const auto records = [&] { return (out += server.process->readAllStandardOutput()).count("From 127.0.0.1") + out.count("\"fromip\":\"127.0.0.1\""); };
    // The datagram's record must be out before the TCP connection is made. Otherwise the two could
    // be saved in either order and the comparison below would depend on luck.
    QVERIFY2(spinUntil([&] { return records() == 1; }, 10000), out.constData());
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, server.tcpPort);
    QVERIFY(tcp.waitForConnected(5000));
    tcp.write("over tcp");
    QVERIFY2(spinUntil([&] { return records() == 2; }, 10000), out.constData());
    ::kill(pid_t(server.process->processId()), SIGTERM);
    const Result stopped = Sandbox::finish(*server.process, 10000);
    QCOMPARE(stopped.exitCode, 0);
    out += stopped.out;

    // log prints newest first; serve printed them as they came.
    const Result printed = box.run(QStringList{QStringLiteral("log")} + log);
    QCOMPARE(printed.exitCode, 0);
    if (log.contains(QStringLiteral("--json"))) {
        QByteArrayList expected = printed.out.split('\n');
        // The text ends with a newline, which leaves an empty piece at the end. Reversed, it would
        // stand in front as an empty line.
        expected.removeAll(QByteArray());
        std::reverse(expected.begin(), expected.end());
        QCOMPARE(out, expected.join('\n') + '\n');
    } else {
        // Plain records are blocks of lines, each ending with an empty line.
        const qsizetype split = printed.out.indexOf("\n\n") + 2;
        // With two blocks, newest first, the order is turned round by cutting after the first
        // block: "B, A" becomes "A, B".
        QCOMPARE(out, printed.out.mid(split) + printed.out.left(split));
        QVERIFY(out.contains(log.isEmpty() ? "over udp" : "6f 76 65 72 20 75 64 70"));
    }
}

void TestCommandLine::sendPayloadFromStdinOrFile_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QStringList>("payload"); // FILE stands for a file holding `fileBytes`
    QTest::addColumn<QByteArray>("stdinBytes");
    QTest::addColumn<QByteArray>("fileBytes");
    QTest::addColumn<QByteArray>("sent");

    // The tab and the newline are in the input as real characters and go out unchanged; the
    // newline at the end is not cut off as a shell would do it.
    QTest::newRow("--ascii -") << "udp" << QStringList{"--ascii", "-"} << QByteArray("hi\tthere\n") << QByteArray()
                               << QByteArray("hi\tthere\n");
    // Here the input holds the escapes as text, a backslash and letters, and they are read as on
    // the command line: \x41 becomes A.
    QTest::newRow("--ascii -, escapes read") << "udp" << QStringList{"--ascii", "-"} << QByteArray("a\\x41\\n") << QByteArray()
                                             << QByteArray("aA\n");
    // Line ends separate bytes just as spaces do, and a pair may follow another without a gap: 48
    // 69 0a 00.
    QTest::newRow("--hex -, lines") << "udp" << QStringList{"--hex", "-"} << QByteArray("48 69\n0a00\n") << QByteArray()
                                    << QByteArray("Hi\n\0", 4);
    QTest::newRow("--file") << "udp" << QStringList{"--file", "FILE"} << QByteArray() << QByteArray("\x00\xff bin\r\n", 8)
                            << QByteArray("\x00\xff bin\r\n", 8);
    // The byte 80 alone is not valid UTF-8. It arrives unchanged only if the input is not treated
    // as text on its way.
    QTest::newRow("--file -") << "udp" << QStringList{"--file", "-"} << QByteArray("\x01\x80\n", 3) << QByteArray()
                              << QByteArray("\x01\x80\n", 3);
    QTest::newRow("--file over tcp") << "tcp" << QStringList{"--file", "FILE"} << QByteArray()
                                     << QByteArray(3000, '\xa5') << QByteArray(3000, '\xa5');
}

// The payload of stdin or a file goes out byte for byte, and is recorded so; the echo is its reply.
void TestCommandLine::sendPayloadFromStdinOrFile()
{
    QFETCH(QString, method);
    QFETCH(QStringList, payload);
    QFETCH(QByteArray, stdinBytes);
    QFETCH(QByteArray, fileBytes);
    QFETCH(QByteArray, sent);
    Sandbox box;
    UdpEcho udp(QHostAddress::LocalHost);
    TcpEcho tcp(QHostAddress::LocalHost);
    const quint16 port = method == u"udp" ? udp.port() : tcp.port();
    const qsizetype file = payload.indexOf(QStringLiteral("FILE"));
    // indexOf gives -1 for the rows that read stdin or an option; the placeholder is then not
    // there and no file is made.
    if (file >= 0) {
        QFile out(box.path(QStringLiteral("payload.bin")));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(fileBytes);
        payload[file] = out.fileName();
    }
    // The overload of run() that feeds stdin is used for all rows. Where a row has no input for
    // it, the program finds stdin empty and already closed.
    const Result result = box.run(QStringList{QStringLiteral("send"), QStringLiteral("--to"),
                                              QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--method"), method,
                                              QStringLiteral("--timeout"), QStringLiteral("5"), QStringLiteral("--json")}
                                      + payload,
                                  stdinBytes);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    if (method == u"udp")
        QCOMPARE(udp.received, QList<QByteArray>{sent});
    else
        QCOMPARE(tcp.received, sent);

    const QList<QJsonObject> printed = Sandbox::parseLines(result.out);
    QCOMPARE(printed.size(), 2);
    const QJsonObject send = printed.at(0);
    const QJsonObject reply = printed.at(1);
    QCOMPARE(send.value(u"direction").toString(), QStringLiteral("sent"));
    QCOMPARE(send.value(u"hexstring").toString(), bytesToHex(sent));
    QCOMPARE(send.value(u"asciistring").toString(), bytesToAscii(sent));
    QCOMPARE(reply.value(u"direction").toString(), QStringLiteral("received"));
    QCOMPARE(reply.value(u"replyTo").toString(), send.value(u"id").toString());
    QCOMPARE(reply.value(u"hexstring").toString(), bytesToHex(sent));
}

void TestCommandLine::sendTimeout_data()
{
    QTest::addColumn<bool>("silentPeer"); // accepts and never answers; otherwise never accepts
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");
    // The 1 s in the message is the value of --timeout, so it shows that this limit ended the wait
    // and not one of the engine's own.
    QTest::newRow("no connection") << false << 1 << "Failed to connect within 1 s";
    // A missing reply is not a failure of the send: status 0, no error, and the record still says
    // sent.
    QTest::newRow("no reply") << true << 0 << "";
}

// --timeout ends the wait for the connection and for the reply, well before the engine's own
// 5 s reply wait and 7 s watch.
void TestCommandLine::sendTimeout()
{
    QFETCH(bool, silentPeer);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    UnansweredTcpPort unanswered;
    // Accepts connections but has no code that answers them, so the send itself succeeds and the
    // reply is what runs out of time.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    const quint16 port = silentPeer ? silent.serverPort() : unanswered.port();
    QVERIFY(port != 0);
    Sandbox box;
    QElapsedTimer clock;
    clock.start();
    const Result result = box.run({QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("127.0.0.1:%1").arg(port),
                                   QStringLiteral("--method"), QStringLiteral("tcp"), QStringLiteral("--ascii"),
                                   QStringLiteral("hello"), QStringLiteral("--timeout"), QStringLiteral("1"),
                                   QStringLiteral("--json")});
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(result.exitCode, exitCode);
    // The run must take less than 4.5 s. That leaves time to start the program on top of the 1 s
    // asked for, and is still below the engine's waits of 5 s and 7 s.
    QVERIFY2(elapsed < 4500, qPrintable(QString::number(elapsed)));
    const QList<QJsonObject> printed = Sandbox::parseLines(result.out);
    // One record in both rows: the failed connection, or the send without a reply. The end of a
    // wait adds none.
    QCOMPARE(printed.size(), 1);
    QCOMPARE(printed.first().value(u"errorstring").toString(), error);
    QCOMPARE(printed.first().value(u"direction").toString(), error.isEmpty() ? QStringLiteral("sent") : QStringLiteral("failed"));
}

/// A plan file in the sandbox.
QString writePlan(const Sandbox &box, const QByteArray &json)
{
    QFile file(box.path(QStringLiteral("plan.json")));
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the plan");
    file.write(json);
    return file.fileName();
}

// check runs each step, prints it as PASS or FAIL with the reason, records every send and
// reply with its link, and writes JUnit XML that a parser reads as CI does.
void TestCommandLine::checkRunsAPlanIntoTheLogAndJUnit()
{
    Sandbox box;
    UdpEcho udp(QHostAddress::LocalHost);
    TcpEcho tcp(QHostAddress::LocalHost);
    // The packet is stored first because step 2 names it. Its payload "stored" has 6 characters,
    // which the step's length and its pattern ^st.red$ are made for.
    const QString packets = writePacketFile(box, QStringLiteral("packets.json"),
                                            {packetRecord(QStringLiteral("Echo"), QStringLiteral("TCP"), QStringLiteral("127.0.0.1"),
                                                          tcp.port(), "stored")});
    QCOMPARE(box.run({QStringLiteral("import"), packets}).exitCode, 0);
    // Steps 1 and 2 pass, one by a send written in the plan and one by a stored packet. Step 3
    // sends "ab" and expects "xyz", so it fails on a reply that did arrive. Step 4 waits. Both
    // places marked %1 get the UDP peer's port.
    const QString plan = writePlan(box, QStringLiteral(R"({"name":"device","steps":[
        {"name":"udp ping","send":{"to":"127.0.0.1:%1","method":"udp","ascii":"ping"},"expect":{"contains":"ping"}},
        {"name":"stored","packet":"Echo","expect":{"length":6,"regex":"^st.red$"}},
        {"name":"wrong","send":{"to":"127.0.0.1:%1","method":"udp","hex":"61 62"},"expect":{"contains":"xyz"}},
        {"wait":0.05}]})")
                                                   .arg(udp.port())
                                                   .toUtf8());
    const QString junit = box.path(QStringLiteral("results.xml"));
    auto process = box.start({QStringLiteral("check"), plan, QStringLiteral("--junit"), junit});
    const Result result = Sandbox::finish(*process);
    // One failed step is enough for status 1, although the steps after it still run.
    QCOMPARE(result.exitCode, 1);
    const QStringList lines = QString::fromUtf8(result.out).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 5);
    QVERIFY2(lines.at(0).startsWith(u"PASS  1 udp ping: Reply after "), qPrintable(lines.at(0)));
    QVERIFY2(lines.at(1).startsWith(u"PASS  2 stored: Reply after "), qPrintable(lines.at(1)));
    QVERIFY2(lines.at(2).startsWith(u"FAIL  3 wrong: the reply does not contain \"xyz\" (Reply after "), qPrintable(lines.at(2)));
    // A step without a name is called by its number, and a wait that is over counts as passed.
    QCOMPARE(lines.at(3), QStringLiteral("PASS  4 step 4: waited 0.05 s"));
    QCOMPARE(lines.at(4), QStringLiteral("3 of 4 passed."));
    QVERIFY2(result.err.isEmpty(), result.err.constData());

    QFile file(junit);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QStringList cases;
    QStringList failures;
    int suites = 0;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = xml.attributes();
        bool timeRead = true;
        if (xml.name() == u"testsuite") {
            ++suites;
            QCOMPARE(attributes.value(QStringLiteral("name")).toString(), QStringLiteral("device"));
            QCOMPARE(attributes.value(QStringLiteral("tests")).toInt(), 4);
            QCOMPARE(attributes.value(QStringLiteral("failures")).toInt(), 1);
            // The suite's time includes the step that waits 0.05 s, so it cannot be shorter than
            // that.
            QVERIFY(attributes.value(QStringLiteral("time")).toDouble(&timeRead) >= 0.05 && timeRead);
        } else if (xml.name() == u"testcase") {
            cases << attributes.value(QStringLiteral("name")).toString();
            QCOMPARE(attributes.value(QStringLiteral("classname")).toString(), QStringLiteral("device"));
            QVERIFY(attributes.value(QStringLiteral("time")).toDouble(&timeRead) >= 0 && timeRead);
        } else if (xml.name() == u"failure") {
            // A failure stands inside its test case, whose start was read just before, so the last
            // name collected is the one it belongs to.
            failures << cases.last() + u'|' + attributes.value(QStringLiteral("message")).toString();
        }
    }
    // atEnd() is true after a parse error as well, so the loop also ends on a broken or cut file.
    // This check tells the two apart.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(suites, 1);
    // The step's number is part of the name, which keeps steps with the same name apart in a
    // report.
    QCOMPARE(cases, (QStringList{"1 udp ping", "2 stored", "3 wrong", "4 step 4"}));
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures.first().startsWith(u"3 wrong|the reply does not contain \"xyz\""), qPrintable(failures.first()));

    // Three sends and their three replies, each linked to its send.
    const QList<QJsonObject> records = box.json({QStringLiteral("log"), QStringLiteral("--json")});
    const QList<QJsonObject> sent = withValue(records, QStringLiteral("direction"), QStringLiteral("sent"));
    const QList<QJsonObject> received = withValue(records, QStringLiteral("direction"), QStringLiteral("received"));
    // The step that waits makes no record, and the failed one makes the same two as the others:
    // its reply came, it just was not the one expected.
    QCOMPARE(sent.size(), 3);
    QCOMPARE(received.size(), 3);
    QSet<QString> sentIds;
    for (const QJsonObject &record : sent)
        sentIds.insert(record.value(u"id").toString());
    for (const QJsonObject &record : received)
        QVERIFY(sentIds.contains(record.value(u"replyTo").toString()));
}

void TestCommandLine::checkExitStatus_data()
{
    QTest::addColumn<QByteArray>("plan"); // %1: an echoing UDP peer's port
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err"); // after the plan's path
    QTest::newRow("all pass") << QByteArray(R"({"steps":[{"send":{"to":"127.0.0.1:%1","method":"udp","ascii":"a"},"expect":{"length":1}}]})")
                              << 0 << "1 of 1 passed." << "";
    QTest::newRow("bad plan") << QByteArray(R"({"steps":[{"send":{"to":"127.0.0.1:0","method":"udp","ascii":"a"},"expect":{"length":1}}]})")
                              << 2 << "" << ": step 1, field 'send.to': takes a port number from 1 to 65535, not '0'.";
    // The plan is valid as JSON and wrong only in view of the store, which holds no packet of that
    // name. It counts as a bad plan all the same, with 2 and not 1.
    QTest::newRow("no such stored packet") << QByteArray(R"({"steps":[{"packet":"Nope","expect":{"none":true}}]})") << 2 << ""
                                           << ": step 1, field 'packet': no stored packet is named \"Nope\".";
    QTest::newRow("not JSON") << QByteArray("{") << 2 << "" << ": not JSON at line 1, column 2: ";
}

// 0 only when every step passed, 1 for a failed expectation (above), 2 for a bad plan, which
// sends nothing.
void TestCommandLine::checkExitStatus()
{
    QFETCH(QByteArray, plan);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    Sandbox box;
    UdpEcho udp(QHostAddress::LocalHost);
    // replace() changes the array it is called on, so it works on a copy. A plan without %1 passes
    // through as it is.
    const QString path = writePlan(box, QByteArray(plan).replace("%1", QByteArray::number(udp.port())));
    auto process = box.start({QStringLiteral("check"), path});
    const Result result = Sandbox::finish(*process);
    QCOMPARE(result.exitCode, exitCode);
    if (!out.isEmpty())
        QVERIFY2(QString::fromUtf8(result.out).endsWith(out + u'\n'), result.out.constData());
    if (err.isEmpty()) {
        QVERIFY2(result.err.isEmpty(), result.err.constData());
    } else {
        // Messages start with the path of the plan, then the place inside it. The path is known
        // only here, so the rows hold the part that follows.
        QVERIFY2(QString::fromUtf8(result.err).startsWith(path + err), result.err.constData());
        QVERIFY(result.out.isEmpty());
        QVERIFY(udp.received.isEmpty());
        // An empty log together with a peer that received nothing shows that the plan was checked
        // as a whole before its first step.
        QVERIFY(box.json({QStringLiteral("log"), QStringLiteral("--json")}).isEmpty());
    }
}

// Gives the tests a QCoreApplication and with it the event loop that the peers need, without
// asking for a display. The moc file is included because the Q_OBJECT class is defined in this
// source and not in a header.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
