// The Responders screen in the whole window, offscreen, over a store and settings of its own:
// rules made by mouse, moved, turned off and deleted by keyboard, opened and pressed through
// the accessibility interface a screen reader uses, and answering a real UDP client.

#include "controllers/respondercontroller.h"
#include "engine/packetnetwork.h"
#include "responder/responderbook.h"

#include "windowfixture.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(WirelarkPlugin)

using namespace UiDriver;

class TestResponderScreen : public QObject, protected WindowFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void opensFromTheMenuByScreenReader();
    void ruleMadeByMouseAnswersAClient();
    void keyboardMovesTogglesAndDeletes();
    void badPatternIsRefusedAtItsField();

private:
    /// What a screen reader says of each rule row, top to bottom as they show.
    QStringList rows()
    {
        QList<QQuickItem *> shown;
        for (QQuickItem *i : items(m_window)) {
            if (isShowing(i) && !i->property("accessibleText").isNull() && !i->property("summary").isNull())
                shown << i;
        }
        std::sort(shown.begin(), shown.end(),
                  [](QQuickItem *a, QQuickItem *b) { return a->mapToScene({}).y() < b->mapToScene({}).y(); });
        QStringList names;
        for (QQuickItem *row : shown) {
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(row);
            names << (face ? face->text(QAccessible::Name) : QString());
        }
        return names;
    }
    ResponderController *controller() { return showingController<ResponderController>(); }
    /// Types into the draft's field of this label, replacing what it holds.
    bool fill(const QString &label, const QString &text)
    {
        QQuickItem *field = item(QAccessible::EditableText, label);
        if (!field)
            return false;
        // Tab's way in first: the form scrolls the field into sight, where the click lands.
        field->forceActiveFocus(Qt::TabFocusReason);
        settle();
        if (!click(m_window, field))
            return false;
        key(Qt::Key_A, Qt::ControlModifier);
        type(m_window, text);
        settle();
        return true;
    }
    /// A rule of the draft through the mouse: Add rule, its fields, then Ctrl+S.
    void addRuleByMouse(const QString &name, const QString &contains, const QString &answer)
    {
        QQuickItem *add = item(QAccessible::Button, QStringLiteral("Add rule"));
        QVERIFY2(add, qPrintable(missing(QAccessible::Button, QStringLiteral("Add rule"))));
        QVERIFY(click(m_window, add));
        QTRY_VERIFY(findText(m_window, QStringLiteral("New rule")));
        QVERIFY(fill(QStringLiteral("Name"), name));
        QVERIFY2(fill(QStringLiteral("Contains the text"), contains),
                 qPrintable(missing(QAccessible::EditableText, QStringLiteral("Contains the text"))));
        QVERIFY(fill(QStringLiteral("Answer (ASCII)"), answer));
        key(Qt::Key_S, Qt::ControlModifier);
        QTRY_VERIFY(!findText(m_window, QStringLiteral("New rule")));
    }
};

void TestResponderScreen::initTestCase()
{
    QString error;
    QVERIFY2(prepare(&error), qPrintable(error));
    QVERIFY2(open(&error), qPrintable(error));
}

void TestResponderScreen::cleanup()
{
    checkNoWarnings();
}

void TestResponderScreen::opensFromTheMenuByScreenReader()
{
    QVERIFY2(press(accessible(m_window, QAccessible::Button, QStringLiteral("More actions"))),
             qPrintable(missing(QAccessible::Button, QStringLiteral("More actions"))));
    const QString entry = QStringLiteral("Responders: rules that answer what the servers receive");
    QTRY_VERIFY(accessible(m_window, QAccessible::MenuItem, entry));
    QVERIFY(press(accessible(m_window, QAccessible::MenuItem, entry)));
    QTRY_VERIFY(controller());
    QVERIFY(findText(m_window, QStringLiteral("No rules yet: the servers only record.")));
    // With no rule, the keyboard starts on Add rule.
    QTRY_COMPARE(m_window->activeFocusItem(), item(QAccessible::Button, QStringLiteral("Add rule")));
}

void TestResponderScreen::ruleMadeByMouseAnswersAClient()
{
    addRuleByMouse(QStringLiteral("Ping"), QStringLiteral("PING"), QStringLiteral("PONG\\n"));
    QCOMPARE(rows(), QStringList{QStringLiteral(
                         "Rule 1 of 1, Ping, on. UDP and TCP · contains “PING” · answers “PONG\\n”. Never fired")});

    // The rule runs at once, and its row counts the answer.
    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress::LocalHost, 0));
    client.writeDatagram("xPINGx", QHostAddress::LocalHost, m_context->engine().udpServerPort());
    QTRY_VERIFY(client.hasPendingDatagrams());
    QCOMPARE(client.receiveDatagram().data(), QByteArray("PONG\n"));
    QTRY_VERIFY(findText(m_window, QStringLiteral("Fired once")));

    // Kept in the settings, with its count once the second has passed.
    QTRY_COMPARE_WITH_TIMEOUT(ResponderBook::storedRules(m_context->settings()).value(0).fired, 1, 3000);
    QCOMPARE(ResponderBook::storedRules(m_context->settings()).value(0).replyValue, QStringLiteral("PONG\\n"));
}

void TestResponderScreen::keyboardMovesTogglesAndDeletes()
{
    addRuleByMouse(QStringLiteral("Other"), QStringLiteral("OTHER"), QStringLiteral("no"));
    QCOMPARE(rows().size(), 2);
    QVERIFY(rows().at(1).startsWith(QStringLiteral("Rule 2 of 2, Other, on")));
    // Saving gives the keyboard to the saved rule; Ctrl+Up moves it first, and it keeps the
    // keyboard there.
    QTRY_VERIFY(m_window->activeFocusItem()
                && m_window->activeFocusItem()->property("name").toString() == QStringLiteral("Other"));
    key(Qt::Key_Up, Qt::ControlModifier);
    QVERIFY(rows().at(0).startsWith(QStringLiteral("Rule 1 of 2, Other")));
    QVERIFY(rows().at(1).startsWith(QStringLiteral("Rule 2 of 2, Ping")));
    QTRY_COMPARE(m_window->activeFocusItem()->property("name").toString(), QStringLiteral("Other"));
    QCOMPARE(m_context->engine().responder().rules().at(0).name, QStringLiteral("Other"));
    QVERIFY(findText(m_window, QStringLiteral("Moved “Other” up, to place 1")));

    // Space turns it off, for the engine too; Down goes to the next rule.
    key(Qt::Key_Space);
    QVERIFY(rows().at(0).startsWith(QStringLiteral("Rule 1 of 2, Other, off")));
    QVERIFY(!m_context->engine().responder().rules().at(0).enabled);
    key(Qt::Key_Down);
    QCOMPARE(m_window->activeFocusItem()->property("name").toString(), QStringLiteral("Ping"));
    key(Qt::Key_Up);

    // The mouse moves it back with its arrow.
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Move Other down"))));
    QVERIFY(rows().at(1).startsWith(QStringLiteral("Rule 2 of 2, Other")));

    // Delete asks first; Cancel keeps it, Delete deletes it.
    QVERIFY(press(accessible(m_window, QAccessible::ListItem, rows().at(1))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("Edit rule")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Delete"))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("Delete this rule?")));
    key(Qt::Key_Escape);
    QTRY_VERIFY(!findText(m_window, QStringLiteral("Delete this rule?")));
    QCOMPARE(rows().size(), 2);
    ResponderController *screen = controller();
    QVERIFY(screen);
    screen->cancelEdit();
    settle();
    QQuickItem *other = find(m_window, [](QQuickItem *i) { return i->property("name").toString() == u"Other"; });
    QVERIFY(other);
    other->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Delete);
    QTRY_VERIFY(findText(m_window, QStringLiteral("Delete this rule?")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Delete"))));
    QTRY_COMPARE(rows().size(), 1);
    QCOMPARE(m_context->engine().responder().rules().size(), 1);
    QCOMPARE(ResponderBook::storedRules(m_context->settings()).size(), 1);
}

void TestResponderScreen::badPatternIsRefusedAtItsField()
{
    // A screen reader opens the rule; the pattern segment, then a pattern that does not compile.
    QVERIFY(press(accessible(m_window, QAccessible::ListItem, rows().at(0))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("Edit rule")));
    QVERIFY2(press(accessible(m_window, QAccessible::Button, QStringLiteral("Pattern"))),
             qPrintable(missing(QAccessible::Button, QStringLiteral("Pattern"))));
    QVERIFY(fill(QStringLiteral("Matches the regular expression"), QStringLiteral("(PING")));
    key(Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY(find(m_window, [](QQuickItem *i) {
        return i->property("text").toString().startsWith(u"The regular expression does not compile");
    }));
    // The draft stays open, with the keyboard in the field at fault; the rule runs unchanged.
    QVERIFY(findText(m_window, QStringLiteral("Edit rule")));
    QCOMPARE(m_window->activeFocusItem(), item(QAccessible::EditableText, QStringLiteral("Matches the regular expression")));
    QCOMPARE(m_context->engine().responder().rules().at(0).match, ResponderMatch::Text);

    // Leaving with the change asks first.
    key(Qt::Key_Escape);
    QTRY_VERIFY(findText(m_window, QStringLiteral("Discard the rule's changes?")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Discard"))));
    QTRY_VERIFY(!controller());
}

QTEST_MAIN(TestResponderScreen)
#include "tst_responderscreen.moc"
