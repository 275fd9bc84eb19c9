// The traffic screen's controller and its row model, as the screen drives them: over a real
// store file, with the real clipboard of the (offscreen) platform.

#include "model/payload.h"
#include "store/packetlistmodel.h"
#include "store/persistence.h"
#include "store/settings.h"
#include "ui/trafficcontroller.h"
#include "ui/trafficrowmodel.h"

#include "support/teststore.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr auto reporting = QAbstractItemModelTester::FailureReportingMode::QtTest;

} // namespace

class TestTrafficScreen : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<PersistenceController> m_store;
    std::unique_ptr<Settings> m_settings;
    int m_number = 0;

    ViewContext &context() { return m_store->container().viewContext(); }

    // A traffic record as the engine writes one; `ascii` is also its HEX form's source.
    PacketEntityRef record(const QString &ascii, qint64 msecs, const QString &toip = QStringLiteral("You"))
    {
        const PacketEntityRef r = context().createEntity();
        r->setId(QUuid::createUuid());
        r->setName(QStringLiteral("traffic"));
        r->setAsciistring(ascii);
        r->setHexstring(asciiToHex(ascii));
        r->setErrorstring(QString());
        r->setToip(toip);
        r->setFromip(QStringLiteral("10.0.0.2"));
        r->setFromport(40000);
        r->setPort(5005);
        r->setTcporudp(QStringLiteral("UDP"));
        r->setTimestamp(QDateTime::fromMSecsSinceEpoch(msecs));
        r->setTraffic(1);
        context().save();
        return r;
    }

    std::unique_ptr<TrafficController> screen()
    {
        auto controller = std::make_unique<TrafficController>();
        controller->setSettings(m_settings.get());
        controller->setViewContext(&context());
        return controller;
    }

    static QVariant role(const TrafficController &c, int row, int role)
    {
        return c.model()->index(row, 0).data(role);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
    }

    void init()
    {
        ++m_number;
        m_store.reset();
        m_store = openStore(m_dir.filePath(QStringLiteral("store%1.sqlite").arg(m_number)));
        QVERIFY(m_store);
        m_settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings%1.ini").arg(m_number)));
    }

    void worksWithPartialSetUp()
    {
        TrafficController bare;
        QCOMPARE(bare.count(), 0);
        QCOMPARE(bare.title(), QString());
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
        QAbstractItemModelTester tester(traffic->model(), reporting);
        QCOMPARE(traffic->title(), QString());
        QSignalSpy counted(traffic.get(), &TrafficController::countChanged);
        record(QStringLiteral("first"), 1000);
        QCOMPARE(traffic->title(), QStringLiteral("Traffic (1)"));
        for (int i = 0; i < 11; ++i)
            record(QStringLiteral("r%1").arg(i), 2000 + i);
        QCOMPARE(traffic->title(), QStringLiteral("Traffic (12)"));
        QCOMPARE(counted.size(), 12);
        QCOMPARE(role(*traffic, 0, PacketListModel::AsciistringRole).toString(), QStringLiteral("r10"));
        QCOMPARE(role(*traffic, 0, PacketListModel::DirectionLineRole).toString(), QStringLiteral("From 10.0.0.2:40000"));
    }

    void clearTrafficKeepsStoredPackets()
    {
        const PacketEntityRef kept = context().createEntity();
        kept->setName(QStringLiteral("kept"));
        kept->setTraffic(0);
        context().save();
        for (int i = 0; i < 30; ++i)
            record(QStringLiteral("r%1").arg(i), 1000 + i);
        auto traffic = screen();
        QAbstractItemModelTester tester(traffic->model(), reporting);
        traffic->toggleLineLimit(0);
        QSignalSpy removed(traffic->model(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(traffic->model(), &QAbstractItemModel::modelReset);
        traffic->clearTraffic();
        QCOMPARE(traffic->count(), 0);
        QCOMPARE(traffic->title(), QString());
        QCOMPARE(removed.size(), 1);
        QCOMPARE(reset.size(), 0);
        QCOMPARE(context().count(PacketQuery::StoredPackets), 1);
        // A record after the clear starts with a fresh row state.
        record(QStringLiteral("after"), 5000);
        QCOMPARE(role(*traffic, 0, TrafficRowModel::ExpandedRole).toBool(), false);
    }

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
        QSignalSpy written(m_settings.get(), &Settings::valueChanged);
        traffic->nextRenderMode();
        QCOMPARE(m_settings->renderMode(), next);
        QCOMPARE(written.size(), stored == next ? 0 : 1);
        // Kept for the next screen and the next launch.
        Settings again(m_settings->fileName());
        QCOMPARE(again.renderMode(), next);
    }

    void threeStepsComeBackAndRowsRedraw()
    {
        record(QStringLiteral("\\ff\\n"), 1000);
        auto traffic = screen();
        QSignalSpy changed(traffic->model(), &QAbstractItemModel::dataChanged);
        QStringList payloads;
        for (int i = 0; i < 3; ++i) {
            payloads << role(*traffic, 0, TrafficRowModel::PayloadRole).toString();
            traffic->nextRenderMode();
        }
        QCOMPARE(traffic->renderMode(), QStringLiteral("ascii"));
        QCOMPARE(payloads, QStringList({"\\ff\\n", "ff 0a", QStringLiteral("\ufffd\n")}));
        QCOMPARE(changed.size(), 3);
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
        traffic->toggleLineLimit(1);
        traffic->copyPayload(1);
        QVERIFY(role(*traffic, 1, TrafficRowModel::ExpandedRole).toBool());
        QVERIFY(role(*traffic, 1, TrafficRowModel::CopiedRole).toBool());
        QVERIFY(!role(*traffic, 0, TrafficRowModel::ExpandedRole).toBool());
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
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        traffic->copyPayload(0);
        QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
        QVERIFY(role(*traffic, 0, TrafficRowModel::CopiedRole).toBool());
    }
};

QTEST_MAIN(TestTrafficScreen)
#include "tst_trafficscreen.moc"
