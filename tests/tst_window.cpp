#include "context/appcontext.h"
#include "engine/packetnetwork.h"
#include "store/packetactions.h"
#include "store/persistence.h"
#include "settings/settings.h"
#include "packet/packetjson.h"
#include "packet/payload.h"
#include "application/appservices.h"
#include "controllers/packeteditcontroller.h"
#include "controllers/trafficcontroller.h"
#include "application/wirelarkapp.h"

#include "closedport.h"
#include "httpsservice.h"
#include "opensslpeer.h"
#include "packet/tls.h"
#include "testca.h"
#include "teststore.h"
#include "uidriver.h"

#include <algorithm>
#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QNetworkDatagram>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(WirelarkPlugin)

using namespace UiDriver;

namespace {

QByteArray setsBody()
{
    const QJsonArray packets{QJsonObject{{"name", "Lamp on"},   {"asciistring", "b24="}, {"errorstring", ""},
                                         {"fromip", ""},        {"hexstring", "6f 6e"},  {"port", "9999"},
                                         {"tcporudp", "UDP"},   {"toip", "192.168.1.40"}},
                             QJsonObject{{"name", "Lamp off"},  {"asciistring", "b2Zm"}, {"errorstring", ""},
                                         {"fromip", ""},        {"hexstring", "6f 66 66"}, {"port", "9999"},
                                         {"tcporudp", "UDP"},   {"toip", "192.168.1.40"}}};
    const QString packetjson = QString::fromUtf8(QJsonDocument(packets).toJson(QJsonDocument::Compact));
    auto set = [&](const QString &name, const QString &description) {
        return QJsonObject{{"name", name},  {"description", description}, {"count", "2"}, {"path", "/lab"},
                           {"user", "lab"}, {"lastupdate", "2026-12-01"},  {"packetjson", packetjson}};
    };
    // Two sets of one name: both are offered.
    return QJsonDocument(QJsonArray{set("Lamp", "Bench lamp"), set("Lamp", "Hall lamp")}).toJson(QJsonDocument::Compact);
}

QStringList storedNames(ViewContext &context)
{
    QStringList names;
    for (const PacketEntityRef &record : context.fetch(PacketQuery::StoredPackets))
        names << record->name().value_or(QString());
    return names;
}

} // namespace

// The whole window, offscreen, over a store of its own, worked by mouse, keyboard and the
// accessibility interface a screen reader uses. The functions run in order and share the
// window, as one user session does. Any QML warning fails the suite.
class TestWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void emptyListOffersTheSamples();
    void importSamplesByMouse();
    void iconSendsByMouseAndByScreenReader();
    void rowOpensTheEditorAndSaveReplacesByName();
    void hexTypedGoesOutAsTyped();
    void keyboardAlone();
    void editorSendsWhatItShows();
    void tabAndScreenReaderFocusReachTheRows();
    void exportFromTheMenuAndByKeyboard();
    void importFromAFileNamesWhatItReplaces();
    void deleteInEditModeAndBySwipe();
    void importASetFromASetUrl();
    void trafficScreenLiveModesExpandCopyClear();
    void trafficRecordSentAgainAndKeptAsPacket();
    void trafficTableSelectsOpensAndFollowsItsFilter();
    void trafficRowsCloseWithoutAGap();
    void failedHandshakeTrustedFromItsRow();
    void clientAnsweredFromItsRecord();
    void planScreenRunsAPlanAndLeadsToItsRecords();
    void settingsSwitchesAndBindErrors();
    void multicastGroupsFromTheSettings();
    void fieldsKeepTheirLabelsWhenFilled();
    void phoneSizeShowsOneColumnWithBack();
    void windowKeepsItsSize();

private:
    QQuickItem *item(QAccessible::Role role, const QString &name)
    {
        QAccessibleInterface *found = accessible(m_window, role, name);
        return found ? qobject_cast<QQuickItem *>(found->object()) : nullptr;
    }
    QString missing(QAccessible::Role role, const QString &name)
    {
        return QStringLiteral("no %1 named \"%2\"; showing: %3")
            .arg(int(role))
            .arg(name, accessibleNames(m_window, role).join(QStringLiteral(", ")));
    }
    PacketEditController *editor()
    {
        const auto all = m_window->findChildren<PacketEditController *>();
        for (PacketEditController *c : all) {
            auto *page = qobject_cast<QQuickItem *>(c->parent());
            if (page && isShowing(page))
                return c;
        }
        return nullptr;
    }
    QQuickItem *rowNamed(const QString &name)
    {
        return find(m_window, [&](QQuickItem *i) {
            return QByteArray(i->metaObject()->className()).startsWith("PacketRow")
                && i->property("name").toString() == name;
        });
    }
    /// The window's save dialogs, found by their type (QtQuick.Dialogs' FileDialog, which the
    /// screens' SaveDialog is), whatever the screens name them.
    QList<QObject *> saveDialogs()
    {
        QList<QObject *> dialogs;
        const QMetaObject *type = QMetaType::fromName("QQuickFileDialog*").metaObject();
        if (!type)
            return dialogs;
        for (QObject *object : m_window->findChildren<QObject *>()) {
            if (object->metaObject()->inherits(type))
                dialogs << object;
        }
        return dialogs;
    }
    QObject *openSaveDialog()
    {
        for (QObject *dialog : saveDialogs()) {
            if (dialog->property("visible").toBool())
                return dialog;
        }
        return nullptr;
    }
    /// The showing traffic row (a table row or a card) of the record with this payload.
    QQuickItem *trafficRow(const QString &payload)
    {
        return find(m_window, [&](QQuickItem *i) {
            const QByteArray type = i->metaObject()->className();
            return (type.startsWith("TrafficTableRow") || type.startsWith("PacketRowTraffic"))
                && i->property("payload").toString() == payload;
        });
    }
    /// A traffic record written straight into the store, received from 10.0.0.2 or, with an
    /// error, a failed send to 127.0.0.1:`port`.
    void writeRecord(const QString &ascii, qint64 msecs, const QString &error = {}, quint16 port = 5005)
    {
        ViewContext &context = m_store->container().viewContext();
        const PacketEntityRef r = context.createEntity();
        r->setId(QUuid::createUuid());
        r->setName(QString());
        r->setAsciistring(ascii);
        r->setHexstring(asciiToHex(ascii));
        r->setErrorstring(error);
        r->setToip(error.isEmpty() ? QStringLiteral("You") : QStringLiteral("127.0.0.1"));
        r->setFromip(error.isEmpty() ? QStringLiteral("10.0.0.2") : QStringLiteral("You"));
        r->setFromport(40000);
        r->setPort(port);
        r->setTcporudp(error.isEmpty() ? QStringLiteral("UDP") : QStringLiteral("TCP"));
        r->setTimestamp(QDateTime::fromMSecsSinceEpoch(msecs));
        r->setTraffic(1);
        context.save();
    }
    void key(int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(m_window, Qt::Key(k), modifiers);
        settle();
    }

    QTemporaryDir m_dir;
    TestCa m_ca;
    HttpsService m_service;
    std::unique_ptr<AppContext> m_context;
    PersistenceController *m_store = nullptr;
    std::unique_ptr<WirelarkApp> m_app;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    QList<QQmlError> m_warnings;
    QUdpSocket m_peer;
};

void TestWindow::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_context = std::make_unique<AppContext>(m_dir.filePath(QStringLiteral("Wirelark.conf")),
                                             m_dir.filePath(QStringLiteral("store.sqlite")));
    m_context->settings().setUdpPort(QStringLiteral("0"));
    m_context->settings().setTcpPort(QStringLiteral("0"));
    // Controls make their accessible objects only while accessibility is on.
    QAccessible::setActive(true);

    QString error;
    QVERIFY2(m_ca.create(&error), qPrintable(error));
    const auto issued = m_ca.issue(QStringLiteral("localhost"), {QStringLiteral("localhost")}, {QStringLiteral("127.0.0.1")}, &error);
    QVERIFY2(!issued.isNull(), qPrintable(error));
    m_ca.trustInThisProcess();
    QVERIFY(m_service.listen(issued.certificate, issued.key));
    HttpsService::Response sets;
    sets.body = setsBody();
    m_service.setResponse("/lab/json", sets);
    QVERIFY(m_peer.bind(QHostAddress::LocalHost, 0));

    m_app = std::make_unique<WirelarkApp>(*m_context);
    m_store = &m_context->store();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    connect(m_engine.get(), &QQmlApplicationEngine::warnings, this,
            [this](const QList<QQmlError> &list) { m_warnings += list; });
    QVERIFY(m_app->load(*m_engine));
    m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().value(0));
    QVERIFY(m_window);
    QCOMPARE(m_window->title(), QStringLiteral("Wirelark"));
    m_window->resize(1280, 800);
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    m_window->requestActivate();
    settle(200);
}

void TestWindow::cleanup()
{
    for (const QQmlError &warning : std::as_const(m_warnings))
        qWarning().noquote() << warning.toString();
    QVERIFY(m_warnings.isEmpty());
}

void TestWindow::emptyListOffersTheSamples()
{
    QVERIFY2(accessible(m_window, QAccessible::StaticText, QStringLiteral("No packets")),
             qPrintable(missing(QAccessible::StaticText, QStringLiteral("No packets"))));
    QVERIFY(item(QAccessible::Button, QStringLiteral("Import samples")));
    // Nothing to edit yet; the three links are there.
    QQuickItem *edit = item(QAccessible::Button, QStringLiteral("Edit"));
    QVERIFY(edit);
    QVERIFY(!edit->isEnabled());
    for (const char *link : {"Traffic", "Settings", "New"})
        QVERIFY2(item(QAccessible::Button, QString::fromLatin1(link)), link);
}

void TestWindow::importSamplesByMouse()
{
    ViewContext &context = m_store->container().viewContext();
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Import samples"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Packets")));
    QVERIFY(!item(QAccessible::Button, QStringLiteral("Import samples")));

    QStringList names = storedNames(context);
    // Every sample of the starter set, however many it holds.
    QStringList samples;
    for (const Packet &sample : loadStarterSet())
        samples << sample.name;
    QVERIFY(samples.size() > 1);
    QCOMPARE(names.size(), samples.size());
    QCOMPARE(QSet<QString>(names.begin(), names.end()), QSet<QString>(samples.begin(), samples.end()));
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(names, sorted);
    // The rows show in the store's order, each with its send control.
    QQuickItem *first = rowNamed(names.first());
    QQuickItem *second = rowNamed(names.at(1));
    QVERIFY(first && second);
    QVERIFY(first->mapToScene({0, 0}).y() < second->mapToScene({0, 0}).y());
    QVERIFY(item(QAccessible::Button, QStringLiteral("Send ") + names.first()));

    // A packet aimed at a socket of this test, to see the bytes arrive.
    Packet probe;
    probe.name = QStringLiteral("Probe");
    probe.toip = QStringLiteral("127.0.0.1");
    probe.port = m_peer.localPort();
    probe.tcporudp = QStringLiteral("UDP");
    probe.asciistring = QStringLiteral("ping");
    probe.hexstring = QStringLiteral("70 69 6e 67");
    saveEditedPacket(context, probe);
    QTRY_VERIFY(rowNamed(QStringLiteral("Probe")));
}

void TestWindow::iconSendsByMouseAndByScreenReader()
{
    ViewContext &context = m_store->container().viewContext();
    const qint64 before = context.count(PacketQuery::Traffic);
    QQuickItem *icon = item(QAccessible::Button, QStringLiteral("Send Probe"));
    QVERIFY(icon);
    QQuickItem *image = icon->childItems().value(0);
    QVERIFY(image);
    QVERIFY(click(m_window, icon));
    QTRY_VERIFY(m_peer.hasPendingDatagrams());
    QCOMPARE(m_peer.receiveDatagram().data(), QByteArray("ping"));
    QCOMPARE(context.count(PacketQuery::Traffic), before + 1);
    const PacketEntityRef sent = context.fetch(PacketQuery::Traffic, 1).value(0);
    QVERIFY(sent);
    QCOMPARE(sent->fromip(), std::optional<QString>(QStringLiteral("You")));
    // One full turn, animated: it comes to rest at 360 degrees.
    QTRY_COMPARE(image->rotation(), 360.0);
    // No editor opened.
    QVERIFY(!editor());

    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Send Probe"))));
    QTRY_VERIFY(m_peer.hasPendingDatagrams());
    m_peer.receiveDatagram();
    QCOMPARE(context.count(PacketQuery::Traffic), before + 2);
    QTRY_COMPARE(image->rotation(), 720.0);

    // The name sends too.
    QQuickItem *row = rowNamed(QStringLiteral("Probe"));
    QQuickItem *name = find(m_window, [](QQuickItem *i) {
        return i->inherits("QQuickText") && i->property("text").toString() == QStringLiteral("Probe");
    });
    QVERIFY(row && name && name != row);
    QVERIFY(click(m_window, name));
    QTRY_COMPARE(context.count(PacketQuery::Traffic), before + 3);
    QVERIFY(!editor());
}

void TestWindow::rowOpensTheEditorAndSaveReplacesByName()
{
    ViewContext &context = m_store->container().viewContext();
    QQuickItem *row = rowNamed(QStringLiteral("Probe"));
    QVERIFY(row);
    const qint64 traffic = context.count(PacketQuery::Traffic);
    const QPointF empty = row->mapToScene({row->width() - 24, row->height() / 2});
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, empty.toPoint());
    QTRY_VERIFY(editor());
    QCOMPARE(context.count(PacketQuery::Traffic), traffic); // the empty part sends nothing
    QVERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Edit packet")));
    QVERIFY(!item(QAccessible::EditableText, QStringLiteral("Set URL")));
    QCOMPARE(editor()->name(), QStringLiteral("Probe"));
    // Wide window: the list stays beside the editor.
    QVERIFY(rowNamed(QStringLiteral("Probe")));

    QQuickItem *address = item(QAccessible::EditableText, QStringLiteral("Address"));
    QVERIFY2(address, qPrintable(missing(QAccessible::EditableText, QStringLiteral("Address"))));
    QVERIFY(click(m_window, address));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("localhost"));
    settle();
    QCOMPARE(editor()->address(), QStringLiteral("localhost"));
    // The method's segments answer the screen reader's press, and say which is chosen.
    QVERIFY(accessible(m_window, QAccessible::Button, QStringLiteral("UDP"))->state().checked);
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("SSL"))));
    QCOMPARE(editor()->method(), 2);
    QVERIFY(accessible(m_window, QAccessible::Button, QStringLiteral("SSL"))->state().checked);
    QVERIFY(!accessible(m_window, QAccessible::Button, QStringLiteral("UDP"))->state().checked);
    QVERIFY(accessible(m_window, QAccessible::Grouping, QStringLiteral("Method SSL")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("UDP"))));
    QCOMPARE(editor()->method(), 1);
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Save"))));
    QTRY_VERIFY(!editor());

    const QList<PacketEntityRef> probes = storedPacketsNamed(context, QStringLiteral("Probe"));
    QCOMPARE(probes.size(), 1);
    QCOMPARE(probes.first()->toip(), std::optional<QString>(QStringLiteral("localhost")));
}

// HEX typed into the editor is the bytes that go out: an odd run is named under the field
// and Save refused at it; "DEADBEEF" shows as four bytes, is stored so and arrives so.
void TestWindow::hexTypedGoesOutAsTyped()
{
    ViewContext &context = m_store->container().viewContext();
    QQuickItem *row = rowNamed(QStringLiteral("Probe"));
    QVERIFY(row);
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier,
                      row->mapToScene({row->width() - 24, row->height() / 2}).toPoint());
    QTRY_VERIFY(editor());
    QCOMPARE(editor()->name(), QStringLiteral("Probe"));
    QVERIFY(click(m_window, item(QAccessible::EditableText, QStringLiteral("Address"))));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("127.0.0.1"));

    QQuickItem *hex = item(QAccessible::EditableText, QStringLiteral("HEX"));
    QVERIFY2(hex, qPrintable(missing(QAccessible::EditableText, QStringLiteral("HEX"))));
    QVERIFY(click(m_window, hex));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("DEAD BEE"));
    settle();
    const QString odd =
        QStringLiteral("Odd number of hex digits in \"BEE\" at character 6; each byte takes two digits.");
    QVERIFY2(accessible(m_window, QAccessible::StaticText, odd), qPrintable(missing(QAccessible::StaticText, odd)));
    QCOMPARE(accessible(m_window, QAccessible::EditableText, QStringLiteral("HEX"))->text(QAccessible::Description), odd);
    // Save is refused; the cursor waits at the run the error names.
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Save"))));
    QVERIFY(editor());
    QCOMPARE(m_window->activeFocusItem(), hex);
    QCOMPARE(hex->property("cursorPosition").toInt(), 5);
    QCOMPARE(hex->property("text").toString(), QStringLiteral("DEAD BEE"));
    QCOMPARE(storedPacketsNamed(context, QStringLiteral("Probe")).value(0)->hexstring(),
             std::optional<QString>(QStringLiteral("70 69 6e 67")));

    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("DEADBEEF"));
    settle();
    const QString line = QStringLiteral("4 bytes: de ad be ef");
    QVERIFY2(accessible(m_window, QAccessible::StaticText, line), qPrintable(missing(QAccessible::StaticText, line)));
    QVERIFY(!accessible(m_window, QAccessible::StaticText, odd));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Save"))));
    QTRY_VERIFY(!editor());
    const PacketEntityRef saved = storedPacketsNamed(context, QStringLiteral("Probe")).value(0);
    QVERIFY(saved);
    QCOMPARE(saved->hexstring(), std::optional<QString>(QStringLiteral("de ad be ef")));
    QCOMPARE(saved->asciistring(), std::optional<QString>(QStringLiteral("\\de\\ad\\be\\ef")));

    while (m_peer.hasPendingDatagrams())
        m_peer.receiveDatagram();
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Send Probe"))));
    QTRY_VERIFY(m_peer.hasPendingDatagrams());
    QCOMPARE(m_peer.receiveDatagram().data(), QByteArray::fromHex("deadbeef"));
}

void TestWindow::keyboardAlone()
{
    ViewContext &context = m_store->container().viewContext();
    const qint64 stored = context.count(PacketQuery::StoredPackets);
    key(Qt::Key_N, Qt::ControlModifier);
    QTRY_VERIFY(editor());
    QVERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("New packet")));
    // Focus starts in the name field, the cloud import being a step aside (Shift+Tab, past
    // the cloud button that is disabled while the URL is empty); Tab walks the form in
    // reading order.
    QCOMPARE(m_window->activeFocusItem(), item(QAccessible::EditableText, QStringLiteral("Name")));
    key(Qt::Key_Backtab);
    QCOMPARE(m_window->activeFocusItem(), item(QAccessible::EditableText, QStringLiteral("Set URL")));
    key(Qt::Key_Tab);
    QCOMPARE(m_window->activeFocusItem(), item(QAccessible::EditableText, QStringLiteral("Name")));
    type(m_window, QStringLiteral("Keyed"));
    settle();
    // A name makes it an edit: the title changes and the cloud section goes.
    QVERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Edit packet")));
    QVERIFY(!item(QAccessible::EditableText, QStringLiteral("Set URL")));
    key(Qt::Key_Tab);
    QCOMPARE(m_window->activeFocusItem(), item(QAccessible::EditableText, QStringLiteral("Address")));
    type(m_window, QStringLiteral("127.0.0.1"));
    key(Qt::Key_Tab);
    // The method control: Right moves the choice.
    QAccessibleInterface *method = accessible(m_window, QAccessible::Grouping, QStringLiteral("Method TCP"));
    QVERIFY2(method, qPrintable(missing(QAccessible::Grouping, QStringLiteral("Method TCP"))));
    key(Qt::Key_Right);
    QCOMPARE(editor()->method(), 1);
    QVERIFY(accessible(m_window, QAccessible::Grouping, QStringLiteral("Method UDP")));
    key(Qt::Key_Tab);
    QCOMPARE(m_window->activeFocusItem(), item(QAccessible::EditableText, QStringLiteral("Port")));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("x-7a")); // only a sign and digits get in
    settle();
    QCOMPARE(editor()->portText(), QStringLiteral("-7"));
    key(Qt::Key_Tab);
    QCOMPARE(editor()->portText(), QStringLiteral("-7"));
    QCOMPARE(m_window->activeFocusItem(), item(QAccessible::EditableText, QStringLiteral("ASCII")));
    type(m_window, QStringLiteral("hi"));
    key(Qt::Key_Tab); // leaving ASCII fills HEX
    QCOMPARE(editor()->hexText(), QStringLiteral("68 69"));
    QCOMPARE(m_window->activeFocusItem(), item(QAccessible::EditableText, QStringLiteral("HEX")));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("4A 4B"));
    key(Qt::Key_Return); // Return in HEX: ASCII follows, HEX takes its canonical form
    QCOMPARE(editor()->asciiText(), QStringLiteral("JK"));
    QCOMPARE(editor()->hexText(), QStringLiteral("4a 4b"));
    key(Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY(!editor());
    QCOMPARE(context.count(PacketQuery::StoredPackets), stored + 1);
    const PacketEntityRef keyed = storedPacketsNamed(context, QStringLiteral("Keyed")).value(0);
    QVERIFY(keyed);
    QCOMPARE(keyed->tcporudp(), std::optional<QString>(QStringLiteral("UDP")));
    QCOMPARE(keyed->port(), -7);
    QCOMPARE(keyed->hexstring(), std::optional<QString>(QStringLiteral("4a 4b")));

    // Escape or Alt+Left on a changed packet asks first: Escape in the question keeps the
    // editing, Discard leaves without saving. Unchanged, the editor goes at once.
    for (const auto &back : {std::pair{int(Qt::Key_Escape), Qt::KeyboardModifiers()},
                             std::pair{int(Qt::Key_Left), Qt::KeyboardModifiers(Qt::AltModifier)}}) {
        key(Qt::Key_N, Qt::ControlModifier);
        QTRY_VERIFY(editor());
        type(m_window, QStringLiteral("Dropped"));
        key(back.first, back.second);
        QTRY_VERIFY(findText(m_window, QStringLiteral("Discard the changes to “Dropped”?")));
        QVERIFY(editor());
        key(Qt::Key_Escape);
        QTRY_VERIFY(!findText(m_window, QStringLiteral("Discard the changes to “Dropped”?")));
        QCOMPARE(editor()->name(), QStringLiteral("Dropped"));
        settle(300); // the question's closing transition
        key(back.first, back.second);
        QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Discard")));
        QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Discard"))));
        QTRY_VERIFY(!editor());
        settle(300);
    }
    QVERIFY(storedPacketsNamed(context, QStringLiteral("Dropped")).isEmpty());
    // Closing the window over a changed packet asks the same question; keeping the editing
    // keeps the window.
    key(Qt::Key_N, Qt::ControlModifier);
    QTRY_VERIFY(editor());
    type(m_window, QStringLiteral("Unsaved"));
    QVERIFY(QMetaObject::invokeMethod(m_window, "close"));
    QTRY_VERIFY(findText(m_window, QStringLiteral("Discard the changes to “Unsaved”?")));
    QVERIFY(m_window->isVisible());
    key(Qt::Key_Escape);
    QTRY_VERIFY(!findText(m_window, QStringLiteral("Discard the changes to “Unsaved”?")));
    QVERIFY(m_window->isVisible());
    QCOMPARE(editor()->name(), QStringLiteral("Unsaved"));
    settle(300);
    key(Qt::Key_Escape);
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Discard")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Discard"))));
    QTRY_VERIFY(!editor());
    settle(300);
    key(Qt::Key_N, Qt::ControlModifier);
    QTRY_VERIFY(editor());
    key(Qt::Key_Escape);
    QTRY_VERIFY(!editor());
    // Back on the list, where the keyboard goes on: Down, then Space sends, Return opens.
    QQuickItem *focused = m_window->activeFocusItem();
    QVERIFY(focused && QByteArray(focused->metaObject()->className()).startsWith("PacketRow"));
    const qint64 traffic = context.count(PacketQuery::Traffic);
    QQuickItem *list = focused->parentItem()->parentItem();
    list->setProperty("currentIndex", 0);
    key(Qt::Key_Down);
    QCOMPARE(list->property("currentIndex").toInt(), 1);
    const QString second = storedNames(context).at(1);
    key(Qt::Key_Space);
    QTRY_COMPARE(context.count(PacketQuery::Traffic), traffic + 1);
    QVERIFY(!editor());
    key(Qt::Key_Return);
    QTRY_VERIFY(editor());
    QCOMPARE(editor()->name(), second);
    key(Qt::Key_Escape);
    QTRY_VERIFY(!editor());
    // End and Home go to the last and the first row, Page Down by more than a row and never
    // past the last, as in the traffic log.
    const int rows = list->property("count").toInt();
    QVERIFY(rows > 2);
    key(Qt::Key_End);
    QCOMPARE(list->property("currentIndex").toInt(), rows - 1);
    key(Qt::Key_PageDown);
    QCOMPARE(list->property("currentIndex").toInt(), rows - 1);
    key(Qt::Key_Home);
    QCOMPARE(list->property("currentIndex").toInt(), 0);
    key(Qt::Key_PageDown);
    QVERIFY(list->property("currentIndex").toInt() > 1);
    key(Qt::Key_PageUp);
    QCOMPARE(list->property("currentIndex").toInt(), 0);
}

// Send beside Save sends the packet as the form shows it, saved or not, by mouse, keyboard
// and screen reader; each send is recorded and said, and the stored packet stays as it was.
void TestWindow::editorSendsWhatItShows()
{
    ViewContext &context = m_store->container().viewContext();
    while (m_peer.hasPendingDatagrams()) // what earlier sends left
        m_peer.receiveDatagram();
    const PacketEntityRef before = storedPacketsNamed(context, QStringLiteral("Probe")).value(0);
    QVERIFY(before);
    const std::optional<QString> storedAscii = before->asciistring();
    const std::optional<QString> storedAddress = before->toip();
    QQuickItem *row = rowNamed(QStringLiteral("Probe"));
    QVERIFY(row);
    QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, row->mapToScene({row->width() - 24, row->height() / 2}).toPoint());
    QTRY_VERIFY(editor());
    QCOMPARE(editor()->name(), QStringLiteral("Probe"));
    QVERIFY(!editor()->modified());
    QVERIFY(click(m_window, item(QAccessible::EditableText, QStringLiteral("Address"))));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("127.0.0.1"));
    QVERIFY(click(m_window, item(QAccessible::EditableText, QStringLiteral("ASCII"))));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("pong"));
    QVERIFY(editor()->modified());

    const qint64 traffic = context.count(PacketQuery::Traffic);
    const QString said = QStringLiteral("Sent to 127.0.0.1:%1 over UDP. The traffic log has the outcome.").arg(m_peer.localPort());
    int sends = 0;
    for (const char *way : {"mouse", "keyboard", "screen reader"}) {
        if (sends == 0)
            QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Send"))));
        else if (sends == 1)
            key(Qt::Key_Return, Qt::ControlModifier);
        else
            QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Send"))));
        ++sends;
        QTRY_VERIFY2(m_peer.hasPendingDatagrams(), way);
        QCOMPARE(m_peer.receiveDatagram().data(), QByteArray("pong"));
        QTRY_COMPARE(context.count(PacketQuery::Traffic), traffic + sends);
        QTRY_VERIFY2(accessible(m_window, QAccessible::AlertMessage, said),
                     qPrintable(accessibleNames(m_window, QAccessible::AlertMessage).join(u'|')));
    }
    const PacketEntityRef sent = context.fetch(PacketQuery::Traffic, 1).value(0);
    QVERIFY(sent);
    QCOMPARE(sent->asciistring(), std::optional<QString>(QStringLiteral("pong")));
    // HEX that cannot be read sends nothing; the HEX field takes the keyboard.
    QQuickItem *hex = item(QAccessible::EditableText, QStringLiteral("HEX"));
    QVERIFY(click(m_window, hex));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("ABC"));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Send"))));
    settle(300);
    QVERIFY(!m_peer.hasPendingDatagrams());
    QCOMPARE(context.count(PacketQuery::Traffic), traffic + sends);
    QCOMPARE(m_window->activeFocusItem(), hex);
    QCOMPARE(sent->toip(), std::optional<QString>(QStringLiteral("127.0.0.1")));
    // Nothing was saved: the stored packet is as it was, and leaving asks.
    const PacketEntityRef stored = storedPacketsNamed(context, QStringLiteral("Probe")).value(0);
    QVERIFY(stored);
    QCOMPARE(stored->asciistring(), storedAscii);
    QCOMPARE(stored->toip(), storedAddress);
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Close"))));
    key(Qt::Key_Escape);
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Discard")));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Discard"))));
    QTRY_VERIFY(!editor());
    settle(300);
}

// Tab goes from the toolbar to the list's current row, which shows a focus mark; a screen
// reader's SetFocus makes a row the current one; a click on Edit leaves the keyboard where it
// was. The traffic log's rows (the desktop table's) are reached by Tab alike.
void TestWindow::tabAndScreenReaderFocusReachTheRows()
{
    ViewContext &context = m_store->container().viewContext();
    auto isRow = [](QQuickItem *i, const char *type) {
        return i && QByteArray(i->metaObject()->className()).startsWith(type);
    };
    item(QAccessible::Button, QStringLiteral("More actions"))->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Tab);
    QQuickItem *focused = m_window->activeFocusItem();
    QVERIFY2(isRow(focused, "PacketRow"), focused ? focused->metaObject()->className() : "nothing");
    QQuickItem *list = focused->parentItem()->parentItem();
    QVERIFY(list->property("keyboardNavigated").toBool());
    // The mark: a ring drawn over the current row.
    QQuickItem *mark = find(m_window, [&](QQuickItem *i) {
        return i->parentItem() == focused->parentItem() && i->property("border").isValid()
            && i->property("z").toReal() > 1 && i->y() == focused->y() + 1;
    });
    QVERIFY(mark);

    const QString third = storedNames(context).at(2);
    QAccessibleInterface *target = accessible(m_window, QAccessible::ListItem, third);
    QVERIFY(target && target->actionInterface());
    QVERIFY(target->actionInterface()->actionNames().contains(QAccessibleActionInterface::setFocusAction()));
    target->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
    settle();
    QCOMPARE(m_window->activeFocusItem(), rowNamed(third));
    QCOMPARE(list->property("currentIndex").toInt(), 2);

    // A click on Edit does not take the keyboard: a Space meant for the list never turns it
    // into Done unseen.
    QQuickItem *edit = item(QAccessible::Button, QStringLiteral("Edit"));
    QVERIFY(click(m_window, edit));
    QVERIFY(item(QAccessible::Button, QStringLiteral("Done")));
    QVERIFY(!edit->hasActiveFocus());
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Done"))));
    QVERIFY(item(QAccessible::Button, QStringLiteral("Edit")));

    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Traffic"))));
    QTRY_VERIFY(find(m_window, [&](QQuickItem *i) { return isRow(i, "TrafficTableRow"); }));
    key(Qt::Key_F, Qt::ControlModifier);
    for (int tabs = 0; tabs < 12 && !isRow(m_window->activeFocusItem(), "TrafficTableRow"); ++tabs)
        key(Qt::Key_Tab);
    QVERIFY(isRow(m_window->activeFocusItem(), "TrafficTableRow"));
    key(Qt::Key_Escape);
    QTRY_VERIFY(!find(m_window, [&](QQuickItem *i) { return isRow(i, "TrafficTableRow"); }));
}

void TestWindow::exportFromTheMenuAndByKeyboard()
{
    ViewContext &context = m_store->container().viewContext();
    const qint64 stored = context.count(PacketQuery::StoredPackets);
    QVERIFY(stored > 0);
    // The dialog starts in the home folder here (it has no Documents folder): the test's own.
    const QByteArray home = qgetenv("HOME");
    const QString testHome = m_dir.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(testHome));
    qputenv("HOME", QFile::encodeName(testHome));
    const auto restoreHome = qScopeGuard([&] { qputenv("HOME", home); });
    QVERIFY(!saveDialogs().isEmpty());
    QVERIFY(!openSaveDialog());
    auto nameField = [this] {
        return find(m_window, [](QQuickItem *i) { return i->objectName() == u"fileNameTextField"; });
    };

    // The screen reader's way: the toolbar's menu, then its entry, opens the save dialog on a
    // file named for today.
    QVERIFY2(press(accessible(m_window, QAccessible::Button, QStringLiteral("More actions"))),
             qPrintable(missing(QAccessible::Button, QStringLiteral("More actions"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::MenuItem, QStringLiteral("Export packets to a file")));
    QVERIFY(press(accessible(m_window, QAccessible::MenuItem, QStringLiteral("Export packets to a file"))));
    QTRY_VERIFY(nameField());
    const QString suggested = QStringLiteral("wirelark-packets-%1.json").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    QCOMPARE(nameField()->property("text").toString(), suggested);
    QVERIFY(findText(m_window, QStringLiteral("Export packets")));
    QObject *dialog = openSaveDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->property("acceptLabel").toString(), QStringLiteral("Save"));
    key(Qt::Key_Escape);
    QTRY_VERIFY(!nameField());
    QVERIFY(!QFile::exists(QDir(testHome).filePath(suggested)));

    // From the keyboard, the menu opens with its entry chosen, so Space then Return.
    item(QAccessible::Button, QStringLiteral("More actions"))->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    key(Qt::Key_Return);
    QTRY_VERIFY(nameField());
    key(Qt::Key_Escape);
    QTRY_VERIFY(!nameField());

    // The keyboard's way: Ctrl+E, a name of one's own, then Tab to Save (Return in the name
    // does not accept Qt 6.4's dialog) and Space.
    key(Qt::Key_E, Qt::ControlModifier);
    QTRY_VERIFY(nameField());
    settle(400); // the dialog's opening transition
    QVERIFY(click(m_window, nameField()));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("chosen.json"));
    for (int tabs = 0; tabs < 8 && m_window->activeFocusItem()->property("text").toString() != u"Save"; ++tabs)
        key(Qt::Key_Tab);
    QCOMPARE(m_window->activeFocusItem()->property("text").toString(), QStringLiteral("Save"));
    key(Qt::Key_Space);
    const QString file = QDir(testHome).filePath(QStringLiteral("chosen.json"));
    const QString message = QStringLiteral("Exported %1 packets to %2.").arg(stored).arg(file);
    QTRY_VERIFY2(accessible(m_window, QAccessible::AlertMessage, message),
                 qPrintable(accessibleNames(m_window, QAccessible::AlertMessage).join(u'|')));
    QFile written(file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(decodePacketArray(written.readAll()).values.size(), stored);
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Close"))));
    QTRY_VERIFY(!accessible(m_window, QAccessible::AlertMessage, message));

    // An absolute path typed into the name field is where the file goes, whatever folder the
    // dialog shows.
    const QString typed = m_dir.filePath(QStringLiteral("typed/packets.json"));
    QVERIFY(QDir().mkpath(QFileInfo(typed).absolutePath()));
    key(Qt::Key_E, Qt::ControlModifier);
    QTRY_VERIFY(nameField());
    settle(400);
    QVERIFY(click(m_window, nameField()));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, typed);
    for (int tabs = 0; tabs < 8 && m_window->activeFocusItem()->property("text").toString() != u"Save"; ++tabs)
        key(Qt::Key_Tab);
    key(Qt::Key_Space);
    const QString typedMessage = QStringLiteral("Exported %1 packets to %2.").arg(stored).arg(typed);
    QTRY_VERIFY2(accessible(m_window, QAccessible::AlertMessage, typedMessage),
                 qPrintable(accessibleNames(m_window, QAccessible::AlertMessage).join(u'|')));
    QVERIFY(QFileInfo::exists(typed));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Close"))));
    QTRY_VERIFY(!accessible(m_window, QAccessible::AlertMessage, typedMessage));

    // At phone size the menu's button fits the bar beside the others.
    m_window->resize(360, 640);
    settle(200);
    QQuickItem *more = item(QAccessible::Button, QStringLiteral("More actions"));
    QVERIFY(more);
    const QRectF bounds = more->mapRectToScene(QRectF(0, 0, more->width(), more->height()));
    QVERIFY2(bounds.right() <= 360 && more->width() >= 48,
             qPrintable(QStringLiteral("%1 wide, right edge at %2").arg(more->width()).arg(bounds.right())));
    // The save dialog at phone size: the name field takes most of the width (the buttons
    // have their own row), and Save lies inside the window.
    key(Qt::Key_E, Qt::ControlModifier);
    QTRY_VERIFY(nameField());
    settle(400);
    const QRectF field = nameField()->mapRectToScene(QRectF(0, 0, nameField()->width(), nameField()->height()));
    QVERIFY2(field.width() >= 180 && field.right() <= 360, qPrintable(QStringLiteral("name field %1 wide").arg(field.width())));
    QQuickItem *save = find(m_window, [](QQuickItem *i) {
        return i->inherits("QQuickAbstractButton") && i->property("text").toString() == u"Save";
    });
    QVERIFY(save);
    const QRectF saveBounds = save->mapRectToScene(QRectF(0, 0, save->width(), save->height()));
    QVERIFY(saveBounds.right() <= 360 && saveBounds.top() > field.bottom());
    key(Qt::Key_Escape);
    QTRY_VERIFY(!nameField());
    m_window->resize(1280, 800);
    settle(200);
}

// Import… in the menu reads a packet file through the file dialog and asks first, naming the
// stored packets it replaces; Cancel leaves the store as it was. A file that is no packet
// file is said.
void TestWindow::importFromAFileNamesWhatItReplaces()
{
    ViewContext &context = m_store->container().viewContext();
    const QJsonArray packets{QJsonObject{{"name", "Probe"}, {"asciistring", "cGluZw=="}, {"errorstring", ""},
                                         {"fromip", ""}, {"hexstring", "70 69 6e 67"}, {"port", "9999"},
                                         {"tcporudp", "UDP"}, {"toip", "127.0.0.1"}},
                             QJsonObject{{"name", "Fresh"}, {"asciistring", "aGk="}, {"errorstring", ""},
                                         {"fromip", ""}, {"hexstring", "68 69"}, {"port", "9999"},
                                         {"tcporudp", "TCP"}, {"toip", "127.0.0.1"}}};
    const QString path = m_dir.filePath(QStringLiteral("lab.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(packets).toJson());
    file.close();
    const PacketEntityRef before = storedPacketsNamed(context, QStringLiteral("Probe")).value(0);
    QVERIFY(before);
    const std::optional<QUuid> probeId = before->id();
    const qint64 stored = context.count(PacketQuery::StoredPackets);

    // The file picked in the dialog's list as a user picks it, then Open.
    auto chooseFile = [&](const QString &chosen) {
        QObject *dialog = nullptr;
        if (!QTest::qWaitFor([&] { return (dialog = openSaveDialog()) != nullptr; }))
            return false;
        dialog->setProperty("currentFolder", QUrl::fromLocalFile(QFileInfo(chosen).absolutePath()));
        QQuickItem *entry = nullptr;
        if (!QTest::qWaitFor([&] { return (entry = findText(m_window, QFileInfo(chosen).fileName())) != nullptr; }))
            return false;
        settle(300); // the dialog's opening transition
        return click(m_window, entry) && click(m_window, findText(m_window, QStringLiteral("Open")))
            && QTest::qWaitFor([&] { return !dialog->property("visible").toBool(); });
    };
    const QString question = QStringLiteral("Import 2 packets from “lab.json”?");
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("More actions"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::MenuItem, QStringLiteral("Import packets from a file")));
    QVERIFY(press(accessible(m_window, QAccessible::MenuItem, QStringLiteral("Import packets from a file"))));
    QVERIFY(chooseFile(path));
    QTRY_VERIFY(findText(m_window, question));
    QVERIFY(findText(m_window, QStringLiteral("Replaces 1 stored packet: Probe")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Cancel"))));
    QTRY_VERIFY(!findText(m_window, question));
    QCOMPARE(context.count(PacketQuery::StoredPackets), stored);
    QVERIFY(storedPacketsNamed(context, QStringLiteral("Fresh")).isEmpty());
    settle(300);

    key(Qt::Key_O, Qt::ControlModifier);
    QVERIFY(chooseFile(path));
    QTRY_VERIFY(findText(m_window, question));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Import"))));
    const QString done = QStringLiteral("Imported 2 packets from %1.").arg(path);
    QTRY_VERIFY2(accessible(m_window, QAccessible::AlertMessage, done),
                 qPrintable(accessibleNames(m_window, QAccessible::AlertMessage).join(u'|')));
    QCOMPARE(context.count(PacketQuery::StoredPackets), stored + 1);
    const QList<PacketEntityRef> probes = storedPacketsNamed(context, QStringLiteral("Probe"));
    QCOMPARE(probes.size(), 1);
    QVERIFY(probes.first()->id() != probeId);
    QCOMPARE(probes.first()->toip(), std::optional<QString>(QStringLiteral("127.0.0.1")));
    QCOMPARE(storedPacketsNamed(context, QStringLiteral("Fresh")).size(), 1);

    const QString broken = m_dir.filePath(QStringLiteral("broken.json"));
    QFile bad(broken);
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("[{");
    bad.close();
    settle(300);
    key(Qt::Key_O, Qt::ControlModifier);
    QVERIFY(chooseFile(broken));
    const QString failed = QStringLiteral("Could not import %1: it is no packet file").arg(broken);
    auto saidFailure = [&] {
        const QStringList alerts = accessibleNames(m_window, QAccessible::AlertMessage);
        return std::ranges::any_of(alerts, [&](const QString &name) { return name.startsWith(failed); });
    };
    QTRY_VERIFY2(saidFailure(), qPrintable(accessibleNames(m_window, QAccessible::AlertMessage).join(u'|')));
    QCOMPARE(context.count(PacketQuery::StoredPackets), stored + 1);
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Close"))));
}

void TestWindow::deleteInEditModeAndBySwipe()
{
    ViewContext &context = m_store->container().viewContext();
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Edit"))));
    QVERIFY(item(QAccessible::Button, QStringLiteral("Done")));
    const PacketEntityRef keyed = storedPacketsNamed(context, QStringLiteral("Keyed")).value(0);
    QVERIFY(keyed);
    const std::optional<QUuid> keyedId = keyed->id();
    const std::optional<QDateTime> keyedTime = keyed->timestamp();
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Delete Keyed"))));
    QTRY_VERIFY(storedPacketsNamed(context, QStringLiteral("Keyed")).isEmpty());
    // The delete is in the store at once; the snackbar offers Undo, which stores the same
    // packet again, id and time included.
    const QString deleted = QStringLiteral("Deleted “Keyed”");
    QTRY_VERIFY(accessible(m_window, QAccessible::AlertMessage, deleted));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Undo"))));
    QTRY_COMPARE(storedPacketsNamed(context, QStringLiteral("Keyed")).size(), 1);
    const PacketEntityRef restored = storedPacketsNamed(context, QStringLiteral("Keyed")).first();
    QCOMPARE(restored->id(), keyedId);
    QCOMPARE(restored->timestamp(), keyedTime);
    QCOMPARE(restored->hexstring(), std::optional<QString>(QStringLiteral("4a 4b")));
    QTRY_VERIFY(!accessible(m_window, QAccessible::AlertMessage, deleted));
    QTRY_VERIFY(rowNamed(QStringLiteral("Keyed")));
    // Left alone, the offer goes after 5 seconds and the packet stays deleted.
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Delete Keyed"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::AlertMessage, deleted));
    QTRY_VERIFY_WITH_TIMEOUT(!accessible(m_window, QAccessible::AlertMessage, deleted), 8000);
    QVERIFY(storedPacketsNamed(context, QStringLiteral("Keyed")).isEmpty());
    // The screen reader's route to the same control.
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Delete Probe"))));
    QTRY_VERIFY(storedPacketsNamed(context, QStringLiteral("Probe")).isEmpty());
    // Delete removes the current row in edit mode.
    const QStringList names = storedNames(context);
    m_window->findChild<QQuickItem *>(); // keeps the window current
    QQuickItem *list = find(m_window, [](QQuickItem *i) { return QByteArray(i->metaObject()->className()).contains("ListView") && i->property("count").toInt() > 0; });
    QVERIFY(list);
    list->forceActiveFocus();
    list->setProperty("currentIndex", 0);
    key(Qt::Key_Delete);
    QTRY_COMPARE(storedNames(context), names.mid(1));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Done"))));
    QVERIFY(!item(QAccessible::Button, QStringLiteral("Delete ") + names.at(1)));

    // Out of edit mode, a swipe to the left reveals "Delete".
    const QString victim = names.at(1);
    QQuickItem *row = rowNamed(victim);
    QVERIFY(row);
    QPoint at = row->mapToScene({row->width() - 40, row->height() / 2}).toPoint();
    QTest::mousePress(m_window, Qt::LeftButton, Qt::NoModifier, at);
    for (int step = 0; step < 12; ++step) {
        at.rx() -= 20;
        QTest::mouseMove(m_window, at, 16);
    }
    QTest::mouseRelease(m_window, Qt::LeftButton, Qt::NoModifier, at);
    settle(400);
    QQuickItem *deleteAction = findText(m_window, QStringLiteral("Delete"));
    QVERIFY(deleteAction); // shows only once the row is swiped open
    QVERIFY(click(m_window, deleteAction));
    QTRY_VERIFY(storedPacketsNamed(context, victim).isEmpty());

    // What the swipe uncovers is a button to a screen reader, which presses it.
    const QString second = storedNames(context).at(1);
    row = rowNamed(second);
    QVERIFY(row);
    at = row->mapToScene({row->width() - 40, row->height() / 2}).toPoint();
    QTest::mousePress(m_window, Qt::LeftButton, Qt::NoModifier, at);
    for (int step = 0; step < 12; ++step) {
        at.rx() -= 20;
        QTest::mouseMove(m_window, at, 16);
    }
    QTest::mouseRelease(m_window, Qt::LeftButton, Qt::NoModifier, at);
    settle(400);
    QVERIFY2(press(accessible(m_window, QAccessible::Button, QStringLiteral("Delete ") + second)),
             qPrintable(missing(QAccessible::Button, QStringLiteral("Delete ") + second)));
    QTRY_VERIFY(storedPacketsNamed(context, second).isEmpty());
    // Close ends the offer at once; the deletion stands.
    const QString gone = QStringLiteral("Deleted “%1”").arg(second);
    QTRY_VERIFY(accessible(m_window, QAccessible::AlertMessage, gone));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Close"))));
    QTRY_VERIFY(!accessible(m_window, QAccessible::AlertMessage, gone));
    QVERIFY(storedPacketsNamed(context, second).isEmpty());
}

void TestWindow::importASetFromASetUrl()
{
    ViewContext &context = m_store->container().viewContext();
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("New"))));
    QTRY_VERIFY(editor());
    QQuickItem *cloud = item(QAccessible::Button, QStringLiteral("Import from cloud"));
    QVERIFY(cloud);
    QVERIFY(!cloud->isEnabled()); // nothing to fetch yet
    QQuickItem *url = item(QAccessible::EditableText, QStringLiteral("Set URL"));
    QVERIFY(click(m_window, url));
    type(m_window, m_service.baseUrl() + QStringLiteral("/missing"));
    key(Qt::Key_Return);
    QTRY_VERIFY(editor()->cloudError().startsWith(QStringLiteral("Error:")));
    QVERIFY(findText(m_window, editor()->cloudError()));

    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, m_service.baseUrl() + QStringLiteral("/lab"));
    settle();
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Import from cloud"))));
    QTRY_VERIFY(editor()->showCloudUI());
    QVERIFY(editor()->cloudError().isEmpty()); // a new fetch starts clean
    QTRY_VERIFY(findText(m_window, QStringLiteral("Found 2 sets")));
    QVERIFY(findText(m_window, QStringLiteral("Bench lamp")));
    QVERIFY(findText(m_window, QStringLiteral("Hall lamp")));
    // Its Close button puts it away, as Escape and a press outside do, and a fetch brings it back.
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Close"))));
    QTRY_VERIFY(!editor()->showCloudUI());
    settle(400); // the popup's closing transition
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Import from cloud"))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("Found 2 sets")));

    // Cancel leaves the store and the popup as they were. The question says what the set
    // replaces (here the stored "Lamp on" of an earlier test's file).
    Packet lampOn;
    lampOn.name = QStringLiteral("Lamp on");
    saveEditedPacket(context, lampOn);
    QVERIFY(click(m_window, findText(m_window, QStringLiteral("Lamp"))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("Import 2 packets")));
    QVERIFY(findText(m_window, QStringLiteral("Replaces 1 stored packet: Lamp on")));
    QVERIFY(click(m_window, findText(m_window, QStringLiteral("Cancel"))));
    QTRY_VERIFY(!findText(m_window, QStringLiteral("Import 2 packets")));
    QCOMPARE(storedPacketsNamed(context, QStringLiteral("Lamp on")).value(0)->toip().value_or(QString()), QString());
    QVERIFY(editor()->showCloudUI());
    settle(400); // the dialog's closing transition

    QVERIFY(click(m_window, findText(m_window, QStringLiteral("Lamp"))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("Import 2 packets")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("OK"))));
    QTRY_VERIFY(!editor()->showCloudUI());
    QCOMPARE(storedPacketsNamed(context, QStringLiteral("Lamp on")).size(), 1);
    QCOMPARE(storedPacketsNamed(context, QStringLiteral("Lamp off")).size(), 1);
    QTRY_VERIFY(rowNamed(QStringLiteral("Lamp on")));
    settle(400); // the popups' closing transitions, which take Escape while they run
    key(Qt::Key_Escape);
    QTRY_VERIFY(!editor());
}

void TestWindow::trafficScreenLiveModesExpandCopyClear()
{
    ViewContext &context = m_store->container().viewContext();
    clearTraffic(context);
    m_context->settings().setRenderMode(QStringLiteral("ascii"));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Traffic"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("No traffic.")));
    // The empty log keeps its title and bar; what needs records is disabled.
    QVERIFY(findText(m_window, QStringLiteral("Traffic")));
    QQuickItem *emptyClear = item(QAccessible::Button, QStringLiteral("Clear"));
    QVERIFY(emptyClear && !emptyClear->isEnabled());
    QVERIFY(item(QAccessible::Button, QStringLiteral("ASCII")));

    // A datagram to the running server shows at the top at once, with its lines read out.
    PacketNetwork *network = m_app->services()->network();
    QUdpSocket device;
    QVERIFY(device.bind(QHostAddress::LocalHost, 0));
    const QString from = QStringLiteral("From 127.0.0.1:%1").arg(device.localPort());
    auto rowFrom = [&]() -> QAccessibleInterface * {
        for (const QString &name : accessibleNames(m_window, QAccessible::ListItem)) {
            if (name.startsWith(from))
                return accessible(m_window, QAccessible::ListItem, name);
        }
        return nullptr;
    };
    device.writeDatagram(QByteArray("hi"), QHostAddress::LocalHost, network->udpServerPort());
    QTRY_VERIFY2(rowFrom(), qPrintable(accessibleNames(m_window, QAccessible::ListItem).join(u'|')));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (1)")));
    QVERIFY(!accessible(m_window, QAccessible::StaticText, QStringLiteral("No traffic.")));
    device.writeDatagram(QByteArray("second"), QHostAddress::LocalHost, network->udpServerPort());
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (2)")));
    QTRY_VERIFY(findText(m_window, QStringLiteral("second")));
    QVERIFY(findText(m_window, QStringLiteral("second"))->mapToScene({0, 0}).y()
            < findText(m_window, QStringLiteral("hi"))->mapToScene({0, 0}).y());

    // The render mode steps through its three modes, each button named by the mode it shows.
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("ASCII"))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("68 69")));
    QCOMPARE(m_context->settings().renderMode(), QStringLiteral("hex"));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("HEX"))));
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("RAW")));
    QVERIFY(findText(m_window, QStringLiteral("hi")));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("RAW"))));
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("ASCII")));

    // A click anywhere on a row chooses it; a double click opens it in the pane under the
    // table, as a hex dump first; Copy copies the view shown and says so; Close details
    // closes the pane.
    QVERIFY(!item(QAccessible::Button, QStringLiteral("Copy")));
    QVERIFY(click(m_window, findText(m_window, QStringLiteral("hi"))));
    QVERIFY(!item(QAccessible::Button, QStringLiteral("Copy")));
    QTest::mouseDClick(m_window, Qt::LeftButton, Qt::NoModifier,
                       findText(m_window, QStringLiteral("hi"))->mapToScene({4, 4}).toPoint());
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Copy")));
    QVERIFY(findText(m_window, QStringLiteral("00000000: 6869                                     hi")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Raw"))));
    QGuiApplication::clipboard()->clear();
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Copy"))));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("hi"));
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Copied!")));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Close details"))));
    QTRY_VERIFY(!item(QAccessible::Button, QStringLiteral("Copied!")));
    // The keyboard does the same on the current row (Space opens and closes the pane); the
    // screen reader's press opens it too.
    key(Qt::Key_Home);
    key(Qt::Key_Space);
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Copy")));
    key(Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("second"));
    key(Qt::Key_Space);
    QTRY_VERIFY(!item(QAccessible::Button, QStringLiteral("Copy")));
    QVERIFY(press(rowFrom()));
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Copied!")));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Close details"))));

    // Export…'s tip shows on hover, and goes for good once the button is clicked: it never
    // lingers over the save dialog.
    {
        QQuickItem *exportButton = item(QAccessible::Button, QStringLiteral("Export…"));
        QVERIFY(exportButton);
        const QString exportTip = QStringLiteral("Save the traffic log as a pcapng capture");
        QTest::mouseMove(m_window, exportButton->mapToScene({exportButton->width() / 2, exportButton->height() / 2}).toPoint());
        QTRY_VERIFY(findText(m_window, exportTip));
        QVERIFY(click(m_window, exportButton));
        QObject *shown = nullptr;
        QTRY_VERIFY((shown = openSaveDialog()));
        settle(900); // past the tip's delay, the pointer still on the button
        QVERIFY(!findText(m_window, exportTip));
        QVERIFY(QMetaObject::invokeMethod(shown, "reject"));
        QTRY_VERIFY(!shown->property("visible").toBool());
        QTest::mouseMove(m_window, QPoint(4, m_window->height() - 4));
    }

    // Export… asks where to save, suggesting a dated name; the capture is written and the
    // outcome is read out until it is closed.
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Export…"))));
    QObject *dialog = nullptr;
    QTRY_VERIFY((dialog = openSaveDialog()));
    QVERIFY(dialog->property("selectedFile").toUrl().fileName().startsWith(QStringLiteral("wirelark-")));
    QCOMPARE(dialog->property("acceptLabel").toString(), QStringLiteral("Save"));
    // The name typed into the dialog's own field, in the test's folder, then Save; the
    // outcome is read out until Close. False when a step failed.
    auto saveThroughDialog = [&](const QString &name, const QString &outcome) {
        dialog->setProperty("currentFolder", QUrl::fromLocalFile(m_dir.path()));
        QQuickItem *nameField = nullptr;
        if (!QTest::qWaitFor([&] {
                return (nameField = find(m_window, [](QQuickItem *i) { return i->objectName() == "fileNameTextField"; }));
            }))
            return false;
        if (!click(m_window, nameField))
            return false;
        key(Qt::Key_A, Qt::ControlModifier);
        type(m_window, name);
        if (!QMetaObject::invokeMethod(dialog, "accept"))
            return false;
        const QString said = outcome.arg(QDir(m_dir.path()).filePath(name));
        if (!QTest::qWaitFor([&] { return accessible(m_window, QAccessible::StaticText, said) != nullptr; })) {
            qWarning().noquote() << "shown:" << accessibleNames(m_window, QAccessible::StaticText).join(u'|');
            return false;
        }
        return press(accessible(m_window, QAccessible::Button, QStringLiteral("Close")))
            && QTest::qWaitFor([&] { return !accessible(m_window, QAccessible::StaticText, said); });
    };
    QVERIFY(saveThroughDialog(QStringLiteral("traffic.pcapng"), QStringLiteral("Exported 2 records to %1.")));
    QVERIFY(QFileInfo(m_dir.filePath(QStringLiteral("traffic.pcapng"))).size() > 0);
    // An absolute path typed into the name field is where the capture goes.
    const QString typed = m_dir.filePath(QStringLiteral("typed/traffic.pcapng"));
    QVERIFY(QDir().mkpath(QFileInfo(typed).absolutePath()));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Export…"))));
    QTRY_VERIFY(dialog->property("visible").toBool());
    QVERIFY(saveThroughDialog(typed, QStringLiteral("Exported 2 records to %1.")));
    QVERIFY(QFileInfo(typed).size() > 0);
    // The search, by keyboard: Ctrl+F goes to the field, the list narrows as one types, a new
    // match appears at once and one that does not match stays out; a filter that leaves
    // nothing says so; Escape empties the field, then the filters, and the screen stays.
    key(Qt::Key_F, Qt::ControlModifier);
    type(m_window, QStringLiteral("SEC"));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (1 of 2)")));
    QVERIFY(!findText(m_window, QStringLiteral("hi")));
    // Export… with the search in force writes its matches only; Ctrl+F takes the field again.
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Export…"))));
    QTRY_VERIFY(dialog->property("visible").toBool());
    QVERIFY(saveThroughDialog(QStringLiteral("matches.pcapng"), QStringLiteral("Exported 1 record to %1.")));
    key(Qt::Key_F, Qt::ControlModifier);
    device.writeDatagram(QByteArray("other"), QHostAddress::LocalHost, network->udpServerPort());
    device.writeDatagram(QByteArray("seconds"), QHostAddress::LocalHost, network->udpServerPort());
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (2 of 4)")));
    QTRY_VERIFY(findText(m_window, QStringLiteral("seconds")));
    QVERIFY(!findText(m_window, QStringLiteral("other")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Sent"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("No matching traffic.")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Received"))));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Sent"))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("seconds")));
    key(Qt::Key_Escape); // the text goes, the filter stays
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (4 of 4)")));
    key(Qt::Key_Escape); // then the filter
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (4)")));
    QVERIFY(findText(m_window, QStringLiteral("other")));

    // Clear asks first, naming how many records go and that the stored packets stay:
    // Cancel keeps the log, Delete empties it.
    const qint64 packets = context.count(PacketQuery::StoredPackets);
    const QString question = QStringLiteral("Delete all 4 traffic records?");
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Clear"))));
    QTRY_VERIFY(findText(m_window, question));
    QVERIFY(findText(m_window, QStringLiteral("Stored packets stay.")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Cancel"))));
    QTRY_VERIFY(!findText(m_window, question));
    QCOMPARE(context.count(PacketQuery::Traffic), 4);
    settle(300); // the question's closing transition
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Clear"))));
    QTRY_VERIFY(findText(m_window, question));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Delete"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("No traffic.")));
    settle(300);
    QCOMPARE(context.count(PacketQuery::Traffic), 0);
    QCOMPARE(context.count(PacketQuery::StoredPackets), packets);
    key(Qt::Key_Escape);
    QTRY_VERIFY(!accessible(m_window, QAccessible::StaticText, QStringLiteral("No traffic.")));
}

// A sent record goes out again by keyboard and by mouse; a received one is kept as a packet
// through the screen reader: the editor opens over the log, asks for a name, and Save goes
// back to the log.
void TestWindow::trafficRecordSentAgainAndKeptAsPacket()
{
    ViewContext &context = m_store->container().viewContext();
    clearTraffic(context);
    PacketNetwork *network = m_app->services()->network();
    QUdpSocket device;
    QVERIFY(device.bind(QHostAddress::LocalHost, 0));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Traffic"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("No traffic.")));
    device.writeDatagram(QByteArray("status?"), QHostAddress::LocalHost, network->udpServerPort());
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (1)")));
    Packet ping;
    ping.toip = QStringLiteral("127.0.0.1");
    ping.port = device.localPort();
    ping.tcporudp = QStringLiteral("UDP");
    ping.asciistring = QStringLiteral("ping");
    ping.hexstring = QStringLiteral("70 69 6e 67");
    sendPacket(*network, context, ping);
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (2)")));
    QTRY_VERIFY(device.hasPendingDatagrams());
    QCOMPARE(device.receiveDatagram().data(), QByteArray("ping"));

    // Ctrl+R on the chosen row, the sent one on top.
    key(Qt::Key_Home);
    key(Qt::Key_R, Qt::ControlModifier);
    QTRY_VERIFY(device.hasPendingDatagrams());
    QCOMPARE(device.receiveDatagram().data(), QByteArray("ping"));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (3)")));
    // Expanded, the sent row has the button; a received row does not.
    QVERIFY(!item(QAccessible::Button, QStringLiteral("Send again")));
    key(Qt::Key_Home);
    key(Qt::Key_Space);
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Send again")));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Send again"))));
    QTRY_VERIFY(device.hasPendingDatagrams());
    QCOMPARE(device.receiveDatagram().data(), QByteArray("ping"));
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Sent again")));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (4)")));
    key(Qt::Key_Space);
    QTRY_VERIFY(!item(QAccessible::Button, QStringLiteral("Sent again")));

    const QString from = QStringLiteral("From 127.0.0.1:%1").arg(device.localPort());
    QAccessibleInterface *received = nullptr;
    for (const QString &name : accessibleNames(m_window, QAccessible::ListItem)) {
        if (name.startsWith(from))
            received = accessible(m_window, QAccessible::ListItem, name);
    }
    QVERIFY(received);
    QVERIFY(press(received));
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Save as packet")));
    QVERIFY(!item(QAccessible::Button, QStringLiteral("Send again")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Save as packet"))));
    QTRY_VERIFY(editor());
    QCOMPARE(editor()->address(), QStringLiteral("127.0.0.1"));
    QCOMPARE(editor()->portText(), QString::number(device.localPort()));
    QCOMPARE(editor()->asciiText(), QStringLiteral("status?"));
    QVERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("New packet")));
    // Over the log it has a back control even beside the list, and no cloud import.
    QVERIFY(item(QAccessible::Button, QStringLiteral("Back")));
    QVERIFY(!findField(m_window, QStringLiteral("Set URL")));

    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Save"))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("Give the packet a name to save it.")));
    QVERIFY(!storedNames(context).contains(QString()));
    type(m_window, QStringLiteral("Status back"));
    key(Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY(!editor());
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (4)")));
    QVERIFY(storedNames(context).contains(QStringLiteral("Status back")));
    const QList<PacketEntityRef> kept = storedPacketsNamed(context, QStringLiteral("Status back"));
    QCOMPARE(kept.size(), 1);
    QCOMPARE(kept.first()->port(), qint32(device.localPort()));

    // Escape from an editor over the log goes back to the log; from the log, to the list.
    key(Qt::Key_Home);
    key(Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY(editor());
    key(Qt::Key_Escape);
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (4)")));
    QVERIFY(!editor());
    key(Qt::Key_Escape);
    QTRY_VERIFY(!accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (4)")));
    clearTraffic(context);
    deletePackets(context, kept);
}

// The desktop table: 25 rows and more at 1280x800 under a header of columns that a drag
// makes wider; a click anywhere on a row chooses it, the keyboard moves on from it, Return
// opens the pane with its hex dump. Under the Failed filter, a failed send sent again is at
// the top at once. The actions' tooltips sit below them and go once a button is used.
void TestWindow::trafficTableSelectsOpensAndFollowsItsFilter()
{
    ViewContext &context = m_store->container().viewContext();
    clearTraffic(context);
    const ClosedTcpPort closed;
    QVERIFY(closed.port() != 0);
    writeRecord(QStringLiteral("status?"), 1000, QStringLiteral("Failed to connect"), closed.port());
    for (int i = 0; i < 40; ++i)
        writeRecord(QStringLiteral("reading %1").arg(i), 2000 + i);
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Traffic"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (41)")));
    for (const char *column : {"Time", "Direction", "Peer", "Method", "Length", "RTT", "Payload"})
        QVERIFY2(accessible(m_window, QAccessible::ColumnHeader, QString::fromLatin1(column)), column);

    // Newest first, one line each: at least 25 whole rows between the header and the bottom.
    QQuickItem *list = find(m_window, [](QQuickItem *i) { return i->objectName() == u"trafficList"; });
    QVERIFY(list);
    const QRectF shown = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    int whole = 0;
    for (QQuickItem *i : items(m_window)) {
        if (!QByteArray(i->metaObject()->className()).startsWith("TrafficTableRow") || !isShowing(i))
            continue;
        const QRectF at = i->mapRectToScene(QRectF(0, 0, i->width(), i->height()));
        if (at.top() >= shown.top() && at.bottom() <= shown.bottom() + 0.5)
            ++whole;
    }
    QVERIFY2(whole >= 25, qPrintable(QString::number(whole)));
    QQuickItem *newest = trafficRow(QStringLiteral("reading 39"));
    QVERIFY(newest);
    QVERIFY(newest->mapToScene({0, 0}).y() < trafficRow(QStringLiteral("reading 38"))->mapToScene({0, 0}).y());

    // A drag on the Peer column's handle widens it by as much; the width outlives the screen.
    QQuickItem *peer = item(QAccessible::ColumnHeader, QStringLiteral("Peer"));
    QQuickItem *handle = find(m_window, [](QQuickItem *i) { return i->objectName() == u"columnHandle2"; });
    QVERIFY(peer && handle);
    const qreal peerWidth = peer->width();
    const QPoint from = handle->mapToScene({handle->width() / 2, handle->height() / 2}).toPoint();
    QTest::mousePress(m_window, Qt::LeftButton, Qt::NoModifier, from);
    for (int dx = 8; dx <= 40; dx += 8)
        QTest::mouseMove(m_window, from + QPoint(dx, 0), 16);
    QTest::mouseRelease(m_window, Qt::LeftButton, Qt::NoModifier, from + QPoint(40, 0));
    settle();
    QCOMPARE(peer->width(), peerWidth + 40);

    // A click in the middle of a row, on no text in particular, chooses it.
    QQuickItem *row = trafficRow(QStringLiteral("reading 30"));
    QVERIFY(click(m_window, row));
    QVERIFY(row->property("selected").toBool());
    QVERIFY(!item(QAccessible::Button, QStringLiteral("Close details")));
    key(Qt::Key_Down);
    QTRY_VERIFY(trafficRow(QStringLiteral("reading 29"))->property("selected").toBool());
    QVERIFY(!row->property("selected").toBool());
    key(Qt::Key_Return);
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Close details")));
    // The view chosen last time stays for the session; the hex dump is one press away.
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Hex dump"))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("00000000: 7265 6164 696e 6720 3239                 reading 29")));
    QVERIFY(findText(m_window, QStringLiteral("From 10.0.0.2:40000 \u00b7 UDP \u00b7 10 bytes")));
    // The pane shows whichever row is chosen.
    key(Qt::Key_Down);
    QTRY_VERIFY(findText(m_window, QStringLiteral("00000000: 7265 6164 696e 6720 3238                 reading 28")));

    // The actions' tooltips cover no neighbour (the pane ends at the window's bottom, so they
    // come over their buttons), and go once pressed.
    QQuickItem *copy = item(QAccessible::Button, QStringLiteral("Copy"));
    QQuickItem *save = item(QAccessible::Button, QStringLiteral("Save as packet"));
    QVERIFY(copy && save);
    const QString saveTip = QStringLiteral("Keep it in the packet list (Ctrl+S)");
    QTest::mouseMove(m_window, save->mapToScene({save->width() / 2, save->height() / 2}).toPoint());
    QQuickItem *tip = nullptr;
    QTRY_VERIFY((tip = findText(m_window, saveTip)));
    const QRectF tipAt = tip->mapRectToScene(QRectF(0, 0, tip->width(), tip->height()));
    QVERIFY(!tipAt.intersects(copy->mapRectToScene(QRectF(0, 0, copy->width(), copy->height()))));
    QQuickItem *again = item(QAccessible::Button, QStringLiteral("Send again"));
    // A received record: no Send again beside it.
    QVERIFY(!again || !isShowing(again));
    QVERIFY(!tipAt.intersects(save->mapRectToScene(QRectF(0, 0, save->width(), save->height()))));
    const QString copyTip = QStringLiteral("Copy the payload as shown (Ctrl+C)");
    QTest::mouseMove(m_window, copy->mapToScene({copy->width() / 2, copy->height() / 2}).toPoint());
    QTRY_VERIFY(findText(m_window, copyTip));
    QVERIFY(click(m_window, copy));
    QTRY_VERIFY(!findText(m_window, copyTip));
    settle(900); // the tooltip's delay: it stays away while the pointer rests on the button
    QVERIFY(!findText(m_window, copyTip));
    QTest::mouseMove(m_window, list->mapToScene({4, 4}).toPoint());
    // Ctrl+C copies what the pane shows, as its Copy button does.
    key(Qt::Key_Down);
    const QString dump = QStringLiteral("00000000: 7265 6164 696e 6720 3237                 reading 27");
    QTRY_VERIFY(findText(m_window, dump));
    key(Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), dump);

    // Under the Failed filter: the failed send, sent again, fails again and is on top at once.
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Failed"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (1 of 41)")));
    QVERIFY(click(m_window, trafficRow(QStringLiteral("status?"))));
    key(Qt::Key_Return);
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Send again")));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Send again"))));
    QTRY_VERIFY_WITH_TIMEOUT(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (2 of 42)")), 2000);
    QVERIFY(item(QAccessible::Button, QStringLiteral("Sent again")));
    QQuickItem *top = trafficRow(QStringLiteral("status?"));
    QVERIFY(top);
    QCOMPARE(top->property("index").toInt(), 0);
    QVERIFY(!top->property("resent").toBool());
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Failed"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (42)")));
    key(Qt::Key_Escape);
    QTRY_VERIFY(!accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (42)")));

    // Opened again, the log keeps the column's width.
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Traffic"))));
    QTRY_VERIFY(item(QAccessible::ColumnHeader, QStringLiteral("Peer")));
    QCOMPARE(item(QAccessible::ColumnHeader, QStringLiteral("Peer"))->width(), peerWidth + 40);
    key(Qt::Key_Escape);
    QTRY_VERIFY(!item(QAccessible::ColumnHeader, QStringLiteral("Peer")));
    clearTraffic(context);
}

// Opened and closed again, by mouse and by a screen reader's Press, a row is as tall as it
// was: a card at phone width (a tap chooses it, the next opens or closes it), a table row on
// a desktop (its detail opens in the pane instead).
void TestWindow::trafficRowsCloseWithoutAGap()
{
    ViewContext &context = m_store->container().viewContext();
    clearTraffic(context);
    const QString shortPayload = QStringLiteral("one line");
    QString longPayload;
    for (int i = 0; i < 12; ++i)
        longPayload += QStringLiteral("line %1 of a long payload\\n").arg(i);
    writeRecord(longPayload, 1000);
    writeRecord(shortPayload, 2000);
    // A card's lines at the top, clear of its payload and buttons.
    auto tapHeader = [&](QQuickItem *row) {
        QTest::mouseClick(m_window, Qt::LeftButton, Qt::NoModifier, row->mapToScene({row->width() / 2, 20}).toPoint());
        settle(350); // apart enough not to be a double tap
    };
    for (const QSize size : {QSize(360, 640), QSize(1280, 800)}) {
        m_window->resize(size);
        settle(200);
        QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Traffic"))));
        QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (2)")));
        settle(400); // at phone width the screen slides in
        const bool cards = size.width() < 720;
        for (const QString &payload : {shortPayload, longPayload}) {
            QQuickItem *row = trafficRow(payload);
            QVERIFY(row);
            const qreal closedHeight = row->height();
            const QString where = QStringLiteral("%1 px wide, %2 characters").arg(size.width()).arg(payload.size());
            for (const bool byPress : {false, true}) {
                auto open = [&] {
                    if (byPress) {
                        QVERIFY(press(accessible(m_window, QAccessible::ListItem,
                                                 QAccessible::queryAccessibleInterface(row)->text(QAccessible::Name))));
                    } else if (cards) {
                        tapHeader(row);
                        if (!row->property("highlighted").toBool() || !row->property("expanded").toBool())
                            tapHeader(row);
                    } else {
                        QTest::mouseDClick(m_window, Qt::LeftButton, Qt::NoModifier, row->mapToScene({8, 8}).toPoint());
                        settle();
                    }
                };
                open();
                QTRY_VERIFY2(item(QAccessible::Button, QStringLiteral("Copy")), qPrintable(where));
                if (cards)
                    QVERIFY2(row->height() > closedHeight, qPrintable(where));
                else
                    QCOMPARE(row->height(), closedHeight);
                // Closed: by the same route on a card, by the pane's button on a desktop.
                if (!cards)
                    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Close details"))));
                else if (byPress)
                    QVERIFY(press(accessible(m_window, QAccessible::ListItem,
                                             QAccessible::queryAccessibleInterface(row)->text(QAccessible::Name))));
                else
                    tapHeader(row);
                QTRY_VERIFY2(!item(QAccessible::Button, QStringLiteral("Copy")), qPrintable(where));
                QTRY_COMPARE(row->height(), closedHeight);
            }
        }
        key(Qt::Key_Escape);
        QTRY_VERIFY(!accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (2)")));
    }
    clearTraffic(context);
}

// A device with a self-signed certificate refuses the first send; its row shows the
// certificate, and "Trust this certificate" (by screen reader, then the dialog's Trust by
// mouse) pins it on a new packet, which then goes through.
void TestWindow::failedHandshakeTrustedFromItsRow()
{
    ViewContext &context = m_store->container().viewContext();
    clearTraffic(context);
    QString error;
    const TestCa::Issued self = m_ca.selfSigned(QStringLiteral("plc"), {}, {QStringLiteral("127.0.0.1")}, &error);
    QVERIFY2(!self.isNull(), qPrintable(error));
    OpensslPeer device;
    const quint16 port = device.start({self.certFile, self.keyFile, {}, {}}, &error);
    QVERIFY2(port != 0, qPrintable(error));

    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Traffic"))));
    Packet probe;
    probe.toip = QStringLiteral("127.0.0.1");
    probe.port = port;
    probe.tcporudp = QStringLiteral("SSL");
    probe.asciistring = QStringLiteral("hi\\n");
    probe.hexstring = QStringLiteral("68 69 0a");
    PacketNetwork *network = m_app->services()->network();
    sendPacket(*network, context, probe);
    QTRY_VERIFY_WITH_TIMEOUT(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (1)")), 10000);

    // By keyboard on the collapsed row: Ctrl+T expands it and shows the certificate; Escape
    // leaves everything as it was.
    key(Qt::Key_Home);
    QVERIFY(!item(QAccessible::Button, QStringLiteral("Trust this certificate")));
    const QStringList packetsBefore = storedNames(context);
    key(Qt::Key_T, Qt::ControlModifier);
    QTRY_VERIFY(findText(m_window, QStringLiteral("Trust this certificate?")));
    key(Qt::Key_Escape);
    QTRY_VERIFY(!findText(m_window, QStringLiteral("Trust this certificate?")));
    QCOMPARE(storedNames(context), packetsBefore);
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Trust this certificate")));
    const QList<PacketEntityRef> traffic = context.fetch(PacketQuery::Traffic);
    const QString fingerprint = TlsDetails::fromStoreText(traffic.first()->tlsDetails())->fingerprint;
    QVERIFY(!fingerprint.isEmpty());
    QVERIFY2(find(m_window, [&](QQuickItem *i) {
                 return i->property("text").toString().contains(QStringLiteral("SHA-256 ") + fingerprint);
             }),
             "the row shows the fingerprint");
    // By screen reader, then the dialog's Trust by mouse.
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Trust this certificate"))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("Trust this certificate?")));
    QVERIFY(findText(m_window, fingerprint));
    QVERIFY(storedPacketsNamed(context, QStringLiteral("127.0.0.1:%1").arg(port)).isEmpty());
    QVERIFY(click(m_window, findText(m_window, QStringLiteral("Trust"))));
    QTRY_VERIFY(!findText(m_window, QStringLiteral("Trust this certificate?")));
    const QString name = QStringLiteral("127.0.0.1:%1").arg(port);
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Pinned on a new packet \u201c%1\u201d.").arg(name)));
    const QList<PacketEntityRef> pinned = storedPacketsNamed(context, name);
    QCOMPARE(pinned.size(), 1);
    QCOMPARE(fromEntity(*pinned.first()).tls.pin, fingerprint);

    sendPacket(*network, context, fromEntity(*pinned.first()));
    QTRY_VERIFY_WITH_TIMEOUT(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (3)")), 10000);
    const QList<PacketEntityRef> after = context.fetch(PacketQuery::Traffic);
    QCOMPARE(after.first()->hexstring(), QStringLiteral("69 68 0a"));
    key(Qt::Key_Escape);
    clearTraffic(context);
    deletePackets(context, pinned);
}

// A client that connected to the TCP server and waits is answered from its record: by
// keyboard (Ctrl+R, type, Ctrl+Return), by mouse (Reply, HEX, Send) and by screen reader
// (Reply, then Escape sends nothing). Once the client has closed, Reply says so and opens
// nothing.
void TestWindow::clientAnsweredFromItsRecord()
{
    ViewContext &context = m_store->container().viewContext();
    clearTraffic(context);
    PacketNetwork *network = m_app->services()->network();
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Traffic"))));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, network->tcpServerPort());
    QVERIFY(client.waitForConnected(5000));
    client.write("status?");
    QTRY_VERIFY_WITH_TIMEOUT(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (1)")), 10000);
    QByteArray received;
    auto receive = [&](const QByteArray &expected) {
        return QTest::qWaitFor([&] { return (received += client.readAll()).size() >= expected.size(); }, 5000)
            && std::exchange(received, {}) == expected;
    };
    auto dialogShows = [&] { return findText(m_window, QStringLiteral("To 127.0.0.1:%1 over TCP").arg(client.localPort())); };
    auto sendButton = [&] {
        return find(m_window, [](QQuickItem *i) { return i->objectName() == QStringLiteral("replySend"); });
    };

    // By keyboard on the collapsed row.
    key(Qt::Key_Home);
    key(Qt::Key_R, Qt::ControlModifier);
    QTRY_VERIFY(dialogShows());
    type(m_window, QStringLiteral("ok\\n"));
    key(Qt::Key_Return, Qt::ControlModifier);
    QTRY_VERIFY(!dialogShows());
    QVERIFY(receive("ok\n"));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (2)")));
    const QList<PacketEntityRef> traffic = context.fetch(PacketQuery::Traffic);
    QCOMPARE(traffic.first()->replyTo(), traffic.last()->id());

    // By mouse: the client's record is the second row now. The dialog's exit transition is
    // over first, as a person's next click would be.
    settle(400);
    key(Qt::Key_Down);
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Reply")));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Reply"))));
    QTRY_VERIFY(dialogShows());
    // The last reply is there, chosen: what is typed replaces it.
    QVERIFY(find(m_window, [](QQuickItem *i) {
        return i->objectName() == QStringLiteral("replyPayload") && i->property("selectedText") == QStringLiteral("ok\\n");
    }));
    QVERIFY(click(m_window, findText(m_window, QStringLiteral("HEX"))));
    type(m_window, QStringLiteral("00 01"));
    QVERIFY(click(m_window, sendButton()));
    QTRY_VERIFY(!dialogShows());
    QVERIFY(receive(QByteArray("\x00\x01", 2)));
    QTRY_VERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Traffic (3)")));

    // By screen reader; Escape leaves the client unanswered.
    settle(400);
    key(Qt::Key_End);
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Reply")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Reply"))));
    QTRY_VERIFY(dialogShows());
    key(Qt::Key_Escape);
    QTRY_VERIFY(!dialogShows());
    QCOMPARE(context.fetch(PacketQuery::Traffic).size(), 3);

    // The client goes: Reply says so, and a press opens nothing.
    client.disconnectFromHost();
    auto closedNote = [&] {
        return find(m_window, [](QQuickItem *i) {
            return i->property("text").toString().startsWith(QStringLiteral("The client closed the connection at "));
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(closedNote(), 5000);
    QQuickItem *reply = item(QAccessible::Button, QStringLiteral("Reply"));
    QVERIFY(reply);
    QVERIFY(!reply->isEnabled());
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Reply"))));
    key(Qt::Key_R, Qt::ControlModifier);
    settle(200);
    QVERIFY(!dialogShows());
    QCOMPARE(context.fetch(PacketQuery::Traffic).size(), 3);
    key(Qt::Key_Escape);
    clearTraffic(context);
}

void TestWindow::planScreenRunsAPlanAndLeadsToItsRecords()
{
    // A peer that answers "pong" and what it got.
    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
    connect(&peer, &QUdpSocket::readyRead, &peer, [&peer] {
        while (peer.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = peer.receiveDatagram();
            peer.writeDatagram("pong " + datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
        }
    });
    const QString plan = m_dir.filePath(QStringLiteral("plan.json"));
    QFile file(plan);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(R"({"name":"lab","steps":[
        {"name":"ping","send":{"to":"127.0.0.1:%1","method":"udp","ascii":"ping"},"expect":{"contains":"pong"}},
        {"name":"status","send":{"to":"127.0.0.1:%1","method":"udp","ascii":"status"},"expect":{"contains":"OK"}}]})")
                   .arg(peer.localPort())
                   .toUtf8());
    file.close();

    // The screen reader's way in: the toolbar's menu, then its entry.
    QVERIFY2(press(accessible(m_window, QAccessible::Button, QStringLiteral("More actions"))),
             qPrintable(missing(QAccessible::Button, QStringLiteral("More actions"))));
    QTRY_VERIFY(accessible(m_window, QAccessible::MenuItem, QStringLiteral("Run a test plan")));
    QVERIFY(press(accessible(m_window, QAccessible::MenuItem, QStringLiteral("Run a test plan"))));
    QTRY_VERIFY(findField(m_window, QStringLiteral("Plan file")));
    QQuickItem *field = findField(m_window, QStringLiteral("Plan file"));
    QTRY_VERIFY(field->hasActiveFocus());

    // A file that is no plan says where it is wrong.
    type(m_window, m_dir.filePath(QStringLiteral("missing.json")));
    key(Qt::Key_Return);
    const QString unreadable = m_dir.filePath(QStringLiteral("missing.json")) + QStringLiteral(": cannot be read: ");
    const auto says = [this](QAccessible::Role role, const QString &start) {
        const QStringList names = accessibleNames(m_window, role);
        return std::any_of(names.cbegin(), names.cend(), [&](const QString &name) { return name.startsWith(start); });
    };
    QTRY_VERIFY2(says(QAccessible::StaticText, unreadable),
                 qPrintable(accessibleNames(m_window, QAccessible::StaticText).join(u'|')));

    // The keyboard's way: the path, Return opens it and moves to Run, Space runs it.
    QVERIFY(click(m_window, field));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, plan);
    key(Qt::Key_Return);
    QTRY_VERIFY(findText(m_window, QStringLiteral("lab, 2 steps")));
    QCOMPARE(m_window->activeFocusItem()->property("text").toString(), QStringLiteral("Run"));
    key(Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(findText(m_window, QStringLiteral("1 of 2 passed.")), 10000);
    const QString rows = accessibleNames(m_window, QAccessible::ListItem).join(u'|');
    QVERIFY2(says(QAccessible::ListItem, QStringLiteral("Step 1, ping: Passed, Reply after ")), qPrintable(rows));
    QVERIFY2(says(QAccessible::ListItem, QStringLiteral("Step 2, status: Failed, the reply does not contain \"OK\" (Reply after ")),
             qPrintable(rows));
    QVERIFY(!accessible(m_window, QAccessible::Button, QStringLiteral("Show the records of step 1")));

    // By mouse: the failed step's records, in the traffic log searched by its destination.
    QQuickItem *show = item(QAccessible::Button, QStringLiteral("Show the records of step 2"));
    QVERIFY2(show, qPrintable(missing(QAccessible::Button, QStringLiteral("Show the records of step 2"))));
    QVERIFY(click(m_window, show));
    const QString destination = QStringLiteral("127.0.0.1:%1").arg(peer.localPort());
    TrafficController *traffic = nullptr;
    QTRY_VERIFY((traffic = [this] {
        for (TrafficController *c : m_window->findChildren<TrafficController *>()) {
            if (auto *page = qobject_cast<QQuickItem *>(c->parent()); page && isShowing(page))
                return c;
        }
        return static_cast<TrafficController *>(nullptr);
    }()));
    QCOMPARE(traffic->searchText(), destination);
    QTRY_VERIFY(trafficRow(QStringLiteral("status")));
    QTRY_VERIFY(trafficRow(QStringLiteral("pong status")));

    // Back returns to the results; again, to the list.
    key(Qt::Key_Escape);
    QTRY_VERIFY(findText(m_window, QStringLiteral("1 of 2 passed.")));
    key(Qt::Key_Escape);
    QTRY_VERIFY(!findField(m_window, QStringLiteral("Plan file")));
}

void TestWindow::settingsSwitchesAndBindErrors()
{
    PacketNetwork *network = m_app->services()->network();
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Settings"))));
    QTRY_VERIFY(findField(m_window, QStringLiteral("UDP port")));
    auto udpSwitch = [&]() -> QQuickItem * {
        for (QAccessible::Role role : {QAccessible::CheckBox, QAccessible::Button}) {
            if (QQuickItem *found = item(role, QStringLiteral("UDP server")))
                return found;
        }
        return nullptr;
    };
    QVERIFY(udpSwitch());
    // A switch reads as a check box or as a button, as the platform's accessibility has it.
    QVERIFY(item(QAccessible::CheckBox, QStringLiteral("TCP server")) || item(QAccessible::Button, QStringLiteral("TCP server")));

    // The switch closes its server at once and opens it again.
    QVERIFY(network->udpServerPort() != 0);
    QVERIFY(click(m_window, udpSwitch()));
    QTRY_COMPARE(network->udpServerPort(), quint16(0));
    QVERIFY(!m_context->settings().udpOn());
    QVERIFY(click(m_window, udpSwitch()));
    QTRY_VERIFY(network->udpServerPort() != 0);
    // Under the switch, where the server listens, with the port it really has.
    const QString listening = QStringLiteral("Listening on 0.0.0.0:%1 and [::]:%1").arg(network->udpServerPort());
    QVERIFY2(findText(m_window, listening), qPrintable(listening));

    // A screen reader's press (or toggle) does what the click does: the key, the log line,
    // the server closed, and the line under the switch says so.
    for (bool on : {false, true}) {
        QAccessibleInterface *toggle = nullptr;
        for (QAccessible::Role role : {QAccessible::CheckBox, QAccessible::Button}) {
            if (!toggle)
                toggle = accessible(m_window, role, QStringLiteral("UDP server"));
        }
        QVERIFY(toggle);
        QTest::ignoreMessage(QtInfoMsg, on ? "UDP Toggle:true" : "UDP Toggle:false");
        QVERIFY(press(toggle));
        QTRY_COMPARE(m_context->settings().udpOn(), on);
        QTRY_COMPARE(network->udpServerPort() != 0, on);
        QTRY_COMPARE(udpSwitch()->property("checked").toBool(), on);
        if (!on)
            QVERIFY(findText(m_window, QStringLiteral("Off")));
    }

    // A port is checked as it is typed: what no server can take is refused under the field
    // with the reason, and never stored.
    const QString stored = m_context->settings().udpPort();
    const std::pair<const char *, const char *> refused[] = {
        {"abc", "Not a port: use digits only, from 0 to 64999."},
        {"99999", "Too large: a server port goes from 0 to 64999."},
        {"65000", "Too large: a server port goes from 0 to 64999."},
    };
    for (const auto &[typed, reason] : refused) {
        QVERIFY(click(m_window, findField(m_window, QStringLiteral("UDP port"))));
        key(Qt::Key_A, Qt::ControlModifier);
        type(m_window, QString::fromLatin1(typed));
        QTRY_VERIFY2(findText(m_window, QString::fromUtf8(reason)), typed);
        QCOMPARE(findField(m_window, QStringLiteral("UDP port"))->property("text").toString(), QString::fromLatin1(typed));
        QCOMPARE(m_context->settings().udpPort(), stored);
    }

    // A port in use: Save shows under the switch which server failed on which port; a good
    // port takes it away.
    QUdpSocket squatter;
    QVERIFY(squatter.bind(QHostAddress::Any, 0));
    QVERIFY(click(m_window, findField(m_window, QStringLiteral("UDP port"))));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QString::number(squatter.localPort()));
    QCOMPARE(m_context->settings().udpPort(), QString::number(squatter.localPort()));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Save"))));
    QTRY_VERIFY(!m_context->settings().udpBindError().isEmpty());
    const QString inUse = QStringLiteral("UDP server: port %1 is already in use. Choose another port, or close the program that holds it.")
                              .arg(squatter.localPort());
    QTRY_VERIFY2(findText(m_window, inUse), qPrintable(inUse));
    QVERIFY(!findText(m_window, m_context->settings().udpBindError()));
    QVERIFY(click(m_window, findField(m_window, QStringLiteral("UDP port"))));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("0"));
    key(Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY(network->udpServerPort() != 0);
    QTRY_VERIFY(m_context->settings().udpBindError().isEmpty());

    // Login with nothing typed: the alert, dismissed by its button.
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Login"))));
    QTRY_VERIFY(findText(m_window, QStringLiteral("User name and password cannot be empty.")));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("OK"))));
    QTRY_VERIFY(!findText(m_window, QStringLiteral("User name and password cannot be empty.")));
    QVERIFY(findText(m_window, QStringLiteral("Made by the Wirelark developers. Version: ") + QCoreApplication::applicationVersion())
            || QCoreApplication::applicationVersion().isEmpty());
    settle(450); // the alert's closing transition takes Escape while it runs
    key(Qt::Key_Escape);
    QTRY_VERIFY(!findField(m_window, QStringLiteral("UDP port")));
}

// The groups typed in the settings are joined as Save restarts the server; one that does not
// read is named on the screen while the port stays served. Joined on lo only: a join by
// route would announce the group on the machine's network.
void TestWindow::multicastGroupsFromTheSettings()
{
    PacketNetwork *network = m_app->services()->network();
    Settings &settings = m_context->settings();
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Settings"))));
    QTRY_VERIFY(findField(m_window, QStringLiteral("UDP multicast groups")));
    QVERIFY(click(m_window, findField(m_window, QStringLiteral("UDP multicast groups"))));
    type(m_window, QStringLiteral("239.1.2.3%lo, beacon"));
    QCOMPARE(settings.udpGroups(), QStringLiteral("239.1.2.3%lo, beacon"));
    key(Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY(!settings.udpJoinError().isEmpty());
    QVERIFY2(settings.udpJoinError().contains(QStringLiteral("\"beacon\" is not an IP address")),
             qPrintable(settings.udpJoinError()));
    QTRY_VERIFY(findText(m_window, settings.udpJoinError()));
    QVERIFY(network->udpServerPort() != 0);
    QVERIFY(network->joinedGroups().isEmpty());

    QVERIFY(click(m_window, findField(m_window, QStringLiteral("UDP multicast groups"))));
    key(Qt::Key_A, Qt::ControlModifier);
    type(m_window, QStringLiteral("239.1.2.3%lo"));
    key(Qt::Key_S, Qt::ControlModifier);
    QTRY_COMPARE(network->joinedGroups().size(), 1);
    QTRY_VERIFY(settings.udpJoinError().isEmpty());
    QVERIFY(!findText(m_window, QStringLiteral("Multicast groups: \"beacon\" is not an IP address")));

    // Back to no groups for the suites' other cases.
    QVERIFY(click(m_window, findField(m_window, QStringLiteral("UDP multicast groups"))));
    key(Qt::Key_A, Qt::ControlModifier);
    key(Qt::Key_Delete);
    key(Qt::Key_S, Qt::ControlModifier);
    QTRY_VERIFY(network->joinedGroups().isEmpty());
    key(Qt::Key_Escape);
    QTRY_VERIFY(!findField(m_window, QStringLiteral("UDP multicast groups")));
}

// Every field of the editor and the settings shows its name above what was typed, empty or
// filled, and a screen reader hears the same name.
void TestWindow::fieldsKeepTheirLabelsWhenFilled()
{
    auto labelShows = [](QQuickItem *field, const QString &label) {
        const QList<QQuickItem *> children = field->childItems();
        return std::any_of(children.cbegin(), children.cend(), [&](QQuickItem *child) {
            return child->property("text").toString() == label && isShowing(child) && child->height() > 0;
        });
    };
    auto checkLabels = [&](const QStringList &labels) {
        for (const QString &label : labels) {
            QQuickItem *field = findField(m_window, label);
            if (!field)
                return QStringLiteral("no field labelled %1").arg(label);
            if (!labelShows(field, label))
                return QStringLiteral("%1: label hidden while the field holds '%2'")
                    .arg(label, field->property("text").toString());
            if (item(QAccessible::EditableText, label) != field)
                return QStringLiteral("%1: not the field's accessible name").arg(label);
        }
        return QString();
    };

    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("New"))));
    QTRY_VERIFY(editor());
    QCOMPARE(checkLabels({QStringLiteral("Set URL"), QStringLiteral("Name"), QStringLiteral("Address"),
                          QStringLiteral("Port"), QStringLiteral("ASCII"), QStringLiteral("HEX")}),
             QString());
    editor()->setName(QStringLiteral("Labelled"));
    editor()->setAddress(QStringLiteral("192.168.1.40"));
    editor()->setPortText(QStringLiteral("9999"));
    editor()->setAsciiText(QStringLiteral("ping"));
    settle();
    QCOMPARE(checkLabels({QStringLiteral("Name"), QStringLiteral("Address"), QStringLiteral("Port"),
                          QStringLiteral("ASCII"), QStringLiteral("HEX")}),
             QString());
    QMetaObject::invokeMethod(m_window, "closeScreen");
    QTRY_VERIFY(!editor());

    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Settings"))));
    QTRY_VERIFY(findField(m_window, QStringLiteral("UDP port")));
    QVERIFY(click(m_window, findField(m_window, QStringLiteral("User name"))));
    type(m_window, QStringLiteral("lab"));
    QCOMPARE(checkLabels({QStringLiteral("UDP port"), QStringLiteral("TCP port"), QStringLiteral("User name"),
                          QStringLiteral("Password")}),
             QString());
    key(Qt::Key_Escape);
    QTRY_VERIFY(!findField(m_window, QStringLiteral("UDP port")));
}

void TestWindow::phoneSizeShowsOneColumnWithBack()
{
    m_window->resize(360, 640);
    settle(200);
    QQuickItem *row = rowNamed(QStringLiteral("Lamp on"));
    QVERIFY(row);
    QVERIFY(!item(QAccessible::Button, QStringLiteral("Back")));
    QVERIFY(click(m_window, item(QAccessible::Button, QStringLiteral("Settings"))));
    QTRY_VERIFY(item(QAccessible::Button, QStringLiteral("Back")));
    QTRY_VERIFY(!rowNamed(QStringLiteral("Lamp on"))); // the screen covers the list
    QVERIFY(accessible(m_window, QAccessible::StaticText, QStringLiteral("Settings")));
    QVERIFY(press(accessible(m_window, QAccessible::Button, QStringLiteral("Back"))));
    QTRY_VERIFY(rowNamed(QStringLiteral("Lamp on")));

    // Every control of the row and the toolbar stays a finger's width.
    for (const QString &name : {QStringLiteral("Send Lamp on"), QStringLiteral("Edit"), QStringLiteral("Traffic"),
                                QStringLiteral("New")}) {
        QQuickItem *control = item(QAccessible::Button, name);
        QVERIFY2(control, qPrintable(name));
        QVERIFY2(control->width() >= 48 && control->height() >= 48, qPrintable(name));
    }
    m_window->resize(1280, 800);
    settle(200);
}

void TestWindow::windowKeepsItsSize()
{
    m_window->resize(900, 700);
    settle();
    m_window->close();
    settle();
    QCOMPARE(m_context->settings().text(SettingsKey::WindowSize), std::optional<QString>(QStringLiteral("900x700")));
    QQmlApplicationEngine again;
    QVERIFY(m_app->load(again));
    auto *window = qobject_cast<QQuickWindow *>(again.rootObjects().value(0));
    QVERIFY(window);
    QCOMPARE(window->size(), QSize(900, 700));
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
