// The traffic screen's controller and its row model, as the screen drives them: over a real
// store file, with the real clipboard of the (offscreen) platform, and sending again through
// the real engine to listeners of the test's own on 127.0.0.1.

#include "packet/payload.h"
#include "engine/packetnetwork.h"
#include "store/packetactions.h"
#include "models/packetlistmodel.h"
#include "store/persistence.h"
#include "settings/settings.h"
#include "controllers/packeteditcontroller.h"
#include "controllers/trafficcontroller.h"
#include "models/trafficrowmodel.h"
#include "packet/delivery.h"
#include "packet/tls.h"

#include "support/closedport.h"
#include "support/teststore.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QGuiApplication>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// In this mode a breach of the item model contract, such as a row inserted without its begin and
// end calls, fails the running test.
constexpr auto reporting = QAbstractItemModelTester::FailureReportingMode::QtTest;

} // namespace

// Qt Test runs the private slots one after another, with init() before each, so every test and
// every data row gets a store and a settings file of its own. A test writes its log with record(),
// builds the controller with screen(), adds engine() if something is to be sent, and then reads
// rows through role(). Records are written before the screen where a test needs a log already
// there, and after it where live updates are the point.
class TestTrafficScreen : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Members are destroyed in reverse order, so the store and the settings go before the
    // directory that holds their files.
    std::unique_ptr<PersistenceController> m_store;
    std::unique_ptr<Settings> m_settings;
    // Goes into the file names in init(), so no test opens a file that an earlier one has written.
    int m_number = 0;

    // Reads through m_store, so it may be called only after init() has opened the store. The
    // reference belongs to that store and dies with it at the next init().
    ViewContext &context() { return m_store->container().viewContext(); }

    // A traffic record as the engine writes one; `ascii` is also its HEX form's source.
    PacketEntityRef record(const QString &ascii, qint64 msecs, const QString &toip = QStringLiteral("You"))
    {
        // The entity is made in the store's context and filled field by field; it counts as part
        // of the log through setTraffic(1) and reaches the store with the save at the end. Tests
        // that need other values change the returned entity and save again.
        const PacketEntityRef r = context().createEntity();
        r->setId(QUuid::createUuid());
        r->setName(QStringLiteral("traffic"));
        r->setAsciistring(ascii);
        // The escapes in the text stand for bytes here: the five characters \ff\n become the two
        // bytes "ff 0a".
        r->setHexstring(asciiToHex(ascii));
        r->setErrorstring(QString());
        r->setToip(toip);
        r->setFromip(QStringLiteral("10.0.0.2"));
        // The two ports differ on purpose: a check for 40000 or 5005 tells whether the sender's or
        // the destination's end was taken.
        r->setFromport(40000);
        r->setPort(5005);
        r->setTcporudp(QStringLiteral("UDP"));
        // The time decides the row: the log shows the newest first, so the record with the largest
        // msecs is row 0 whatever the order of the calls.
        r->setTimestamp(QDateTime::fromMSecsSinceEpoch(msecs));
        r->setTraffic(1);
        // Saved once per record, so a screen that is already open sees each record as a change of
        // its own.
        context().save();
        return r;
    }

    std::unique_ptr<TrafficController> screen()
    {
        // The controller gets plain pointers to the fixture's settings and context. It has to be
        // gone before the next init() replaces both, which holds as long as each test keeps it in
        // a local variable.
        auto controller = std::make_unique<TrafficController>();
        controller->setSettings(m_settings.get());
        controller->setViewContext(&context());
        return controller;
    }

    static QVariant role(const TrafficController &c, int row, int role)
    {
        // Goes through an index and data(), the way a view reads a row, so the checks cover the
        // model's mapping from row to record too.
        return c.model()->index(row, 0).data(role);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Sends the standard writable locations to test directories, so that code that asks for
        // them doesn't touch the user's own files.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    void init()
    {
        ++m_number;
        // The old store is closed first, before the next one is opened under a new name.
        m_store.reset();
        m_store = openStore(m_dir.filePath(QStringLiteral("store%1.sqlite").arg(m_number)));
        QVERIFY(m_store);
        // The new file holds no values yet, so a test that sets no render mode starts in "ascii".
        m_settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings%1.ini").arg(m_number)));
    }

    // An engine of the test's own: its UDP socket on a free port, no TCP server.
    std::unique_ptr<PacketNetwork> engine()
    {
        // Qt Test runs only slots that return void and take no arguments, so this helper can stand
        // among the test slots without being run as a test.
        ListenerOverrides overrides;
        // Port 0 leaves the choice to the system, so the engine can't collide with a port already
        // in use.
        overrides.udpPort = QStringLiteral("0");
        overrides.tcpOn = false;
        auto network = std::make_unique<PacketNetwork>(*m_settings, overrides);
        // Without the periodic timer nothing happens behind the test's back, and whatever a test
        // waits for has to arrive without a tick.
        network->timer().stop();
        return network;
    }

    // A controller without settings, context or engine has no model. It still answers with
    // defaults, and the actions have to return quietly instead of reaching for what isn't set.
    void worksWithPartialSetUp()
    {
        TrafficController bare;
        QCOMPARE(bare.count(), 0);
        QCOMPARE(bare.title(), QStringLiteral("Traffic"));
        QCOMPARE(bare.renderMode(), QStringLiteral("ascii"));
        bare.clearTraffic();
        bare.nextRenderMode();
        bare.toggleLineLimit(0);
        bare.copyPayload(0);
        QVERIFY(!bare.model());
    }

    // The title follows the log live; new records come in at the top.
    void titleAndRowsFollowTheLog()
    {
        auto traffic = screen();
        // The tester listens to the model for the rest of the test and checks its consistency at
        // each change, so the insertions below are verified as they happen.
        QAbstractItemModelTester tester(traffic->model(), reporting);
        QCOMPARE(traffic->title(), QStringLiteral("Traffic"));
        QSignalSpy counted(traffic.get(), &TrafficController::countChanged);
        record(QStringLiteral("first"), 1000);
        QCOMPARE(traffic->title(), QStringLiteral("Traffic (1)"));
        // The times run from 2000 to 2010, all later than "first", so "r10" ends up at row 0. With
        // the first record that makes 1 + 11 = 12.
        for (int i = 0; i < 11; ++i)
            record(QStringLiteral("r%1").arg(i), 2000 + i);
        QCOMPARE(traffic->title(), QStringLiteral("Traffic (12)"));
        // One signal for each saved record: none is lost and none is doubled.
        QCOMPARE(counted.size(), 12);
        QCOMPARE(role(*traffic, 0, PacketListModel::AsciistringRole).toString(), QStringLiteral("r10"));
        QCOMPARE(role(*traffic, 0, PacketListModel::DirectionLineRole).toString(), QStringLiteral("From 10.0.0.2:40000"));
    }

    void clearTrafficKeepsStoredPackets()
    {
        const PacketEntityRef kept = context().createEntity();
        kept->setName(QStringLiteral("kept"));
        // Traffic 0 marks a stored packet and 1 a log record, both kept as the same kind of
        // entity. Clearing has to tell them apart by this field.
        kept->setTraffic(0);
        context().save();
        for (int i = 0; i < 30; ++i)
            record(QStringLiteral("r%1").arg(i), 1000 + i);
        auto traffic = screen();
        QAbstractItemModelTester tester(traffic->model(), reporting);
        // Expands the top row, so that the check at the end would notice state left over from
        // before the clear.
        traffic->toggleLineLimit(0);
        QSignalSpy removed(traffic->model(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(traffic->model(), &QAbstractItemModel::modelReset);
        traffic->clearTraffic();
        QCOMPARE(traffic->count(), 0);
        QCOMPARE(traffic->title(), QStringLiteral("Traffic"));
        // All 30 rows go in one removal. A reset would also empty the list, but it would make a
        // view drop its state, so it is ruled out in the next check.
        QCOMPARE(removed.size(), 1);
        QCOMPARE(reset.size(), 0);
        QCOMPARE(context().count(PacketQuery::StoredPackets), 1);
        // A record after the clear starts with a fresh row state.
        record(QStringLiteral("after"), 5000);
        QCOMPARE(role(*traffic, 0, TrafficRowModel::ExpandedRole).toBool(), false);
    }

    // The modes go round: ascii, hex, raw and back to ascii. The last row stores "ASCII" in
    // capitals, which is not a mode: it has no text and no symbol, and stepping on leaves it as it
    // is.
    void nextRenderMode_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("ascii") << "ascii" << "hex" << "ASCII" << "doc.plaintext";
        QTest::newRow("hex") << "hex" << "raw" << "HEX" << "chevron.left.slash.chevron.right";
        QTest::newRow("raw") << "raw" << "ascii" << "RAW" << "doc.richtext";
        QTest::newRow("other text stays") << "ASCII" << "ASCII" << "" << "";
    }
    void nextRenderMode()
    {
        QFETCH(QString, stored);
        QFETCH(QString, next);
        QFETCH(QString, text);
        QFETCH(QString, symbol);
        m_settings->setRenderMode(stored);
        auto traffic = screen();
        QCOMPARE(traffic->renderModeText(), text);
        QCOMPARE(traffic->renderModeSymbol(), symbol);
        // Set up after the stored mode is written, so it counts only what nextRenderMode() writes:
        // one change for a known mode, none for other text.
        QSignalSpy written(m_settings.get(), &Settings::valueChanged);
        traffic->nextRenderMode();
        QCOMPARE(m_settings->renderMode(), next);
        QCOMPARE(written.size(), stored == next ? 0 : 1);
        // Kept for the next screen and the next launch.
        Settings again(m_settings->fileName());
        // A second object on the same file reads the new mode, which shows that it isn't kept only
        // in the first object.
        QCOMPARE(again.renderMode(), next);
    }

    void threeStepsComeBackAndRowsRedraw()
    {
        // With the C++ escapes resolved this is the text \ff\n, five characters that stand for two
        // bytes.
        record(QStringLiteral("\\ff\\n"), 1000);
        auto traffic = screen();
        QSignalSpy changed(traffic->model(), &QAbstractItemModel::dataChanged);
        QStringList payloads;
        for (int i = 0; i < 3; ++i) {
            payloads << role(*traffic, 0, TrafficRowModel::PayloadRole).toString();
            traffic->nextRenderMode();
        }
        QCOMPARE(traffic->renderMode(), QStringLiteral("ascii"));
        // One record in three forms: the ASCII text keeps its escapes, the hex form lists the
        // bytes ff and 0a, and raw decodes them. A lone ff is not valid UTF-8 and becomes the
        // replacement character; 0a becomes a real line end.
        QCOMPARE(payloads, QStringList({"\\ff\\n", "ff 0a", QStringLiteral("\ufffd\n")}));
        // Each change of mode announces the rows once. Without that signal a view would go on
        // showing the payload in the previous mode.
        QCOMPARE(changed.size(), 3);
        // An unknown mode gives an empty payload, not the text of the mode before it.
        m_settings->setRenderMode(QStringLiteral("other"));
        QCOMPARE(role(*traffic, 0, TrafficRowModel::PayloadRole).toString(), QString());
    }

    // Expanded and copied belong to the record: a new record above moves them along.
    void rowStateBelongsToTheRecord()
    {
        record(QStringLiteral("older"), 1000);
        record(QStringLiteral("newer"), 2000);
        auto traffic = screen();
        QAbstractItemModelTester tester(traffic->model(), reporting);
        // Row 1 is "older", as the newer record stands above it. Both states are set on this row
        // only, so the checks can tell them from row 0.
        traffic->toggleLineLimit(1);
        traffic->copyPayload(1);
        QVERIFY(role(*traffic, 1, TrafficRowModel::ExpandedRole).toBool());
        QVERIFY(role(*traffic, 1, TrafficRowModel::CopiedRole).toBool());
        QVERIFY(!role(*traffic, 0, TrafficRowModel::ExpandedRole).toBool());
        // The insertion at the top moves "older" from row 1 to row 2. State kept by row number
        // would now show on "newer" instead.
        record(QStringLiteral("newest"), 3000);
        QCOMPARE(role(*traffic, 2, PacketListModel::AsciistringRole).toString(), QStringLiteral("older"));
        QVERIFY(role(*traffic, 2, TrafficRowModel::ExpandedRole).toBool());
        QVERIFY(role(*traffic, 2, TrafficRowModel::CopiedRole).toBool());
        QVERIFY(!role(*traffic, 1, TrafficRowModel::ExpandedRole).toBool());
        // A second tap collapses; copied stays, also through a change of mode.
        traffic->toggleLineLimit(2);
        traffic->nextRenderMode();
        QVERIFY(!role(*traffic, 2, TrafficRowModel::ExpandedRole).toBool());
        QVERIFY(role(*traffic, 2, TrafficRowModel::CopiedRole).toBool());
    }

    void copyPayload_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("ascii");
        QTest::addColumn<QString>("clipboard");
        // The doubled backslashes make these payloads text with escapes. In ascii mode that text
        // is copied as it stands; in raw mode the clipboard gets a real carriage return and line
        // feed.
        QTest::newRow("ascii") << "ascii" << "GET /\\r\\n" << "GET /\\r\\n";
        QTest::newRow("hex") << "hex" << "GET /\\r\\n" << "47 45 54 20 2f 0d 0a";
        QTest::newRow("raw reads the bytes") << "raw" << "GET /\\r\\n" << "GET /\r\n";
        QTest::newRow("raw, ill-formed byte") << "raw" << "\\ff" << QStringLiteral("\ufffd");
        QTest::newRow("empty payload") << "ascii" << "" << "";
        QTest::newRow("other mode copies nothing") << "plain" << "GET /" << "untouched";
    }
    void copyPayload()
    {
        QFETCH(QString, mode);
        QFETCH(QString, ascii);
        QFETCH(QString, clipboard);
        m_settings->setRenderMode(mode);
        record(ascii, 1000);
        auto traffic = screen();
        // A known text goes in first, so that a copy that writes nothing can be told from one that
        // writes an empty payload.
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        traffic->copyPayload(0);
        QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
        // Holds for each data row, so the mark is also set for an empty payload and for a mode
        // that leaves the clipboard alone.
        QVERIFY(role(*traffic, 0, TrafficRowModel::CopiedRole).toBool());
    }

    // The desktop table's columns: the direction as a word, the other end (an IPv6 address
    // in brackets), the length in bytes, a reply's round trip, the payload's start on one line.
    void tableColumns_data()
    {
        QTest::addColumn<QString>("toip");
        QTest::addColumn<QString>("fromip");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("peer");
        // A received record's peer is the sender with its port, 40000; a sent one's is the
        // destination with port 5005. An error text turns "Sent" into "Failed" but leaves the peer
        // as it was.
        QTest::newRow("received") << "You" << "10.0.0.2" << "" << "Received" << "10.0.0.2:40000";
        QTest::newRow("received over IPv6") << "You" << "::1" << "" << "Received" << "[::1]:40000";
        QTest::newRow("sent") << "192.168.1.40" << "You" << "" << "Sent" << "192.168.1.40:5005";
        QTest::newRow("failed") << "192.168.1.40" << "You" << "Failed to connect" << "Failed" << "192.168.1.40:5005";
    }
    void tableColumns()
    {
        QFETCH(QString, toip);
        QFETCH(QString, fromip);
        QFETCH(QString, error);
        QFETCH(QString, direction);
        QFETCH(QString, peer);
        const PacketEntityRef r = record(QStringLiteral("GET /\\r\\n\\tx"), 1000, toip);
        r->setFromip(fromip);
        r->setErrorstring(error);
        r->setRttMs(12.34);
        context().save();
        auto traffic = screen();
        QCOMPARE(role(*traffic, 0, TrafficRowModel::DirectionTextRole).toString(), direction);
        QCOMPARE(role(*traffic, 0, TrafficRowModel::PeerRole).toString(), peer);
        // The escapes count as the bytes they stand for: "GET /" is 5, then \r, \n and \t are 3
        // and "x" is 1, which makes 9.
        QCOMPARE(role(*traffic, 0, TrafficRowModel::LengthRole).toInt(), 9);
        // The stored 12.34 is shown with one decimal.
        QCOMPARE(role(*traffic, 0, TrafficRowModel::RttTextRole).toString(), QStringLiteral("12.3 ms"));
        // Raw text has real line ends and tabs: they show as dots on the row's one line.
        m_settings->setRenderMode(QStringLiteral("raw"));
        QCOMPARE(role(*traffic, 0, TrafficRowModel::PayloadStartRole).toString(), QStringLiteral("GET /\u00b7\u00b7\u00b7x"));
    }

    // The detail: the dump of the bytes, the ASCII and raw views, a summary; a payload
    // beyond the detail's limit shows its start and says so, and Copy still takes it all.
    void recordDetailAndCopy()
    {
        record(QStringLiteral("Hi\\n"), 1000);
        const PacketEntityRef big = record(QString(), 2000);
        // Only the hex form is filled and the ASCII text stays empty, so the detail's raw view and
        // its length have to come from the bytes.
        big->setHexstring(bytesToHex(QByteArray(TrafficController::kDetailBytes + 5, 'a')));
        context().save();
        auto traffic = screen();
        // With two records the last row is 1; a row beyond it gives an empty map.
        QCOMPARE(traffic->recordDetail(2), QVariantMap());

        const QVariantMap small = traffic->recordDetail(1);
        // The line holds the offset, the bytes in pairs, and the printable text. The hex column is
        // padded to full width even for three bytes, and the line feed shows as a dot.
        QCOMPARE(small.value("hexDump").toString(), QStringLiteral("00000000: 4869 0a                                  Hi."));
        QCOMPARE(small.value("ascii").toString(), QStringLiteral("Hi\\n"));
        QCOMPARE(small.value("raw").toString(), QStringLiteral("Hi\n"));
        QCOMPARE(small.value("summary").toString(), QStringLiteral("From 10.0.0.2:40000 \u00b7 UDP \u00b7 3 bytes"));
        QCOMPARE(small.value("note").toString(), QString());

        const QVariantMap cut = traffic->recordDetail(0);
        QCOMPARE(cut.value("length").toInt(), TrafficController::kDetailBytes + 5);
        // The dump has 16 bytes to a line and no line end after the last, hence the + 1. This
        // equality needs a limit that is a multiple of 16; the 5 bytes beyond it add no line.
        QCOMPARE(cut.value("hexDump").toString().count(u'\n') + 1, TrafficController::kDetailBytes / 16);
        QCOMPARE(cut.value("raw").toString().size(), TrafficController::kDetailBytes);
        QVERIFY(!cut.value("note").toString().isEmpty());
        traffic->copyDetail(0, QStringLiteral("raw"));
        // Copying starts from the whole payload again, not from the shortened text in the detail,
        // so the 5 extra bytes are there.
        QCOMPARE(QGuiApplication::clipboard()->text().size(), TrafficController::kDetailBytes + 5);
        QVERIFY(role(*traffic, 0, TrafficRowModel::CopiedRole).toBool());
        traffic->copyDetail(1, QStringLiteral("hexDump"));
        QCOMPARE(QGuiApplication::clipboard()->text(), small.value("hexDump").toString());
        // An unknown part's name copies nothing, so the clipboard still holds the dump from the
        // call before.
        traffic->copyDetail(1, QStringLiteral("other"));
        QCOMPARE(QGuiApplication::clipboard()->text(), small.value("hexDump").toString());
    }

    // ---- Send again ----

    // A sent record and a failed send go out once more as the packet list sends a packet:
    // the listener gets the same bytes, and a new sent record with the same destination,
    // method and payload lands on top; the old record stays and is marked resent.
    void sendAgainPutsTheSameOnTheWire_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("error");
        QTest::newRow("UDP, sent") << "UDP" << "";
        QTest::newRow("TCP, sent") << "TCP" << "";
        QTest::newRow("TCP, failed to connect") << "TCP" << "Failed to connect";
        // The error here is only the text of the old record; its port is the listener's, so this
        // send can succeed.
        QTest::newRow("UDP, port out of range") << "UDP" << "Port out of range";
    }
    void sendAgainPutsTheSameOnTheWire()
    {
        QFETCH(QString, method);
        QFETCH(QString, error);
        QUdpSocket udp;
        QVERIFY(udp.bind(QHostAddress::LocalHost, 0));
        QTcpServer tcp;
        QVERIFY(tcp.listen(QHostAddress::LocalHost, 0));
        QByteArray streamed;
        // Collects the stream in one buffer, since TCP may deliver the payload in several pieces.
        // The wait further down therefore compares the whole buffer and not a single read.
        connect(&tcp, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket *socket = tcp.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [&, socket] { streamed += socket->readAll(); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        const bool isUdp = method == u"UDP";
        // The length is given because the first byte is zero: taken as a plain C string the array
        // would be empty. The bytes are 00, 01, the five of "hello" and ff, 8 in all.
        const QByteArray bytes("\x00\x01hello\xff", 8);
        const QString hex = bytesToHex(bytes);

        // The ASCII text is made from the hex form, so both forms of the old record describe the
        // same bytes, including those that can't be printed.
        const PacketEntityRef old = record(hexToAscii(hex), 1000, QStringLiteral("127.0.0.1"));
        old->setFromip(QStringLiteral("You"));
        old->setFromport(0);
        old->setHexstring(hex);
        old->setTcporudp(method);
        old->setPort(isUdp ? udp.localPort() : tcp.serverPort());
        old->setErrorstring(error);
        old->setRequestpath(QStringLiteral("/status"));
        context().save();

        // The engine is created before the screen that gets a plain pointer to it, so at the end
        // of the test the screen is destroyed first.
        const auto network = engine();
        auto traffic = screen();
        traffic->setNetwork(network.get());
        QAbstractItemModelTester tester(traffic->model(), reporting);
        QVERIFY(role(*traffic, 0, TrafficRowModel::SendableRole).toBool());
        // Both spies start after the set-up, so they see only the rows that the send brings in.
        QSignalSpy inserted(traffic->model(), &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(traffic->model(), &QAbstractItemModel::modelReset);

        traffic->sendAgain(0);
        // The QTRY macros keep the event loop running while they wait; a plain comparison right
        // after sendAgain() could look before the bytes have arrived.
        if (isUdp) {
            QTRY_VERIFY_WITH_TIMEOUT(udp.hasPendingDatagrams(), 5000);
            QCOMPARE(udp.receiveDatagram().data(), bytes);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(streamed, bytes, 5000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(traffic->count(), 2, 5000);
        QCOMPARE(reset.size(), 0);
        // One insertion, with its first row at 0, and no reset: a view keeps its position and the
        // rows it already shows.
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted.first().at(1).toInt(), 0);

        // The fetch returns the newest first, so this is the record of the send just made.
        const PacketEntityRef again = context().fetch(PacketQuery::Traffic).first();
        QVERIFY(again != old);
        QVERIFY(again->id() != old->id());
        QCOMPARE(again->fromip(), QStringLiteral("You"));
        QCOMPARE(again->toip(), QStringLiteral("127.0.0.1"));
        QCOMPARE(again->port(), old->port());
        QCOMPARE(again->tcporudp(), method);
        QCOMPARE(again->hexstring(), hex);
        QCOMPARE(again->asciistring(), old->asciistring());
        QCOMPARE(again->requestpath(), QStringLiteral("/status"));
        // An unset error and an empty one both count as no error.
        QCOMPARE(again->errorstring().value_or(QString()), QString());
        // The old record is now row 1, marked; the new one is not.
        QVERIFY(role(*traffic, 1, TrafficRowModel::ResentRole).toBool());
        QVERIFY(!role(*traffic, 0, TrafficRowModel::ResentRole).toBool());
        // A successful repeat doesn't rewrite history: the old record keeps its own error.
        QCOMPARE(old->errorstring().value_or(QString()), error);
    }

    // A received record was never sent: nothing goes out and nothing is recorded. Rows out of
    // range and a screen without an engine do nothing either.
    void sendAgainLeavesReceivedRecordsAlone()
    {
        record(QStringLiteral("from afar"), 1000);
        const auto network = engine();
        auto traffic = screen();
        QVERIFY(!role(*traffic, 0, TrafficRowModel::SendableRole).toBool());
        // Called before the engine is set, so this is the case of a screen without one. The three
        // calls after setNetwork() cover a received record and rows beyond either end.
        traffic->sendAgain(0);
        traffic->setNetwork(network.get());
        traffic->sendAgain(0);
        traffic->sendAgain(1);
        traffic->sendAgain(-1);
        // Has the engine commit its records now, as its timer is stopped; the count afterwards
        // would then include a record that this test doesn't expect.
        network->commitRecords();
        QCOMPARE(traffic->count(), 1);
        QVERIFY(!role(*traffic, 0, TrafficRowModel::ResentRole).toBool());
    }

    // With a search in force the rows are the search's: the actions and the row's roles take
    // the record shown at that row, never the one at the same row of the whole log.
    void actionsTakeTheSearchedRow()
    {
        QUdpSocket udp;
        QVERIFY(udp.bind(QHostAddress::LocalHost, 0));
        const PacketEntityRef sent = record(QStringLiteral("ping device"), 1000, QStringLiteral("127.0.0.1"));
        sent->setFromip(QStringLiteral("You"));
        // The destination is the test's own listener, so the bytes that arrive there show which
        // record was really sent.
        sent->setPort(udp.localPort());
        context().save();
        record(QStringLiteral("unrelated"), 2000); // row 0 of the whole log, received
        const auto network = engine();
        auto traffic = screen();
        traffic->setNetwork(network.get());
        // In the whole log row 0 is "unrelated", which was received. After the search the same row
        // number has to mean "ping device", which can be sent.
        QVERIFY(!role(*traffic, 0, TrafficRowModel::SendableRole).toBool());

        traffic->setSearchText(QStringLiteral("ping"));
        traffic->applySearch();
        // Polled, so the test doesn't depend on the search finishing inside applySearch().
        QTRY_COMPARE(traffic->shownCount(), 1);
        QVERIFY(role(*traffic, 0, TrafficRowModel::SendableRole).toBool());
        QSignalSpy editor(traffic.get(), &TrafficController::editorRequested);
        traffic->saveAsPacket(0);
        QCOMPARE(editor.size(), 1);
        // A second controller opens the value the signal carried, as the editor would, and shows
        // what was handed over.
        PacketEditController filled;
        filled.setPacket(editor.first().first());
        QCOMPARE(filled.asciiText(), QStringLiteral("ping device"));
        QCOMPARE(filled.address(), QStringLiteral("127.0.0.1"));

        traffic->sendAgain(0);
        QTRY_VERIFY_WITH_TIMEOUT(udp.hasPendingDatagrams(), 5000);
        QCOMPARE(udp.receiveDatagram().data(), QByteArray("ping device"));
        // The new send matches too and lands at the top of the search's rows.
        QTRY_COMPARE_WITH_TIMEOUT(traffic->shownCount(), 2, 5000);
        QVERIFY(role(*traffic, 1, TrafficRowModel::ResentRole).toBool());
    }

    // Under the Failed filter a send that fails again is one more match: it shows at the top
    // of the search's rows and in the title's count, as soon as it is recorded.
    void failedFilterFollowsSendAgain()
    {
        // Gives a local port where nobody listens, so the connection fails quickly. Port 0 would
        // mean that none was found, and the test would have nothing to aim at.
        const ClosedTcpPort closed;
        QVERIFY(closed.port() != 0);
        const PacketEntityRef failed = record(QStringLiteral("status?"), 1000, QStringLiteral("127.0.0.1"));
        failed->setFromip(QStringLiteral("You"));
        failed->setFromport(0);
        failed->setTcporudp(QStringLiteral("TCP"));
        failed->setPort(closed.port());
        // Differs from the text the engine writes, "Failed to connect", so the checks at the end
        // can tell the old record from the new one.
        failed->setErrorstring(QStringLiteral("Connection refused"));
        context().save();
        // Five received records that the filter leaves out: 1 failed + 5 heard gives "1 of 6", and
        // one more failure gives "2 of 7".
        for (int i = 0; i < 5; ++i)
            record(QStringLiteral("heard %1").arg(i), 2000 + i);

        // The engine's one-second watch is stopped: the failure must not wait for its seventh tick.
        const auto network = engine();
        auto traffic = screen();
        traffic->setNetwork(network.get());
        traffic->toggleDirection(QStringLiteral("failed"));
        QTRY_COMPARE(traffic->title(), QStringLiteral("Traffic (1 of 6)"));
        QAbstractItemModelTester tester(traffic->model(), reporting);

        traffic->sendAgain(0);
        QTRY_COMPARE_WITH_TIMEOUT(traffic->count(), 7, 5000);
        QCOMPARE(traffic->shownCount(), 2);
        // The title has a wait of its own, as it may follow the rows a moment later.
        QTRY_COMPARE_WITH_TIMEOUT(traffic->title(), QStringLiteral("Traffic (2 of 7)"), 2000);
        const PacketEntityRef top = traffic->model()->recordAt(0);
        QVERIFY(top && top != failed);
        QCOMPARE(top->errorstring(), QStringLiteral("Failed to connect"));
        // The old failure is still a match and only moves down one row, where it carries the
        // resent mark.
        QCOMPARE(traffic->model()->recordAt(1), failed);
        QVERIFY(role(*traffic, 1, TrafficRowModel::ResentRole).toBool());
    }

    // The detail of a broadcast or multicast record says how it travelled; others say nothing.
    void deliveryLineOfTheDetail()
    {
        const PacketEntityRef plain = record(QStringLiteral("a"), 1000, QStringLiteral("10.0.0.9"));
        const PacketEntityRef broadcast = record(QStringLiteral("b"), 2000, QStringLiteral("10.0.0.255"));
        broadcast->setDelivery(DeliveryDetails{DeliveryDetails::Kind::Broadcast, QString(), std::nullopt}.toStoreText());
        const PacketEntityRef group = record(QStringLiteral("c"), 3000);
        // A multicast record arrives here as a received one, so its destination is "You"; the
        // group's address is known only from the delivery text.
        group->setDelivery(DeliveryDetails{DeliveryDetails::Kind::Multicast, QStringLiteral("ff02::fb"), std::nullopt}
                               .toStoreText());
        context().save();
        auto traffic = screen();
        QCOMPARE(traffic->count(), 3);
        // Newest first.
        QCOMPARE(traffic->deliveryLineAt(0), QStringLiteral("Multicast to group ff02::fb"));
        QCOMPARE(traffic->deliveryLineAt(1), QStringLiteral("Broadcast"));
        QCOMPARE(traffic->deliveryLineAt(2), QString());
        // A row beyond the log gives an empty line, the same answer as a record without delivery
        // details.
        QCOMPARE(traffic->deliveryLineAt(7), QString());
    }

    // ---- Trust this certificate ----

    // Only a failed SSL send that met a certificate offers it; the row shows the certificate
    // and where the pin goes, and trusting pins it there. Every TLS record's detail has its
    // lines, and a record of a packet without verification says so.
    void trustThisCertificate()
    {
        // The 64 hex digits have the length of a SHA-256 fingerprint, 32 bytes. normalizedPin()
        // returns an optional, read directly because this input is well formed; the result is the
        // form in which the pin is compared later.
        const QString fingerprint = *normalizedPin(QString(64, u'c'));
        TlsDetails met;
        // Subject and issuer are the same name, as in a self-signed certificate.
        met.subject = QStringLiteral("CN=printer");
        met.issuer = QStringLiteral("CN=printer");
        met.notBefore = QStringLiteral("2026-12-19T10:00:00Z");
        met.notAfter = QStringLiteral("2026-12-21T10:00:00Z");
        met.fingerprint = fingerprint;
        met.verification = QStringLiteral("failed: The certificate is self-signed, and untrusted");

        const PacketEntityRef insecure = record(QStringLiteral("hi"), 1000, QStringLiteral("192.168.1.9"));
        insecure->setFromip(QStringLiteral("You"));
        insecure->setTcporudp(QStringLiteral("SSL"));
        insecure->setPort(443);
        TlsOptions off;
        off.insecure = true;
        // Two fields with different roles: setTls() stores the options the packet was sent with,
        // setTlsDetails() what the connection met. The "Trust: none" line below reflects the
        // options, the lines after it the details.
        insecure->setTls(off.toStoreText());
        TlsDetails unverified = met;
        unverified.protocol = QStringLiteral("TLS 1.3");
        unverified.cipher = QStringLiteral("TLS_AES_128_GCM_SHA256");
        unverified.verification = QStringLiteral("not verified, verification is off for this packet");
        insecure->setTlsDetails(unverified.toStoreText());
        const PacketEntityRef failed = record(QStringLiteral("hi"), 2000, QStringLiteral("192.168.1.9"));
        failed->setFromip(QStringLiteral("You"));
        failed->setTcporudp(QStringLiteral("SSL"));
        failed->setPort(443);
        failed->setErrorstring(QStringLiteral("TLS handshake failed: The certificate is self-signed, and untrusted"));
        // The details come without a protocol or cipher, as the handshake failed, but they do hold
        // the certificate, and that is what makes the offer possible.
        failed->setTlsDetails(met.toStoreText());
        context().save();

        auto traffic = screen();
        QCOMPARE(traffic->count(), 2);
        // Row 0 is the newer, failed send.
        QVERIFY(traffic->certificateAt(1).isEmpty());
        // Row 1 was sent without an error, so there is nothing to pin: asking for it anyway
        // returns an empty text.
        QVERIFY(traffic->trustCertificate(1).isEmpty());
        // The lines have a fixed order, and the stored ISO times are shown in UTC without their
        // seconds.
        QCOMPARE(traffic->tlsLinesAt(1),
                 (QStringList{"Trust: none, the peer's certificate is not verified", "TLS 1.3, TLS_AES_128_GCM_SHA256",
                              "Certificate: CN=printer; issued by CN=printer; valid from 2026-12-19 10:00 UTC to "
                              "2026-12-21 10:00 UTC",
                              "SHA-256 " + fingerprint,
                              "Verification: not verified, verification is off for this packet"}));
        const QVariantMap shown = traffic->certificateAt(0);
        QCOMPARE(shown.value("fingerprint").toString(), fingerprint);
        QCOMPARE(shown.value("subject").toString(), QStringLiteral("CN=printer"));
        // The store has no packet for this destination yet, so the target is a new one, named
        // after the address and port.
        QCOMPARE(shown.value("target").toString(), QStringLiteral("a new packet \u201c192.168.1.9:443\u201d"));

        QCOMPARE(traffic->trustCertificate(0), QStringLiteral("Pinned on a new packet \u201c192.168.1.9:443\u201d."));
        const QList<PacketEntityRef> packets = context().fetch(PacketQuery::StoredPackets);
        QCOMPARE(packets.size(), 1);
        const Packet pinned = fromEntity(*packets.first());
        // The pin sits on a stored packet that has the record's method and port too, so the next
        // send to this destination can use it.
        QCOMPARE(pinned.tls.pin, fingerprint);
        QCOMPARE(pinned.tcporudp, QStringLiteral("SSL"));
        QCOMPARE(pinned.port, 443);
        // Now the destination has its packet: the next trust goes there, not to a new one.
        QCOMPARE(traffic->certificateAt(0).value("target").toString(),
                 QStringLiteral("the packet \u201c192.168.1.9:443\u201d"));
    }

    // ---- Save as packet ----

    // The editor gets a nameless packet: a sent record's destination, a received record's
    // sender; the record's method and payload either way. It asks for a name, then stores
    // the packet.
    void saveAsPacketFillsTheEditor_data()
    {
        QTest::addColumn<QString>("toip");
        QTest::addColumn<QString>("fromip");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        // The expected port follows the direction: 5005 is the record's destination port, 40000
        // its sender's. The IPv6 address goes to the editor without the brackets that the table
        // puts round it.
        QTest::newRow("sent: its destination") << "192.168.1.40" << "You" << "TCP" << "192.168.1.40" << 5005;
        QTest::newRow("received: its sender") << "You" << "10.0.0.2" << "UDP" << "10.0.0.2" << 40000;
        QTest::newRow("received over TLS: its sender") << "You" << "::1" << "SSL" << "::1" << 40000;
    }
    void saveAsPacketFillsTheEditor()
    {
        QFETCH(QString, toip);
        QFETCH(QString, fromip);
        QFETCH(QString, method);
        QFETCH(QString, address);
        QFETCH(int, port);
        const PacketEntityRef r = record(QStringLiteral("GET /\\r\\n"), 1000, toip);
        r->setFromip(fromip);
        r->setTcporudp(method);
        context().save();

        auto traffic = screen();
        QSignalSpy requested(traffic.get(), &TrafficController::editorRequested);
        // The log has one record, so row 5 doesn't exist and no editor is asked for.
        traffic->saveAsPacket(5);
        QCOMPARE(requested.size(), 0);
        traffic->saveAsPacket(0);
        QCOMPARE(requested.size(), 1);

        PacketEditController editor;
        editor.setViewContext(&context());
        editor.setPacket(requested.first().first());
        // Marks the packet as filled from a record: the editor keeps the title "New packet" even
        // after a name is given and offers no cloud import.
        editor.setFromRecord(true);
        QCOMPARE(editor.name(), QString());
        QCOMPARE(editor.title(), QStringLiteral("New packet"));
        QVERIFY(!editor.showsCloudImport());
        QCOMPARE(editor.address(), address);
        QCOMPARE(editor.portText(), QString::number(port));
        QCOMPARE(editor.methodName(), method);
        QCOMPARE(editor.asciiText(), QStringLiteral("GET /\\r\\n"));
        QCOMPARE(editor.hexText(), QStringLiteral("47 45 54 20 2f 0d 0a"));

        QSignalSpy saved(&editor, &PacketEditController::saved);
        // Without a name the save is refused: it returns false, sets the error and stores nothing.
        // Giving a name clears the error at once, before the next attempt.
        QVERIFY(!editor.savePacket());
        QVERIFY(!editor.nameError().isEmpty());
        QCOMPARE(context().count(PacketQuery::StoredPackets), 0);
        editor.setName(QStringLiteral("Kept"));
        QCOMPARE(editor.nameError(), QString());
        QCOMPARE(editor.title(), QStringLiteral("New packet"));
        QVERIFY(editor.savePacket());
        // One signal after two calls of savePacket(): the refused one sent none.
        QCOMPARE(saved.size(), 1);

        const QList<PacketEntityRef> stored = context().fetch(PacketQuery::StoredPackets);
        QCOMPARE(stored.size(), 1);
        const PacketEntity &packet = *stored.first();
        QCOMPARE(packet.name(), QStringLiteral("Kept"));
        QCOMPARE(packet.toip(), address);
        QCOMPARE(packet.port(), port);
        QCOMPARE(packet.tcporudp(), method);
        QCOMPARE(packet.hexstring(), QStringLiteral("47 45 54 20 2f 0d 0a"));
        // The new entity is a packet and not a second log record, and it has an id of its own.
        QCOMPARE(packet.traffic(), qint16(0));
        QVERIFY(packet.id() != r->id());
        // The record itself stays in the log as it was.
        QCOMPARE(traffic->count(), 1);
        QCOMPARE(r->toip(), toip);
    }
};

// The macro creates a QGuiApplication when Qt GUI is in use, which the clipboard needs. The moc
// output is included after it because a class with Q_OBJECT that is defined in a .cpp file needs
// its meta-object code in the same file.
QTEST_MAIN(TestTrafficScreen)
#include "tst_trafficscreen.moc"
