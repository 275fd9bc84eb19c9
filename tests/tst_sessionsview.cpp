// Sessions in the window, offscreen over a store of its own, against the Python device that
// talks in turns: a packet sent in a new session from its row, further sends through the open
// session by screen reader and keyboard, the traffic screen's pane with its state and Close,
// and the idle time-out on the Settings screen.

#include "engine/packetnetwork.h"
#include "packet/payload.h"
#include "packet/sessionmark.h"
#include "store/packetactions.h"
#include "store/persistence.h"
#include "turntakingdevice.h"
#include "windowfixture.h"

#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(WirelarkPlugin)

using namespace UiDriver;

class TestSessionsView : public QObject, protected WindowFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sessionsByMouseScreenReaderAndKeyboard();
    void idleTimeOutOnTheSettingsScreen();
    void cleanup();

private:
    TurnTakingDevice m_device;
    quint16 m_port = 0;
};

void TestSessionsView::initTestCase()
{
    QString error;
    m_port = m_device.start(&error);
    QVERIFY2(m_port, qPrintable(error));
    QVERIFY2(prepare(&error), qPrintable(error));

    Packet board;
    board.name = QStringLiteral("Board");
    board.tcporudp = QStringLiteral("TCP");
    board.toip = QStringLiteral("127.0.0.1");
    board.port = m_port;
    board.asciistring = QStringLiteral("status\\n");
    board.hexstring = bytesToHex("status\n");
    saveEditedPacket(m_context->store().container().viewContext(), board);

    QVERIFY2(open(&error), qPrintable(error));
}

void TestSessionsView::cleanup()
{
    checkNoWarnings();
}

void TestSessionsView::sessionsByMouseScreenReaderAndKeyboard()
{
    PacketNetwork &network = m_context->engine();
    const QString peer = QStringLiteral("127.0.0.1:%1").arg(m_port);

    // Mouse: the row's session control, then "New session".
    const QString rowControl = QStringLiteral("Send Board in a session");
    QVERIFY2(item(QAccessible::Button, rowControl), qPrintable(missing(QAccessible::Button, rowControl)));
    QVERIFY(click(m_window, item(QAccessible::Button, rowControl)));
    QQuickItem *newSession = nullptr;
    QTRY_VERIFY((newSession = findText(m_window, QStringLiteral("New session"))));
    QVERIFY(click(m_window, newSession));
    QTRY_COMPARE(m_device.received(), QByteArray("status\n"));
    QCOMPARE(network.sessions().size(), 1);
    StreamSession *session = network.sessions().first();

    // The traffic screen shows it with its state, for the eye and for a screen reader.
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Traffic"))));
    const QString closeName = QStringLiteral("Close the session to ") + peer;
    QTRY_VERIFY2(item(QAccessible::Button, closeName), qPrintable(missing(QAccessible::Button, closeName)));
    QTRY_VERIFY(findText(m_window, QStringLiteral("TCP · ") + peer));
    const QString opened = QLocale().toString(session->openedAt().time(), QStringLiteral("HH:mm:ss"));
    auto summaryShown = [&] {
        const QStringList names = accessibleNames(m_window, QAccessible::StaticText);
        return std::any_of(names.cbegin(), names.cend(), [&](const QString &name) {
            return name.startsWith(QStringLiteral("TCP session to %1, Open since %2, ").arg(peer, opened))
                && name.contains(u" in, 7 bytes out, idle ");
        });
    };
    QTRY_VERIFY2(summaryShown(), qPrintable(accessibleNames(m_window, QAccessible::StaticText).join(u'|')));

    // Screen reader: the row's control, then the open session in the menu.
    QVERIFY(press(accessible(m_window, QAccessible::Button, rowControl)));
    const QString through = QStringLiteral("Send through the session to ") + peer;
    QTRY_VERIFY2(accessible(m_window, QAccessible::MenuItem, through),
                 qPrintable(missing(QAccessible::MenuItem, through)));
    QVERIFY(press(accessible(m_window, QAccessible::MenuItem, through)));
    QTRY_COMPARE(m_device.received(), QByteArray("status\nstatus\n"));
    QTRY_VERIFY(!accessible(m_window, QAccessible::MenuItem, through));

    // Keyboard: Ctrl+Shift+S on the current row opens the menu on the open session; Return.
    QQuickItem *list = find(m_window, [](QQuickItem *i) {
        return QByteArray(i->metaObject()->className()).contains("KeyboardListView") && i->objectName().isEmpty()
            && i->property("count").toInt() == 1;
    });
    QVERIFY(list);
    list->forceActiveFocus();
    list->setProperty("currentIndex", 0);
    QTest::keyClick(m_window, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_VERIFY(accessible(m_window, QAccessible::MenuItem, through));
    QTest::keyClick(m_window, Qt::Key_Return);
    QTRY_COMPARE(m_device.received(), QByteArray("status\nstatus\nstatus\n"));
    QCOMPARE(network.sessions().size(), 1);

    // Every answer is in before the close (hello, then echo:status three times).
    QTRY_COMPARE(session->bytesIn(), qint64(6 + 3 * 12));

    // Close, by screen reader: the session ends by the user and the pane goes.
    QPointer<StreamSession> closing(session);
    QVERIFY(press(accessible(m_window, QAccessible::Button, closeName)));
    QTRY_VERIFY(closing.isNull());
    QTRY_VERIFY(!item(QAccessible::Button, closeName));
    QTRY_VERIFY(m_device.clientClosed());
    network.commitRecords();
    const PacketEntityRef last = m_context->store().container().viewContext().fetch(PacketQuery::Traffic, 1).value(0);
    QVERIFY(last);
    const std::optional<SessionMark> mark = SessionMark::fromStoreText(last->session());
    QVERIFY(mark);
    QCOMPARE(mark->event, SessionMark::Event::Closed);
    QCOMPARE(mark->by, SessionMark::Closer::You);
}

void TestSessionsView::idleTimeOutOnTheSettingsScreen()
{
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Settings"))));
    const QString label = QStringLiteral("Session idle time-out (seconds, 0 = never)");
    QQuickItem *field = nullptr;
    QTRY_VERIFY2((field = findField(m_window, label)), qPrintable(missing(QAccessible::EditableText, label)));
    // The shipped default, as the engine and the command line use it.
    QCOMPARE(field->property("text").toString(), QString::number(kDefaultSessionIdleSeconds));
    QCOMPARE(m_context->engine().sessionIdleTimeout(), PacketNetwork::kDefaultSessionIdle);
    QVERIFY(click(m_window, field));
    QTest::keyClick(m_window, Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("45"));
    QTRY_COMPARE(m_context->settings().sessionIdleSeconds(), 45);
    QCOMPARE(m_context->engine().sessionIdleTimeout(), std::chrono::seconds(45));
}

QTEST_MAIN(TestSessionsView)
#include "tst_sessionsview.moc"
