// Renders every screen of the window at phone and desktop size from a small fixture store,
// offscreen, into PNG files: `screenshots OUTDIR` (the Material theme comes from
// QT_QUICK_CONTROLS_MATERIAL_THEME, so `make screenshots` runs it once per theme).
// `screenshots --check-contrast OUTDIR` also measures every frame it renders: each visible
// text and symbol against its background, and the titles of open dialogs for text cut off;
// it lists what falls short and exits with status 1 if anything does.

#include "context/appcontext.h"
#include "packet/payload.h"
#include "engine/packetnetwork.h"
#include "store/packetactions.h"
#include "store/packetimport.h"
#include "store/persistence.h"
#include "settings/settings.h"
#include "controllers/exportcontroller.h"
#include "controllers/packeteditcontroller.h"
#include "controllers/tlsoptionseditor.h"
#include "packet/tls.h"
#include "controllers/packetlistcontroller.h"
#include "controllers/plancontroller.h"
#include "controllers/repeatcontroller.h"
#include "controllers/settingscontroller.h"
#include "controllers/trafficcontroller.h"
#include "application/wirelarkapp.h"

#include "httpsservice.h"
#include "testca.h"
#include "contrast.h"
#include "uidriver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtQml/QQmlExtensionPlugin>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdio>

// The QML module is linked in statically; without this reference the linker may drop its plugin,
// and Main.qml would not be found.
Q_IMPORT_QML_PLUGIN(WirelarkPlugin)

namespace {

// The reply of the fixture cloud service: a JSON array of packet sets. Each set carries its
// packets as JSON text inside a string field, so a reader has to parse twice.
QByteArray setsBody()
{
    auto set = [](const QString &name, const QString &description, const QJsonArray &packets) {
        // The count is text, not a number, and is derived from the packets: the three plug packets
        // give "3".
        return QJsonObject{{"name", name},
                           {"description", description},
                           {"count", QString::number(packets.size())},
                           {"path", "/sets/" + name},
                           {"user", "lab"},
                           {"lastupdate", "2026-12-01"},
                           {"packetjson", QString::fromUtf8(QJsonDocument(packets).toJson(QJsonDocument::Compact))}};
    };
    // The port goes out as text as well. All packets share one payload and one destination, so
    // name, method and port are what tells them apart.
    auto packet = [](const QString &name, const QString &method, int port) {
        return QJsonObject{{"name", name},          {"asciistring", "cGluZw=="}, {"errorstring", ""},
                           {"fromip", ""},          {"hexstring", "70 69 6e 67"}, {"port", QString::number(port)},
                           {"tcporudp", method},    {"toip", "192.168.1.40"}};
    };
    // Two sets share a name on purpose of the picture's content: only their descriptions and
    // packets tell them apart in the list.
    const QJsonArray sets{
        set("Smart plug", "Status, on and off for the bench plug (firmware 2.1)",
            {packet("Plug status", "UDP", 9999), packet("Plug on", "UDP", 9999), packet("Plug off", "UDP", 9999)}),
        set("Modbus gateway", "Reads the holding registers of unit 1", {packet("Read registers", "TCP", 502)}),
        set("Modbus gateway", "The same set for the second gateway", {packet("Read registers 2", "TCP", 502)}),
    };
    return QJsonDocument(sets).toJson(QJsonDocument::Compact);
}

// Takes the pictures of one window and keeps the tally of the contrast check. Call resize() before
// the first shoot(), because the size name it stores becomes part of each file name.
class Shooter
{
public:
    Shooter(QQuickWindow *window, QString dir, QString theme, bool checkContrast)
        : m_window(window), m_dir(std::move(dir)), m_theme(std::move(theme)), m_checkContrast(checkContrast)
    {
    }

    // Changes the window's size and the name used for later files together, then lets the layout
    // follow before anything is looked up or clicked.
    void resize(QSize size, const QString &sizeName)
    {
        m_window->resize(size);
        m_sizeName = sizeName;
        UiDriver::settle(150);
    }

    // Waits, grabs one frame and saves it under screen, size and theme: "settings" at phone size
    // in the light theme becomes settings-phone-light.png. Callers lean on the wait at the start
    // to let the step before them show its result.
    void shoot(const QString &screen)
    {
        UiDriver::settle(450); // transitions and the busy indicator's fade
        const QString name = QStringLiteral("%1-%2-%3").arg(screen, m_sizeName, m_theme);
        const QString file = QDir(m_dir).filePath(name + QStringLiteral(".png"));
        // One grab serves both the file and the measurement, so a finding refers to exactly the
        // picture that was written.
        const QImage frame = m_window->grabWindow();
        if (!frame.save(file))
            std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(file));
        else
            std::printf("%s\n", qPrintable(file));
        if (!m_checkContrast)
            return;
        // Counted per frame, not per finding, so that report() can tell a run without findings
        // from one that measured nothing.
        ++m_checked;
        for (const Contrast::Finding &finding : Contrast::failures(m_window, frame))
            m_findings.append(name + QStringLiteral(": ") + Contrast::describe(finding));
    }

    // The outcome of the contrast check: 0 when every frame passed.
    int report() const
    {
        if (!m_checkContrast)
            return 0;
        for (const QString &line : m_findings)
            std::fprintf(stderr, "%s\n", qPrintable(line));
        std::fprintf(stderr, "screenshots: %d frames measured, %d findings\n", m_checked, int(m_findings.size()));
        // Zero measured frames give status 1, since an empty list of findings would prove nothing
        // then.
        return m_checked > 0 && m_findings.isEmpty() ? 0 : 1;
    }

    // Finds the controller of type T that belongs to the screen in view. Several pages can hold
    // one of the same type, so a candidate whose parent is an item counts only while that item is
    // showing; one with another kind of parent is taken as it is. Returns null when none fits.
    template<typename T>
    T *showing()
    {
        const QList<T *> all = m_window->findChildren<T *>();
        // Walked from the end, so among several matches the last one in the window's object tree
        // wins.
        for (auto it = all.crbegin(); it != all.crend(); ++it) {
            auto *page = qobject_cast<QQuickItem *>((*it)->parent());
            if (!page || UiDriver::isShowing(page))
                return *it;
        }
        return nullptr;
    }

    QQuickWindow *window() const { return m_window; }

private:
    QQuickWindow *m_window;
    QString m_dir;
    QString m_theme;
    QString m_sizeName;
    bool m_checkContrast;
    int m_checked = 0;
    QStringList m_findings;
};

// A small log: a send and its reply, a failed send, something received, and a long payload.
void writeTraffic(ViewContext &context)
{
    // Builds one record, stored under a fresh id. Its time is counted back from a fixed instant
    // instead of the clock, so the pictures show the same times on each run: 30 seconds before
    // 14:05:09.123 is 14:04:39.123.
    auto record = [&](const QString &toip, const QString &fromip, int port, int fromport, const QString &method,
                      const QString &ascii, const QString &error, qint64 secondsAgo) {
        Packet packet;
        packet.name = QStringLiteral("traffic");
        packet.toip = toip;
        packet.fromip = fromip;
        packet.port = port;
        packet.fromport = fromport;
        packet.tcporudp = method;
        packet.asciistring = ascii;
        packet.errorstring = error;
        packet.traffic = 1;
        packet.timestamp = QDateTime(QDate(2026, 12, 18), QTime(14, 5, 9, 123)).addSecs(-secondsAgo);
        // The HEX form of the ASCII text, as the engine records it.
        packet.hexstring = asciiToHex(ascii);
        auto entity = context.createEntity();
        fillEntity(packet, *entity);
        // The id exists before any save, which is what lets the reply below refer to its send.
        entity->setId(QUuid::createUuid());
        return entity;
    };
    QString manyLines;
    for (int i = 1; i <= 14; ++i)
        manyLines += QStringLiteral("line %1: temperature=%2 humidity=%3\\n").arg(i).arg(20 + i % 5).arg(40 + i);
    const PacketEntityRef reply = record(QStringLiteral("You"), QStringLiteral("192.168.1.40"), 5005, 9999,
                                         QStringLiteral("UDP"), QStringLiteral("{\"state\":\"on\",\"power\":12.5}"),
                                         QString(), 2);
    const PacketEntityRef sent = record(QStringLiteral("192.168.1.40"), QString(), 9999, 0, QStringLiteral("UDP"),
                                        QStringLiteral("{\"system\":{\"get_sysinfo\":{}}}"), QString(), 2);
    // The device answered 23.4 ms after the send.
    reply->setTimestamp(sent->timestamp()->addMSecs(23));
    // The id links the reply to its send, and the round trip is stored as a figure of its own
    // because the timestamps hold whole milliseconds: 23 there, 23.4 here.
    reply->setReplyTo(sent->id());
    reply->setRttMs(23.4);
    // The bytes are written as backslash escapes in the text, from which asciiToHex() makes the
    // HEX form.
    record(QStringLiteral("10.0.0.99"), QString(), 502, 0, QStringLiteral("TCP"), QStringLiteral("\\00\\01\\00\\00\\00\\06\\01\\03"),
           QStringLiteral("Failed to connect"), 30);
    record(QStringLiteral("You"), QStringLiteral("10.0.0.7"), 5005, 41822, QStringLiteral("TCP"), manyLines, QString(), 45);
    record(QStringLiteral("device.local"), QString(), 8443, 0, QStringLiteral("SSL"),
           QStringLiteral("GET /status HTTP/1.1\\r\\nHost: device.local\\r\\n\\r\\n"), QString(), 60);
    // One save for all five records, after the reply has its corrected time and its link.
    context.save();
}

// Leaves the open screen through the window's own QML function, then waits out the transition, so
// that the next lookup by showing() does not meet the page that is going away.
void closeScreen(QQuickWindow *window)
{
    QMetaObject::invokeMethod(window, "closeScreen");
    UiDriver::settle(400);
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to come before QGuiApplication is constructed, which is when Qt picks its platform
    // plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Declared before the app context, so it is destroyed after it: the store and settings files
    // are still there while their owners shut down.
    QTemporaryDir home;
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Wirelark"));
    QCoreApplication::setApplicationName(QStringLiteral("Wirelark"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WIRELARK_VERSION));
    QStringList arguments = app.arguments().mid(1);
    // removeAll() returns how many it took out, so the flag may stand before or after the
    // directory, and what remains is the directory alone.
    const bool checkContrast = arguments.removeAll(QStringLiteral("--check-contrast")) > 0;
    const QString outDir = arguments.value(0, QStringLiteral("screenshots"));
    QDir().mkpath(outDir);
    // Used here for the file names; Qt Quick Controls reads the same variable by itself for the
    // look.
    const QString theme = qEnvironmentVariable("QT_QUICK_CONTROLS_MATERIAL_THEME", QStringLiteral("light")).toLower();

    // Settings and store of this run alone; free ports, so the screenshots never compete
    // with a running Wirelark.
    AppContext appContext(home.filePath(QStringLiteral("Wirelark.conf")), home.filePath(QStringLiteral("store.sqlite")));
    Settings &appSettings = appContext.settings();
    appSettings.setUdpPort(QStringLiteral("0"));
    appSettings.setTcpPort(QStringLiteral("0"));

    TestCa ca;
    QString error;
    // A certificate authority made for this run lets the fixture service speak real HTTPS; without
    // it there would be no cloud screens, so the run stops.
    if (!ca.create(&error)) {
        std::fprintf(stderr, "screenshots: %s\n", qPrintable(error));
        return 1;
    }
    const TestCa::Issued issued = ca.issue(QStringLiteral("localhost"), {QStringLiteral("localhost")},
                                           {QStringLiteral("127.0.0.1")}, &error);
    // Trusted in this process before the first request, so that requests to the fixture service
    // pass normal certificate checks.
    ca.trustInThisProcess();
    HttpsService service;
    // The null check comes first, so listen() is not tried with a certificate that was not issued.
    if (issued.isNull() || !service.listen(issued.certificate, issued.key)) {
        std::fprintf(stderr, "screenshots: no HTTPS fixture service: %s\n", qPrintable(error));
        return 1;
    }
    HttpsService::Response sets;
    sets.body = setsBody();
    // The same three sets are served under two paths: one for the editor's import, one for the
    // login on the settings screen.
    service.setResponse("/lab/json", sets);
    service.setResponse("/login", sets);
    // Set after listen(), as the address comes from the running service, and before the program's
    // objects are made.
    qputenv("WIRELARK_CLOUD_URL", (service.baseUrl() + QStringLiteral("/login")).toUtf8());

    WirelarkApp wirelark(appContext);
    // Declared after the app context and the WirelarkApp, so it is destroyed first: the QML
    // objects go while what they are bound to still exists.
    QQmlApplicationEngine engine;
    if (!wirelark.load(engine))
        return 1;
    // The main window is the first root object; load() has already reported whether there is one.
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    Shooter shooter(window, outDir, theme, checkContrast);
    ViewContext &context = appContext.viewContext();

    // Both sizes run in the same window over the same store, so each pass has to undo what it
    // changed or clear it at the start of the next.
    const QList<std::pair<QSize, QString>> sizes{{{360, 640}, QStringLiteral("phone")},
                                                 {{1280, 800}, QStringLiteral("desktop")}};
    for (const auto &[size, sizeName] : sizes) {
        // In the second pass the store still holds the samples of the first, and the first picture
        // needs an empty list.
        for (const PacketEntityRef &record : context.fetch(PacketQuery::StoredPackets))
            context.deleteEntity(record);
        context.save();
        shooter.resize(size, sizeName);
        shooter.shoot(QStringLiteral("packetlist-empty"));

        importSamples(context);
        Packet long_;
        // Long enough to wrap, to show how a row copes with it next to the short sample names.
        long_.name = QStringLiteral("Firmware update announcement with a rather long name that wraps over lines");
        long_.tcporudp = QStringLiteral("SSL");
        long_.toip = QStringLiteral("device.local");
        long_.port = 8443;
        saveEditedPacket(context, long_);
        shooter.shoot(QStringLiteral("packetlist"));

        // Kept for the whole packet list part: the editor opened later lies over this page, when
        // showing() would no longer find it.
        auto *list = shooter.showing<PacketListController>();
        // Looked up by its accessible name, as it is a symbol button. If it is not found, the menu
        // and dialog pictures are left out and the run goes on.
        if (QAccessibleInterface *more = UiDriver::accessible(window, QAccessible::Button, QStringLiteral("More actions"))) {
            UiDriver::press(more);
            shooter.shoot(QStringLiteral("packetlist-menu"));
            if (QQuickItem *item = UiDriver::findText(window, QStringLiteral("Export…")))
                UiDriver::click(window, item);
            shooter.shoot(QStringLiteral("packetlist-exportdialog"));
            // Closes the dialog without a choice; the export itself goes straight to the
            // controller below.
            QTest::keyClick(window, Qt::Key_Escape);
        }
        auto *listExport = shooter.showing<ExportController>();
        QEventLoop exported;
        // Connected before the export starts, so its end cannot be missed. The loop relies on
        // finished() arriving after exportTo() has returned, because a quit() before exec() has no
        // effect, and this wait has no deadline.
        QObject::connect(listExport, &ExportController::finished, &exported, &QEventLoop::quit);
        listExport->exportTo(QUrl::fromLocalFile(home.filePath(QStringLiteral("wirelark-packets-20261218.json"))));
        exported.exec();
        shooter.shoot(QStringLiteral("packetlist-exported"));
        // The directory "missing" is never created, so the file cannot be opened and the error
        // message appears. The same loop is used again, so finished() has to come for a failure
        // too.
        listExport->exportTo(QUrl::fromLocalFile(home.filePath(QStringLiteral("missing/wirelark-packets.json"))));
        exported.exec();
        shooter.shoot(QStringLiteral("packetlist-exporterror"));
        // Takes the message off the page, or it would also stand in the edit mode picture.
        listExport->dismissMessage();
        list->setEditMode(true);
        shooter.shoot(QStringLiteral("packetlist-editmode"));
        // Switched back before the editor opens, so the list is in its normal mode for the rest of
        // the pass.
        list->setEditMode(false);

        list->newPacket();
        shooter.shoot(QStringLiteral("editor-new"));

        auto *editor = shooter.showing<PacketEditController>();
        // The service has no response set for this path, which makes the import fail for the
        // picture.
        editor->setCloudURL(service.baseUrl() + QStringLiteral("/missing"));
        editor->importFromCloud();
        shooter.shoot(QStringLiteral("editor-clouderror"));
        editor->setCloudURL(service.baseUrl() + QStringLiteral("/lab"));
        // Nothing waits for the reply here; the pause at the start of shoot() is the time it has
        // to arrive.
        editor->importFromCloud();
        shooter.shoot(QStringLiteral("cloudsets"));
        if (QQuickItem *row = UiDriver::findText(window, QStringLiteral("Smart plug")))
            UiDriver::click(window, row);
        shooter.shoot(QStringLiteral("cloudsets-confirm"));
        // Backs out of the confirmation, so the set is not imported and the packet list stays as
        // it was.
        if (QQuickItem *cancel = UiDriver::findText(window, QStringLiteral("Cancel")))
            UiDriver::click(window, cancel);
        // The list of sets lies over the editor and is closed first; closeScreen() then has just
        // the editor to leave.
        editor->setShowCloudUI(false);
        closeScreen(window);

        list->openPacket(1);
        shooter.shoot(QStringLiteral("editor-edit"));
        // The TLS fields of an SSL packet: a pinned certificate, then no verification.
        if (auto *edited = shooter.showing<PacketEditController>()) {
            // The method comes first, since the TLS fields belong to an SSL packet.
            edited->setMethod(2);
            edited->tls()->setTrust(TlsOptionsEditor::Pin);
            // The two literals join into one text of 32 pairs, so the colon at the end of the
            // first one is needed.
            edited->tls()->setPinText(QStringLiteral("5E:0B:24:9A:71:C3:8D:F2:10:6A:BB:43:9E:07:D5:C1:"
                                                     "38:FA:62:0D:94:17:E8:2B:C6:5D:A0:73:1F:88:4E:B9"));
            shooter.shoot(QStringLiteral("editor-tls"));
            edited->tls()->setTrust(TlsOptionsEditor::None);
            shooter.shoot(QStringLiteral("editor-tls-insecure"));
        }
        closeScreen(window);

        // Emptied before the screen opens, for the picture without records; the second pass would
        // otherwise show the log of the first.
        clearTraffic(context);
        QMetaObject::invokeMethod(window, "openTraffic");
        shooter.shoot(QStringLiteral("traffic-empty"));
        // Written while the screen is open, so the rows reach it through the live query and not
        // through a reload.
        writeTraffic(context);
        auto *traffic = shooter.showing<TrafficController>();
        // A fixed starting point for the steps below: each nextRenderMode() moves one on, to hex,
        // to raw and, with the third call, back to ascii.
        appSettings.setRenderMode(QStringLiteral("ascii"));
        shooter.shoot(QStringLiteral("traffic-ascii"));
        if (QAccessibleInterface *button = UiDriver::accessible(window, QAccessible::Button, QStringLiteral("Export…"))) {
            UiDriver::press(button);
            shooter.shoot(QStringLiteral("traffic-exportdialog"));
            QTest::keyClick(window, Qt::Key_Escape);
        }
        if (auto *exporter = shooter.showing<ExportController>()) {
            // A plain export to a directory that does not exist would fail, as the packet list's
            // second one does.
            QDir().mkpath(home.filePath(QStringLiteral("Documents")));
            exporter->exportTo(QUrl::fromLocalFile(
                home.filePath(QStringLiteral("Documents/wirelark-20261218-140509.pcapng"))));
            // Polls busy() in short steps, so the event loop keeps running, and gives up after 10
            // seconds; the picture then shows whatever state was reached.
            QDeadlineTimer deadline(10000);
            while (exporter->busy() && !deadline.hasExpired())
                UiDriver::settle(20);
            shooter.shoot(QStringLiteral("traffic-exported"));
            exporter->dismissMessage();
        }
        traffic->nextRenderMode();
        shooter.shoot(QStringLiteral("traffic-hex"));
        traffic->nextRenderMode();
        shooter.shoot(QStringLiteral("traffic-raw"));
        traffic->nextRenderMode();
        // Rows are newest first: 0 is the reply at 14:05:07.146, 1 its send at 14:05:07.123, 2 the
        // failed send, 3 the fourteen lines, 4 the SSL request. The row numbers below rest on this
        // order.
        traffic->toggleLineLimit(3);
        traffic->toggleLineLimit(0);
        traffic->copyPayload(0);
        shooter.shoot(QStringLiteral("traffic-expanded"));
        // A record in full, as a hex dump: the pane under the table on a desktop, the open
        // card at phone width.
        QObject *page = traffic->parent();
        // Climbs from the controller to the page that has the function, matched by its full
        // signature. It ends with null if no ancestor has it, and the detail picture is then left
        // out.
        while (page && page->metaObject()->indexOfMethod("openRecord(int)") < 0)
            page = page->parent();
        if (page) {
            // Tells the wide layout from the narrow one, which decides how the record has to be
            // closed again.
            const bool table = page->property("table").toBool();
            QMetaObject::invokeMethod(page, "openRecord", Q_ARG(int, 1));
            // The pointer off the actions, whose tooltips would show in the picture.
            QTest::mouseMove(window, QPoint(120, 24));
            shooter.shoot(QStringLiteral("traffic-detail"));
            // Undoes openRecord() in the way of the layout, so the search pictures start with
            // nothing opened for row 1.
            if (table)
                page->setProperty("detailOpen", false);
            else
                traffic->toggleLineLimit(1);
        }
        // A search with a few matches (the count comes off the main thread), then one that
        // finds nothing.
        traffic->setSearchText(QStringLiteral("192.168.1.40"));
        traffic->toggleMethod(QStringLiteral("udp"));
        // A negative matchCount() means the count is still under way. The loop gives it up to 200
        // steps of 10 ms, about two seconds, and then goes on regardless.
        for (int i = 0; i < 200 && traffic->matchCount() < 0; ++i)
            UiDriver::settle(10);
        shooter.shoot(QStringLiteral("traffic-search"));
        traffic->setSearchText(QStringLiteral("xyzzy"));
        // Starts the new search at once; a count left over from the first search would end the
        // loop below on its first look.
        traffic->applySearch();
        for (int i = 0; i < 200 && traffic->matchCount() < 0; ++i)
            UiDriver::settle(10);
        shooter.shoot(QStringLiteral("traffic-search-none"));
        // The second toggle takes the filter off again, and with the text cleared all five rows
        // are back under their old numbers.
        traffic->toggleMethod(QStringLiteral("udp"));
        traffic->clearSearchText();
        // The actions of a sent record and of a failed send (the fixture's destinations are
        // not on this machine, so nothing is sent from here).
        traffic->toggleLineLimit(3);
        // These calls flip a row and do not set it: row 3 was opened for the expanded picture and
        // now folds, while 1 and 2 open.
        traffic->toggleLineLimit(1);
        traffic->toggleLineLimit(2);
        shooter.shoot(QStringLiteral("traffic-actions"));
        // A failed handshake on top: its certificate in the row, then "Trust this certificate".
        {
            // Its time, 14:05:12.400, is later than all the others, so it becomes row 0 and moves
            // the rest down by one. The calls further down that name row 0 mean this record.
            const PacketEntityRef failed = context.createEntity();
            Packet refused;
            refused.name = QStringLiteral("traffic");
            refused.toip = QStringLiteral("192.168.1.77");
            refused.fromip = QStringLiteral("You");
            refused.port = 8883;
            refused.tcporudp = QStringLiteral("SSL");
            refused.asciistring = QStringLiteral("ping");
            refused.hexstring = QStringLiteral("70 69 6e 67");
            refused.errorstring = QStringLiteral("TLS handshake failed: The certificate is self-signed, and untrusted");
            refused.traffic = 1;
            refused.timestamp = QDateTime(QDate(2026, 12, 18), QTime(14, 5, 12, 400));
            fillEntity(refused, *failed);
            failed->setId(QUuid::createUuid());
            TlsDetails met;
            met.subject = QStringLiteral("CN=plc-17, O=Maker");
            // Issuer and subject are the same, which is what self-signed means and what the
            // verification text says.
            met.issuer = met.subject;
            met.notBefore = QStringLiteral("2026-01-01T00:00:00Z");
            met.notAfter = QStringLiteral("2036-01-01T00:00:00Z");
            met.fingerprint = QStringLiteral("5E:0B:24:9A:71:C3:8D:F2:10:6A:BB:43:9E:07:D5:C1:38:FA:62:0D:94:17:E8:"
                                             "2B:C6:5D:A0:73:1F:88:4E:B9");
            met.verification = QStringLiteral("failed: The certificate is self-signed, and untrusted");
            // The details travel on the record as one text, set after fillEntity() and before the
            // save.
            failed->setTlsDetails(met.toStoreText());
            context.save();
            UiDriver::settle(200);
            // Opened: in the pane under the table on a desktop, the card at phone width.
            const bool table = page && page->property("table").toBool();
            // Without a page the flag is false as well, and the row is opened through the
            // controller instead.
            if (table)
                QMetaObject::invokeMethod(page, "openRecord", Q_ARG(int, 0));
            else
                traffic->toggleLineLimit(0);
            shooter.shoot(QStringLiteral("traffic-tls-failed"));
            if (QQuickItem *trust = UiDriver::findText(window, QStringLiteral("Trust this certificate"))) {
                UiDriver::click(window, trust);
                shooter.shoot(QStringLiteral("traffic-trust"));
                // Leaves what the click opened without accepting it, so the certificate is not
                // taken over into a packet here.
                QTest::keyClick(window, Qt::Key_Escape);
                UiDriver::settle(200);
            }
            if (table)
                page->setProperty("detailOpen", false);
        }

        // The editor over the log, filled from the received record.
        traffic->saveAsPacket(0);
        shooter.shoot(QStringLiteral("editor-fromrecord"));
        if (auto *fromRecord = shooter.showing<PacketEditController>()) {
            // The packet made from a record has no name, so saving it brings up the editor's
            // objection, which is the picture wanted.
            fromRecord->savePacket();
            shooter.shoot(QStringLiteral("editor-fromrecord-noname"));
        }
        // Two steps out: back from the editor to the log, then, after the transition, out of the
        // log.
        QMetaObject::invokeMethod(window, "back");
        UiDriver::settle(400);
        closeScreen(window);

        // A plan's results: a device that answers the ping and not the status request.
        {
            QUdpSocket device;
            // Port 0 lets the system choose a free one; the plan below is written with the number
            // it picked.
            device.bind(QHostAddress::LocalHost, 0);
            QObject::connect(&device, &QUdpSocket::readyRead, &device, [&device] {
                // Reads until nothing is pending, because one readyRead() can stand for several
                // datagrams.
                while (device.hasPendingDatagrams()) {
                    const QNetworkDatagram datagram = device.receiveDatagram();
                    // The prefix covers both "STATUS" and "STATUS reset". The status step
                    // therefore runs out of its 0.5 seconds and fails, while the last step, which
                    // expects no answer, passes.
                    if (!datagram.data().startsWith("STATUS"))
                        device.writeDatagram("PONG", datagram.senderAddress(), quint16(datagram.senderPort()));
                }
            });
            QFile planFile(home.filePath(QStringLiteral("thermostat.json")));
            if (planFile.open(QIODevice::WriteOnly)) {
                // A single arg() fills all three %1 markers. In the raw string the doubled
                // backslash stays doubled, and JSON turns it into the single one that the regular
                // expression needs.
                planFile.write(QStringLiteral(R"({"name":"Thermostat","steps":[
                    {"name":"ping","send":{"to":"127.0.0.1:%1","method":"udp","ascii":"PING"},"expect":{"contains":"PONG"}},
                    {"name":"status","send":{"to":"127.0.0.1:%1","method":"udp","ascii":"STATUS"},"expect":{"regex":"^OK temp=\\d+"},"within":0.5},
                    {"name":"quiet after reset","send":{"to":"127.0.0.1:%1","method":"udp","ascii":"STATUS reset"},"expect":{"none":true},"within":0.3}]})")
                                   .arg(device.localPort())
                                   .toUtf8());
                // Closing flushes the text to disk before the plan is read back from the same
                // path.
                planFile.close();
            }
            QMetaObject::invokeMethod(window, "openPlan");
            UiDriver::settle(300);
            if (auto *plans = shooter.showing<PlanController>()) {
                plans->open(planFile.fileName());
                plans->run();
                // The device lives on this same thread, so the wait has to keep processing events
                // or nothing would be answered; 10 seconds is the limit.
                QDeadlineTimer done(10000);
                while (plans->running() && !done.hasExpired())
                    UiDriver::settle(50);
            }
            shooter.shoot(QStringLiteral("plan-results"));
            closeScreen(window);
        }
        {
            // A repeat run against a peer of this program that answers after 3 to 11 ms (a spike of 8 ms more now and then) and
            // drops every seventh datagram, so the chart and the histogram have a shape.
            QUdpSocket echo;
            echo.bind(QHostAddress::LocalHost, 0);
            int heard = 0;
            QObject::connect(&echo, &QUdpSocket::readyRead, &echo, [&] {
                while (echo.hasPendingDatagrams()) {
                    const QNetworkDatagram datagram = echo.receiveDatagram();
                    // Counts all that arrive, the dropped ones included: numbers 7, 14, 21 and so
                    // on get no answer, which is 28 of 200.
                    if (++heard % 7 == 0)
                        continue;
                    // The middle term runs from 0 to 8, and numbers 25, 75, 125 add the spike.
                    // Number 25 gives 3 + 7 + 8 = 18 ms, number 26 gives 3 + 8 = 11 ms.
                    const int delay = 3 + (heard * 37 % 9) + (heard % 50 == 25 ? 8 : 0);
                    // The datagram is captured by value, since the loop's own is gone when the
                    // timer fires. With the socket as context, an answer still due is dropped when
                    // the socket is destroyed. A precise timer keeps delays of a few milliseconds
                    // apart.
                    QTimer::singleShot(delay, Qt::PreciseTimer, &echo, [&echo, datagram] {
                        echo.writeDatagram(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
                    });
                }
            });
            Packet probe;
            probe.name = QStringLiteral("Plug status");
            probe.tcporudp = QStringLiteral("UDP");
            probe.toip = QStringLiteral("127.0.0.1");
            probe.port = echo.localPort();
            probe.asciistring = QStringLiteral("status");
            probe.hexstring = asciiToHex(probe.asciistring);
            QMetaObject::invokeMethod(window, "openRepeat", Q_ARG(int, 0));
            UiDriver::settle(300);
            if (auto *repeat = shooter.showing<RepeatController>()) {
                // Replaces the packet the screen was opened with, so the run goes to the local
                // peer and not to a sample's destination.
                repeat->setPacket(probe);
                // 200 sends 20 ms apart take about 4 seconds, well inside the limit of 20 set
                // below.
                repeat->setCount(200);
                repeat->setIntervalMs(20);
                repeat->setWaitMs(500);
                shooter.shoot(QStringLiteral("repeat-plan"));
                QEventLoop done;
                // The signal also comes when the run starts, hence the look at running() before
                // the loop is ended.
                QObject::connect(repeat, &RepeatController::runningChanged, &done, [&] {
                    if (!repeat->running())
                        done.quit();
                });
                // Ends the wait even if the run does not finish, and the pictures then show it as
                // far as it got.
                QTimer::singleShot(20000, &done, &QEventLoop::quit);
                repeat->start();
                done.exec();
                shooter.shoot(QStringLiteral("repeat"));
                // Scrolled to the chart and the histogram, below the figures at phone size.
                QQuickItem *chart = UiDriver::find(window, [](QQuickItem *i) {
                    // The class name of a type written in QML carries a generated suffix, so the
                    // start of the name is compared.
                    return QByteArray(i->metaObject()->className()).startsWith("RttChart");
                });
                QQuickItem *flickable = chart ? chart->parentItem() : nullptr;
                // inherits() also accepts subclasses; if there is no such ancestor, the chart
                // picture is skipped.
                while (flickable && !flickable->inherits("QQuickFlickable"))
                    flickable = flickable->parentItem();
                if (chart && flickable) {
                    // The chart's position within the scrolled content, which does not depend on
                    // how far the view is scrolled now.
                    const qreal top = chart->mapToItem(flickable->property("contentItem").value<QQuickItem *>(), QPointF(0, 0)).y();
                    const qreal room = flickable->property("contentHeight").toReal() - flickable->height();
                    // Leaves 60 pixels above the chart but stays in the scroll range: top 700 with
                    // room 500 gives 500, not 640. When the content fits the view, room is
                    // negative; max() lifts it to 0, as clamp() needs an upper bound no lower than
                    // its lower one.
                    flickable->setProperty("contentY", std::clamp(top - 60.0, 0.0, std::max(0.0, room)));
                    shooter.shoot(QStringLiteral("repeat-chart"));
                }
            }
            closeScreen(window);
        }

        QMetaObject::invokeMethod(window, "openSettings");
        shooter.shoot(QStringLiteral("settings"));
        {
            // A real socket holds the UDP port, so the screen shows the server's own bind failure.
            QUdpSocket squatter;
            if (!squatter.bind(QHostAddress::Any, 0))
                std::fprintf(stderr, "could not hold a UDP port: %s\n", qPrintable(squatter.errorString()));
            auto *shown = shooter.showing<SettingsController>();
            if (shown) {
                // Asks for the port that the socket above already holds, so the error on the
                // screen comes from a bind that really failed.
                shown->setUdpPort(QString::number(squatter.localPort()));
                shown->saveSettings();
            }
            // This error is put into the settings directly; no request has to time out for it.
            appSettings.setCloudError(QStringLiteral("Error:Connection Timeout"));
            UiDriver::settle(600);
            shooter.shoot(QStringLiteral("settings-errors"));
            if (shown) {
                // Back to a port the system chooses, so the listener can bind again before the
                // next pictures.
                shown->setUdpPort(QStringLiteral("0"));
                shown->saveSettings();
            }
            // Otherwise the message would stay in the settings and appear in the pictures of the
            // second pass too.
            appSettings.remove(SettingsKey::CloudError);
        }
        UiDriver::settle(600);
        auto *settings = shooter.showing<SettingsController>();
        // Login with nothing typed: the alert, its title whole at both sizes.
        settings->login();
        shooter.shoot(QStringLiteral("settings-emptyalert"));
        // The alert has to be closed before the fields are filled and the login is tried again.
        if (QQuickItem *ok = UiDriver::findText(window, QStringLiteral("OK")))
            UiDriver::click(window, ok);
        UiDriver::settle(300);
        settings->setCloudUsername(QStringLiteral("lab"));
        settings->setCloudPassword(QStringLiteral("bench-secret"));
        // This login goes to the fixture service, which answers with the sets whatever name is
        // typed.
        settings->login();
        shooter.shoot(QStringLiteral("settings-cloudsets"));
        // Closes the sets before the settings screen, so the next pass starts on the packet list.
        settings->setShowCloudUI(false);
        closeScreen(window);
    }
    return shooter.report();
}
