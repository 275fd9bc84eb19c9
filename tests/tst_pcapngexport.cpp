/*
 * Checks that an exported capture holds the recorded traffic. initTestCase has to come first: it
 * fills the store and keeps in m_expected what each record must become, and the later tests take
 * both from there. Exports run two ways, through the program as a child process pointed at the
 * same home, and through a job or controller inside this process. checkCapture walks packets and
 * expected records side by side, and files from the two ways are compared byte by byte. The frame
 * checksums are tested apart from this, on frames built in memory.
 */
#include "packet/payload.h"
#include "packet/pcapng.h"
#include "engine/trafficrecorder.h"
#include "export/pcapngexport.h"
#include "store/persistence.h"
#include "support/programhome.h"
#include "support/teststore.h"
#include "controllers/exportcontroller.h"

#include <QDir>
#include <QHash>
#include <QProcess>

#include <sys/stat.h>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// A traffic log on the real store, written by the engine's own recorder (every direction,
// every method, IPv4, IPv6 and host names), exported by the command line and by the traffic
// screen's controller, and read back with tshark.

namespace {

/// One record as the fixture expects its packet(s): the addresses and ports after the
/// export's rules, the payload bytes, whether the record is one of TCP.
struct Expected {
    QString id;
    qint64 timestampMs = 0;
    QString source;
    QString destination;
    // 0 when the fixture does not know the port, as for a send without a reply; checkCapture then
    // asks only for a port of 49152 or more.
    quint16 sourcePort = 0;
    quint16 destinationPort = 0;
    bool tcp = false;
    bool ssl = false;
    QString hostName; ///< the peer's host name, when it has one
    QByteArray payload;
};

/// One packet as tshark reads it.
struct Row {
    QHash<QString, QString> field;
    // A field that tshark left empty reads as an empty string, which is how checkCapture tells
    // IPv6 packets from IPv4 ones.
    QString operator[](const QString &name) const { return field.value(name); }
};

// The order counts: readCapture asks for the fields in this order and assigns the columns of the
// output to names by position.
const QStringList kFields = {
    QStringLiteral("frame.comment"),       QStringLiteral("frame.time_epoch"),   QStringLiteral("ip.src"),
    QStringLiteral("ip.dst"),              QStringLiteral("ipv6.src"),           QStringLiteral("ipv6.dst"),
    QStringLiteral("ipv6.dst_host"),       QStringLiteral("ipv6.src_host"),      QStringLiteral("udp.srcport"),
    QStringLiteral("udp.dstport"),         QStringLiteral("tcp.srcport"),        QStringLiteral("tcp.dstport"),
    QStringLiteral("tcp.seq_raw"),         QStringLiteral("tcp.ack_raw"),        QStringLiteral("tcp.len"),
    QStringLiteral("tcp.payload"),         QStringLiteral("udp.payload"),        QStringLiteral("tcp.analysis.flags"),
    QStringLiteral("ip.checksum.status"),  QStringLiteral("tcp.checksum.status"), QStringLiteral("udp.checksum.status"),
    QStringLiteral("_ws.malformed"),       QStringLiteral("_ws.expert.message"),
};

/// Every packet of the capture, with checksum validation on and the capture's own names the
/// only ones resolved (no lookup leaves the machine).
QList<Row> readCapture(const QString &tshark, const QString &file, QString *error)
{
    // Tabs part the fields and a bar parts repeated values of one field, so a packet with several
    // comments still takes one column; checkCapture splits on that bar.
    QStringList arguments{QStringLiteral("-r"), file, QStringLiteral("-N"), QStringLiteral("n"),
                          QStringLiteral("-o"), QStringLiteral("nameres.use_external_name_resolver:FALSE"),
                          QStringLiteral("-o"), QStringLiteral("ip.check_checksum:TRUE"),
                          QStringLiteral("-o"), QStringLiteral("tcp.check_checksum:TRUE"),
                          QStringLiteral("-o"), QStringLiteral("udp.check_checksum:TRUE"),
                          QStringLiteral("-T"), QStringLiteral("fields"),
                          QStringLiteral("-E"), QStringLiteral("separator=/t"),
                          QStringLiteral("-E"), QStringLiteral("occurrence=a"),
                          QStringLiteral("-E"), QStringLiteral("aggregator=|")};
    for (const QString &field : kFields)
        arguments << QStringLiteral("-e") << field;
    QProcess process;
    process.start(tshark, arguments);
    // A failed run returns no rows and leaves the program's error output in *error. A start that
    // fails, or a run of more than 60 seconds, ends here too.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        *error = QString::fromUtf8(process.readAllStandardError());
        return {};
    }
    QList<Row> rows;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (line.isEmpty())
            continue;
        // Empty fields are kept by split, so the columns stay in step with kFields. IPv4 rows have
        // empty IPv6 columns and the other way round.
        const QStringList values = QString::fromUtf8(line).split(u'\t');
        Row row;
        for (qsizetype i = 0; i < kFields.size(); ++i)
            row.field.insert(kFields[i], values.value(i));
        rows << row;
    }
    return rows;
}

// Seconds with nine decimals, to match the reader's output. The milliseconds are padded to three
// digits: 1700000000005 gives 1700000000.005000000, where without padding the 5 would mean half a
// second.
QString epochText(qint64 ms)
{
    return QStringLiteral("%1.%2").arg(ms / 1000).arg(ms % 1000, 3, 10, QLatin1Char('0')) + QStringLiteral("000000");
}

} // namespace

// The tests share one home folder and the store in it, and no test records anything after
// initTestCase. A new record in the fixture therefore changes the counts and captures that the
// others compare.
class PcapngExportTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void frameChecksums_data();
    void frameChecksums();
    void captureReadsBackAsRecorded();
    void exportErrors_data();
    void exportErrors();
    void searchChoosesTheRecords();
    void screenControllerExports();

private:
    /// Writes the fixture log into the store at `path` and says what each record becomes,
    /// oldest first.
    QList<Expected> writeFixture(const QString &path);
    // A failed check returns from this helper only. Callers that go on afterwards have to ask
    // QTest::currentTestFailed() and return themselves.
    void checkCapture(const QString &file, const QList<Expected> &expected);
    /// The program run in the test's home: its store, its settings, its working folder.
    void prepareProgram(QProcess &process) const;

    // Empty when tshark is not found; the tests that read captures back with it then skip.
    QString m_tshark;
    ProgramHome m_home;
    QString m_storePath;
    QList<Expected> m_expected;
};

void PcapngExportTest::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Wirelark"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WIRELARK_VERSION));
    m_tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    // This lies under the folder that prepareProgram passes as XDG_DATA_HOME, so the program and
    // the test work on one store.
    m_storePath = m_home.path(QStringLiteral("data/Wirelark/Wirelark/Wirelark.sqlite"));
    QVERIFY(QDir().mkpath(QFileInfo(m_storePath).absolutePath()));
    m_expected = writeFixture(m_storePath);
    // An empty list is what writeFixture returns when the store did not open. Failing here stops
    // the run, as Qt Test skips the test functions once initTestCase fails.
    QVERIFY(!m_expected.isEmpty());
}

QList<Expected> PcapngExportTest::writeFixture(const QString &path)
{
    auto store = openStore(path);
    if (!store)
        return {};
    ViewContext &context = store->container().viewContext();
    TrafficRecorder recorder;
    recorder.setSink(&context);

    auto send = [&](const QString &to, int port, const QString &method, const QByteArray &bytes, const QString &error) {
        Packet packet;
        packet.toip = to;
        packet.port = port;
        packet.tcporudp = method;
        packet.hexstring = bytesToHex(bytes);
        packet.asciistring = hexToAscii(packet.hexstring);
        if (error.isEmpty())
            recorder.recordSent(packet);
        else
            recorder.recordFailure(packet, error);
        recorder.commit();
    };
    auto receive = [&](const QString &from, quint16 fromPort, quint16 localPort, const QString &method,
                       const QByteArray &bytes) {
        if (method == u"UDP")
            recorder.recordDatagram(from, fromPort, localPort, bytes);
        else
            recorder.recordDataRead(from, fromPort, localPort, bytes, method == u"SSL");
        recorder.commit();
    };

    QByteArray binary;
    for (int i = 0; i < 256; ++i)
        binary.append(char(i));
    // Longer than one IPv4 packet holds: the record goes in two TCP segments.
    QByteArray large(70000, '\0');
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char('a' + i % 26);

    // A UDP exchange over IPv4: the send takes the local port its reply came to.
    send(QStringLiteral("127.0.0.1"), 47001, QStringLiteral("UDP"), "status?\r\n", {});
    receive(QStringLiteral("127.0.0.1"), 47001, 51001, QStringLiteral("UDP"), "status: ok\r\n");
    // Two TCP exchanges with one IPv6 peer, each on its own connection.
    send(QStringLiteral("::1"), 47002, QStringLiteral("TCP"), "GET / HTTP/1.0\r\n\r\n", {});
    receive(QStringLiteral("::1"), 47002, 51002, QStringLiteral("TCP"), "HTTP/1.0 200 OK\r\n\r\nhello");
    send(QStringLiteral("::1"), 47002, QStringLiteral("TCP"), binary, {});
    receive(QStringLiteral("::1"), 47002, 51003, QStringLiteral("TCP"), binary.right(17));
    // SSL to a host name (never resolved) and a reply from an address over TLS.
    send(QStringLiteral("printer.local"), 47443, QStringLiteral("SSL"), "PRINT status\n", {});
    // The reply comes from an address, not from the name that was sent to, so the send to
    // printer.local gets no port from it and its expected source port stays 0.
    receive(QStringLiteral("10.1.2.3"), 47443, 51004, QStringLiteral("SSL"), "ready\n");
    // Failed sends: left out of the capture.
    send(QStringLiteral("127.0.0.1"), 1, QStringLiteral("TCP"), "nobody", QStringLiteral("Failed to connect"));
    // The two failed sends are the 2 that the export messages and failedSends are compared with.
    send(QStringLiteral("localhost"), 47005, QStringLiteral("UDP"), "nobody", QStringLiteral("Host not found"));
    // The servers: a TCP client's large block, a datagram to a host name's stand-in.
    receive(QStringLiteral("10.0.0.7"), 41822, 5005, QStringLiteral("TCP"), large);
    send(QStringLiteral("localhost"), 47006, QStringLiteral("UDP"), binary.left(3), {});
    // An empty datagram still has to give one packet. The zone %lo is dropped from the expected
    // address, which becomes fe80::1.
    receive(QStringLiteral("fe80::1%lo"), 5353, 5005, QStringLiteral("UDP"), QByteArray());

    // What each record becomes, from the records as stored, oldest first.
    QList<Expected> expected;
    const QList<PacketEntityRef> records = context.fetch(PacketQuery::Traffic);
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        const PacketEntity &r = **it;
        if (!r.errorstring().value_or(QString()).isEmpty())
            continue;
        Expected e;
        e.id = r.id()->toString(QUuid::WithoutBraces);
        e.timestampMs = r.timestamp()->toMSecsSinceEpoch();
        e.tcp = r.tcporudp() != u"UDP";
        e.ssl = r.tcporudp() == u"SSL";
        e.payload = hexToData(*r.hexstring());
        // A received record names You as its receiver. The peer is then the sender, otherwise the
        // receiver.
        const bool received = r.toip() == u"You";
        QString peer = received ? *r.fromip() : *r.toip();
        QHostAddress address;
        if (address.setAddress(peer)) {
            address.setScopeId({});
            peer = address.toString();
        } else {
            e.hostName = peer;
            peer = PcapngWriter::standInAddress(peer).toString();
            address.setAddress(peer);
        }
        // The local end is the loopback address of the peer's family, since one packet cannot mix
        // IPv4 and IPv6 addresses.
        const QString local = address.protocol() == QAbstractSocket::IPv4Protocol ? QStringLiteral("127.0.0.1")
                                                                                 : QStringLiteral("::1");
        e.source = received ? peer : local;
        e.destination = received ? local : peer;
        e.sourcePort = quint16(received ? r.fromport() : 0); // a send's port: checked below
        // The port is the destination in both directions: the peer's port for a send, the local
        // port for a received record.
        e.destinationPort = quint16(r.port());
        expected << e;
    }
    // The sends with a reply take its local port.
    const QHash<QString, quint16> replied{{QStringLiteral("status?\r\n"), 51001},
                                          {QStringLiteral("GET / HTTP/1.0\r\n\r\n"), 51002},
                                          {QString::fromLatin1(binary), 51003}};
    for (Expected &e : expected) {
        // A send is matched to its reply's port by its payload, so an answered send needs a
        // payload that no other send uses. Sends that are not in the table keep 0.
        if (e.sourcePort == 0)
            e.sourcePort = replied.value(QString::fromLatin1(e.payload), 0);
    }
    return expected;
}

void PcapngExportTest::frameChecksums_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QByteArray>("payload");
    // With a payload of three bytes the segment has 11, so the last byte has to be summed as if a
    // zero byte followed it.
    QTest::newRow("udp4 odd length") << false << "192.0.2.1" << "127.0.0.1" << QByteArray("abc");
    QTest::newRow("udp6 empty") << false << "::1" << "2001:db8::5" << QByteArray();
    QTest::newRow("tcp4") << true << "127.0.0.1" << "10.0.0.7" << QByteArray("\xff\xff\x00\x01", 4);
    // 2500 words of fefe sum to 163195000, far above 16 bits, so the carries have to be folded
    // back in.
    QTest::newRow("tcp6 long") << true << "::1" << "2001:db8::1" << QByteArray(5000, '\xfe');
}

// The checksums verify as a receiver verifies them: summed over the pseudo-header and the
// segment with its checksum in place, the sum comes out 0 (and the IPv4 header's too).
void PcapngExportTest::frameChecksums()
{
    QFETCH(bool, tcp);
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QByteArray, payload);
    const Pcapng::Endpoint from{QHostAddress(source), 4000};
    const Pcapng::Endpoint to{QHostAddress(destination), 5000};
    const bool ipv6 = from.address.protocol() == QAbstractSocket::IPv6Protocol;
    const QByteArray frame = Pcapng::frame(tcp ? Pcapng::Transport::Tcp : Pcapng::Transport::Udp, from, to, payload,
                                           true, {123456, 654321}, 7);
    const int ipHeader = ipv6 ? 40 : 20;
    // The Ethernet header takes 14 bytes, and the IP headers are expected without options or
    // extensions: 20 bytes for IPv4, 40 for IPv6.
    const QByteArray segment = frame.mid(14 + ipHeader);
    QCOMPARE(segment.size(), (tcp ? 20 : 8) + payload.size());
    QCOMPARE(segment.right(payload.size()), payload);
    // Source and destination stand next to each other in both headers: from byte 8 in IPv6 (2 x 16
    // bytes) and from byte 12 in IPv4 (2 x 4 bytes).
    QByteArray pseudo = frame.mid(14 + (ipv6 ? 8 : 12), ipv6 ? 32 : 8);
    const auto length = quint16(segment.size());
    // The rest of the pseudo-header differs. IPv6 has a 32-bit length, three zero bytes and the
    // protocol; IPv4 has a zero byte, the protocol and a 16-bit length. For the 5000-byte TCP row
    // the length is 5020, bytes 13 9c.
    if (ipv6)
        pseudo += QByteArray("\0\0", 2) + char(length >> 8) + char(length) + QByteArray("\0\0\0", 3) + char(tcp ? 6 : 17);
    else
        pseudo += QByteArray(1, '\0') + char(tcp ? 6 : 17) + char(length >> 8) + char(length);
    // The Internet checksum is the complement of the sum, so a segment with the right checksum in
    // it gives 0.
    QCOMPARE(Pcapng::internetChecksum(pseudo + segment), quint16(0));
    if (!ipv6)
        QCOMPARE(Pcapng::internetChecksum(frame.mid(14, 20)), quint16(0));
}

void PcapngExportTest::checkCapture(const QString &file, const QList<Expected> &expected)
{
    QString error;
    const QList<Row> rows = readCapture(m_tshark, file, &error);
    QVERIFY2(!rows.isEmpty(), qPrintable(error));

    // Each direction's next sequence number, as the packets so far leave it.
    QHash<QString, quint32> nextSequence;
    qsizetype row = 0;
    for (const Expected &e : expected) {
        QByteArray payload;
        // One record takes one packet or several. The body runs at least once, so a record with an
        // empty payload must have a packet too, and it repeats while the next packet's comment
        // names the same record.
        do {
            QVERIFY2(row < rows.size(), qPrintable(QStringLiteral("no packet for record %1").arg(e.id)));
            const Row &p = rows[row++];
            const QString where = QStringLiteral("packet %1 (record %2)").arg(row).arg(e.id);
            QVERIFY2(p[QStringLiteral("frame.comment")].split(u'|').contains(QStringLiteral("Record ") + e.id),
                     qPrintable(where));
            QCOMPARE(p[QStringLiteral("frame.time_epoch")], epochText(e.timestampMs));
            const bool v4 = !p[QStringLiteral("ip.src")].isEmpty();
            QCOMPARE(p[v4 ? QStringLiteral("ip.src") : QStringLiteral("ipv6.src")], e.source);
            QCOMPARE(p[v4 ? QStringLiteral("ip.dst") : QStringLiteral("ipv6.dst")], e.destination);
            // The fixture's host names are all destinations of sends.
            if (!e.hostName.isEmpty())
                QCOMPARE(p[QStringLiteral("ipv6.dst_host")], e.hostName);
            // Only IPv4 headers carry a checksum. The status 1 is tshark's value for one it
            // verified as good.
            if (v4)
                QCOMPARE(p[QStringLiteral("ip.checksum.status")], QStringLiteral("1"));
            const QString proto = e.tcp ? QStringLiteral("tcp") : QStringLiteral("udp");
            QCOMPARE(p[proto + QStringLiteral(".checksum.status")], QStringLiteral("1"));
            if (e.sourcePort != 0)
                QCOMPARE(p[proto + QStringLiteral(".srcport")].toUInt(), uint(e.sourcePort));
            else
                QVERIFY2(p[proto + QStringLiteral(".srcport")].toUInt() >= 49152, qPrintable(where));
            QCOMPARE(p[proto + QStringLiteral(".dstport")].toUInt(), uint(e.destinationPort));
            QVERIFY2(p[QStringLiteral("_ws.malformed")].isEmpty(), qPrintable(where));
            // tshark sets these flags for gaps, retransmissions and the like, so an empty field
            // means it found nothing odd in the TCP stream.
            QCOMPARE(p[QStringLiteral("tcp.analysis.flags")], QString());
            if (e.ssl)
                QVERIFY2(p[QStringLiteral("frame.comment")].contains(QStringLiteral("TLS")), qPrintable(where));
            payload += QByteArray::fromHex(p[proto + QStringLiteral(".payload")].toLatin1());
            if (e.tcp) {
                // Both keys are built alike with the ends swapped, so back is the key that a
                // packet in the other direction has as flow. From ::1 port 51002 to ::1 port
                // 47002, flow is 51002::1>::147002 and back is 47002::1>::151002.
                const QString flow = p[QStringLiteral("tcp.srcport")] + e.source + u'>' + e.destination
                    + p[QStringLiteral("tcp.dstport")];
                const QString back = p[QStringLiteral("tcp.dstport")] + e.destination + u'>' + e.source
                    + p[QStringLiteral("tcp.srcport")];
                const quint32 sequence = p[QStringLiteral("tcp.seq_raw")].toUInt();
                // The first packet of a direction sets the start. From then on each must continue
                // where the last one ended, and acknowledge all that the other direction has sent
                // so far.
                if (nextSequence.contains(flow))
                    QCOMPARE(sequence, nextSequence[flow]);
                if (nextSequence.contains(back))
                    QCOMPARE(p[QStringLiteral("tcp.ack_raw")].toUInt(), nextSequence[back]);
                // The addition wraps at 32 bits, as TCP sequence numbers do.
                nextSequence[flow] = sequence + p[QStringLiteral("tcp.len")].toUInt();
            }
        } while (row < rows.size() && rows[row][QStringLiteral("frame.comment")].contains(e.id));
        QCOMPARE(payload, e.payload);
    }
    // No packet may be left over, for instance one for a failed send.
    QCOMPARE(row, rows.size());
}

void PcapngExportTest::prepareProgram(QProcess &process) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_home.path(QString()));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path(QStringLiteral("config")));
    process.setProcessEnvironment(env);
    // Relative names such as nowhere/log.pcapng and data in exportErrors are resolved from here.
    process.setWorkingDirectory(m_home.path(QString()));
}

void PcapngExportTest::captureReadsBackAsRecorded()
{
    if (m_tshark.isEmpty())
        QSKIP("tshark is not installed (scripts/install-deps installs it)");
    const QString file = m_home.path(QStringLiteral("log.pcapng"));
    QProcess process;
    prepareProgram(process);
    process.start(QStringLiteral(WIRELARK_EXECUTABLE), {QStringLiteral("log"), QStringLiteral("--pcapng"), file});
    QVERIFY(process.waitForFinished(60000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 0);
    // The summary goes to stderr, and stdout must stay empty here: with - as the file it carries
    // the capture itself.
    QVERIFY2(err.contains(QStringLiteral("Exported %1 records to %2; 2 failed sends left out.")
                              .arg(m_expected.size())
                              .arg(file)),
             qPrintable(err));
    QVERIFY(process.readAllStandardOutput().isEmpty());
    checkCapture(file, m_expected);
    if (QTest::currentTestFailed())
        return;

    // The walk on a connection of its own (the screen's) writes the same file.
    const QString other = m_home.path(QStringLiteral("screen.pcapng"));
    // The files are compared whole, so nothing in a capture may depend on the moment of the export
    // or on its file name, and the source ports picked for unanswered sends must come out the same
    // each time.
    const ExportResult outcome = trafficExportJob(m_storePath, other)->run();
    QVERIFY2(outcome.ok(), qPrintable(outcome.error));
    QCOMPARE(outcome.written, qint64(m_expected.size()));
    QCOMPARE(outcome.failedSends, qint64(2));
    QFile a(file), b(other);
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    QCOMPARE(a.readAll(), b.readAll());

    // "-" writes the capture to stdout.
    process.start(QStringLiteral(WIRELARK_EXECUTABLE),
                  {QStringLiteral("log"), QStringLiteral("--pcapng"), QStringLiteral("-"), QStringLiteral("--limit"),
                   QStringLiteral("3")});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const QString piped = m_home.path(QStringLiteral("piped.pcapng"));
    QFile pipedFile(piped);
    QVERIFY(pipedFile.open(QIODevice::WriteOnly));
    pipedFile.write(process.readAllStandardOutput());
    pipedFile.close();
    // --limit 3: the three newest records, still oldest first.
    checkCapture(piped, m_expected.mid(m_expected.size() - 3));
}

void PcapngExportTest::exportErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    // Status 1 stands for a file that cannot be written, 2 in the last row for arguments that do
    // not go together.
    QTest::newRow("missing folder") << QStringList{QStringLiteral("--pcapng"), QStringLiteral("nowhere/log.pcapng")}
                                    << 1 << "Error: Cannot write nowhere/log.pcapng";
    QTest::newRow("a folder") << QStringList{QStringLiteral("--pcapng"), QStringLiteral("data")} << 1
                              << "Error: Cannot write data: it is a folder. Nothing was exported.";
    // A pipe stays a pipe: renaming a capture over it would replace it.
    const QByteArray pipe = QFile::encodeName(m_home.path(QStringLiteral("pipe")));
    if (!QFileInfo::exists(QString::fromLocal8Bit(pipe)))
        QVERIFY(::mkfifo(pipe.constData(), 0600) == 0);
    QTest::newRow("a pipe") << QStringList{QStringLiteral("--pcapng"), QStringLiteral("pipe")} << 1
                            << "Error: Cannot write pipe: it is not a regular file. Nothing was exported.";
    QTest::newRow("with --follow") << QStringList{QStringLiteral("--pcapng"), QStringLiteral("x.pcapng"),
                                                  QStringLiteral("--follow")}
                                   << 2 << "--pcapng writes a capture; it does not go with --follow.";
}

void PcapngExportTest::exportErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, message);
    // Hidden names are listed as well, so a leftover temporary file shows up even if its name
    // begins with a dot.
    const QStringList before = QDir(m_home.path(QString())).entryList(QDir::AllEntries | QDir::Hidden);
    QProcess process;
    prepareProgram(process);
    process.start(QStringLiteral(WIRELARK_EXECUTABLE), QStringList{QStringLiteral("log")} + arguments);
    QVERIFY(process.waitForFinished(60000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), status);
    QVERIFY2(err.contains(message), qPrintable(err));
    // Nothing half-written, no spool, left behind.
    QCOMPARE(QDir(m_home.path(QString())).entryList(QDir::AllEntries | QDir::Hidden), before);
}

// The search of the log and of the screen chooses what is exported: only the UDP records here.
void PcapngExportTest::searchChoosesTheRecords()
{
    if (m_tshark.isEmpty())
        QSKIP("tshark is not installed (scripts/install-deps installs it)");
    QList<Expected> udp;
    for (const Expected &e : m_expected) {
        // The UDP exchange is kept whole, send and reply, so the send can still be expected to
        // take the reply's local port.
        if (!e.tcp)
            udp << e;
    }
    // The search must keep some records and drop some, or the test would prove nothing.
    QVERIFY(!udp.isEmpty() && udp.size() < m_expected.size());

    const QString file = m_home.path(QStringLiteral("udp.pcapng"));
    QProcess process;
    prepareProgram(process);
    process.start(QStringLiteral(WIRELARK_EXECUTABLE),
                  {QStringLiteral("log"), QStringLiteral("--pcapng"), file, QStringLiteral("--method"),
                   QStringLiteral("udp")});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    checkCapture(file, udp);
    if (QTest::currentTestFailed())
        return;

    TrafficFilter filter;
    filter.methods = TrafficFilter::Udp;
    const QString other = m_home.path(QStringLiteral("udp-screen.pcapng"));
    const ExportResult outcome = trafficExportJob(m_storePath, other, filter)->run();
    QVERIFY2(outcome.ok(), qPrintable(outcome.error));
    QCOMPARE(outcome.written, qint64(udp.size()));
    QFile a(file), b(other);
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    QCOMPARE(a.readAll(), b.readAll());
}

void PcapngExportTest::screenControllerExports()
{
    auto store = openStore(m_storePath);
    QVERIFY(store);
    ExportController controller;
    controller.setKind(ExportController::Traffic);
    // Each part is padded with zeros, so a quarter past three gives 031500.
    QVERIFY(ExportController::suggestedCaptureName(QDateTime(QDate(2026, 12, 19), QTime(3, 15)))
            == QStringLiteral("wirelark-20261219-031500.pcapng"));
    QVERIFY(controller.suggestedFile().fileName().startsWith(QStringLiteral("wirelark-")));

    // Without a store it says so at once.
    controller.exportTo(QUrl::fromLocalFile(m_home.path(QStringLiteral("none.pcapng"))));
    // Refusals of this kind are settled inside exportTo: the state is right when the call returns,
    // without waiting for finished.
    QVERIFY(controller.failed());
    QVERIFY(!controller.busy());

    controller.setViewContext(&store->container().viewContext());
    // A relative path or a name field left empty: said at once, nothing written.
    for (const QUrl &url : {QUrl(QStringLiteral("log.pcapng")), QUrl::fromLocalFile(m_home.path(QStringLiteral(".pcapng")))}) {
        controller.exportTo(url);
        QVERIFY(controller.failed());
        QVERIFY(!controller.busy());
    }
    QVERIFY(!QFile::exists(m_home.path(QStringLiteral(".pcapng"))));
    // The spies start after the refusals above, so the two changes of busy counted below belong to
    // the real export alone.
    QSignalSpy finished(&controller, &ExportController::finished);
    QSignalSpy busy(&controller, &ExportController::busyChanged);
    const QString file = m_home.path(QStringLiteral("from-screen.pcapng"));
    controller.exportTo(QUrl::fromLocalFile(file));
    // The export is still running when the call returns, and finished arrives while wait() runs
    // the event loop.
    QVERIFY(controller.busy());
    QVERIFY(finished.wait(30000));
    QCOMPARE(busy.count(), 2);
    QVERIFY(!controller.busy());
    QVERIFY(!controller.failed());
    QCOMPARE(controller.message(), QStringLiteral("Exported %1 records to %2; 2 failed sends left out.")
                                       .arg(QLocale().toString(m_expected.size()), file));
    QVERIFY(QFileInfo(file).size() > 70000);

    // Canceled: no capture, nothing beside it.
    const QStringList before = QDir(m_home.path(QString())).entryList(QDir::AllEntries | QDir::Hidden);
    const std::unique_ptr<ExportJob> canceled = trafficExportJob(m_storePath, m_home.path(QStringLiteral("stopped.pcapng")));
    // Canceling before run() makes the outcome the same each time; a cancel during the run would
    // depend on timing.
    canceled->cancel();
    const ExportResult stopped = canceled->run();
    QVERIFY(stopped.canceled);
    QVERIFY(!stopped.ok());
    QCOMPARE(QDir(m_home.path(QString())).entryList(QDir::AllEntries | QDir::Hidden), before);

    // A folder as the target: the error, said on the screen.
    controller.exportTo(QUrl::fromLocalFile(m_home.path(QStringLiteral("data"))));
    QVERIFY(finished.wait(30000));
    QVERIFY(controller.failed());
    QVERIFY2(controller.message().contains(QStringLiteral("it is a folder")), qPrintable(controller.message()));
    controller.dismissMessage();
    QCOMPARE(controller.message(), QString());
}

// Creates an application object without a GUI: the waits for signals need its event loop, and no
// display is needed.
QTEST_GUILESS_MAIN(PcapngExportTest)
#include "tst_pcapngexport.moc"
