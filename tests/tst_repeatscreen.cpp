// The repeat screen in the whole window, offscreen, over a store of its own: opened from a
// packet row by mouse and by Ctrl+Shift+R, its plan typed, started by a screen reader's press,
// against a peer on loopback that drops every fifth datagram, and stopped. Any QML warning
// fails the suite.
#include "store/packetactions.h"
#include "store/persistence.h"
#include "controllers/repeatcontroller.h"
#include "windowfixture.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(WirelarkPlugin)

using namespace UiDriver;

class TestRepeatScreen : public QObject, protected WindowFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(prepare(&error), qPrintable(error));
        QVERIFY(m_peer.bind(QHostAddress::LocalHost, 0));
        connect(&m_peer, &QUdpSocket::readyRead, this, [this] {
            while (m_peer.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = m_peer.receiveDatagram();
                if (++m_received % 5 == 0)
                    continue;
                m_peer.writeDatagram(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
            }
        });

        QVERIFY2(open(&error, 0), qPrintable(error));

        Packet echo;
        echo.name = QStringLiteral("Echo");
        echo.toip = QStringLiteral("127.0.0.1");
        echo.port = m_peer.localPort();
        echo.tcporudp = QStringLiteral("UDP");
        echo.asciistring = QStringLiteral("hi");
        echo.hexstring = QStringLiteral("68 69");
        saveEditedPacket(m_context->store().container().viewContext(), echo);
        QTRY_VERIFY(accessible(m_window, QAccessible::Button, QStringLiteral("Repeat Echo…")));
        settle(100);
    }

    void cleanup() { checkNoWarnings(); }

    // The row's Repeat… control opens the screen; the plan is typed; a screen reader's press
    // starts it; the figures follow the run to its end, with the dropped fifth lost.
    void repeatByMouseKeyboardAndScreenReader()
    {
        QQuickItem *control = item(QAccessible::Button, QStringLiteral("Repeat Echo…"));
        QVERIFY(control);
        QVERIFY(click(m_window, control));
        QTRY_VERIFY(controller());
        RepeatController *repeat = controller();
        QCOMPARE(repeat->packetName(), QStringLiteral("Echo"));
        QCOMPARE(repeat->destination(), QStringLiteral("UDP 127.0.0.1:%1").arg(m_peer.localPort()));
        QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Echo")));

        // The count field has the focus as the screen opens; the interval is typed after it.
        QQuickItem *count = item(QAccessible::EditableText, QStringLiteral("Sends"));
        QVERIFY(count);
        QTRY_VERIFY(count->hasActiveFocus());
        QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
        type(m_window, QStringLiteral("10"));
        QQuickItem *interval = item(QAccessible::EditableText, QStringLiteral("Every (ms)"));
        QVERIFY(click(m_window, interval));
        QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
        type(m_window, QStringLiteral("20"));
        settle();
        QCOMPARE(repeat->count(), 10);
        QCOMPARE(repeat->intervalMs(), 20.0);

        // A bad wait is said before Start, and Start cannot go.
        QQuickItem *wait = item(QAccessible::EditableText, QStringLiteral("Wait for reply (ms)"));
        QVERIFY(click(m_window, wait));
        QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
        type(m_window, QStringLiteral("0"));
        settle();
        QVERIFY(!repeat->problem().isEmpty());
        QVERIFY(findText(m_window, repeat->problem()));
        QVERIFY(!item(QAccessible::Button, QStringLiteral("Start"))->isEnabled());
        QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
        type(m_window, QStringLiteral("500"));
        settle();
        QVERIFY(repeat->problem().isEmpty());

        QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Start"))));
        QVERIFY(repeat->running());
        QVERIFY(item(QAccessible::Button, QStringLiteral("Stop")));
        QTRY_VERIFY_WITH_TIMEOUT(!repeat->running(), 10000);
        QCOMPARE(repeat->sent(), 10);
        QCOMPARE(repeat->answered(), 8);
        QCOMPARE(repeat->lost(), 2);
        QCOMPARE(repeat->lossText(), QStringLiteral("20.0 %"));
        QCOMPARE(repeat->statusText(), QStringLiteral("Done, 10 of 10 sent: 8 answered, 2 lost"));
        // What a screen reader reads: the status and each figure.
        QVERIFY(accessible(m_window, QAccessible::StaticText, repeat->statusText()));
        QVERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Answered: 8")));
        QVERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Median: ") + repeat->medianText()));
        // The pictures: a point per answered send (10 sends fit the chart), a loss mark for
        // each lost one, and every answer in the histogram.
        QCOMPARE(repeat->chartPoints().size(), 8);
        QCOMPARE(repeat->lossMarks().size(), 2);
        int binned = 0;
        for (const QVariant &bin : repeat->histogram())
            binned += bin.toInt();
        QCOMPARE(binned, 8);
        QVERIFY(accessible(m_window, QAccessible::Chart, QStringLiteral("Round trip over the run")));
        QVERIFY(item(QAccessible::Button, QStringLiteral("Run again")));
    }

    // Ctrl+Shift+R repeats the list's current packet; Stop by mouse ends a long run at once.
    void ctrlShiftRAndStop()
    {
        // Back to the list: the packet row is the current one.
        QTest::keyClick(m_window, Qt::Key_Escape);
        settle(200);
        QTRY_VERIFY(!controller());
        QQuickItem *row = find(m_window, [](QQuickItem *i) {
            return QByteArray(i->metaObject()->className()).startsWith("PacketRow")
                && i->property("name").toString() == QStringLiteral("Echo");
        });
        QVERIFY(row);
        row->forceActiveFocus();
        QTest::keyClick(m_window, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_VERIFY(controller());
        RepeatController *repeat = controller();
        repeat->setCount(100000);
        repeat->setIntervalMs(10);
        settle();
        QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Start"))));
        QTRY_VERIFY(repeat->sent() >= 5);
        QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Stop"))));
        QVERIFY(!repeat->running());
        const int sent = repeat->issued();
        QVERIFY(sent < 100000);
        QVERIFY(repeat->statusText().startsWith(QStringLiteral("Stopped after %1 of 100000").arg(sent)));
        const int received = m_received;
        settle(100);
        QCOMPARE(m_received, received);
    }

private:
    RepeatController *controller() { return showingController<RepeatController>(); }

    QUdpSocket m_peer;
    int m_received = 0;
};

QTEST_MAIN(TestRepeatScreen)
#include "tst_repeatscreen.moc"
