// The settings screen's controller as the screen drives it: a real engine on the loopback
// interface, a real HTTPS packet-set service, and the password in a real Secret Service
// (this suite runs inside its own D-Bus session with gnome-keyring). One case runs again
// without any secret service (a second CTest entry).

#include "packet/packetjson.h"
#include "engine/packetnetwork.h"
#include "settings/credentialstore.h"
#include "store/persistence.h"
#include "settings/settings.h"
#include "models/cloudsetmodel.h"
#include "controllers/settingscontroller.h"

#include "support/httpsservice.h"
#include "support/testca.h"
#include "support/teststore.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QUdpSocket>
#include <QtTest>

namespace {

// Builds the reply body of a login: one JSON object per name, with fixed values in the other
// fields. An empty list gives "[]", which the tests use as a login that succeeds but brings no
// sets.
QByteArray setsBody(const QStringList &names)
{
    QJsonArray array;
    for (const QString &name : names)
        array.append(QJsonObject{{"name", name},
                                 {"description", "a set"},
                                 {"count", "1"},
                                 {"path", "/p"},
                                 {"user", "lab"},
                                 {"lastupdate", "2026-12-01"},
                                 {"packetjson", "[]"}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Tests just the presence of the variable, so even an empty value counts. The two password cases
// split on it: one skips when it is set, the other when it is not.
bool underKeyring()
{
    return qEnvironmentVariableIsSet("WIRELARK_KEYRING_INNER");
}

} // namespace

// QtTest calls initTestCase() once, then init() and cleanup() around every test function, and for
// a data-driven one around every row. The certificate authority and the HTTPS service therefore
// last for the whole suite, while store, settings, network and credentials are new for each row. A
// test gets its controller from screen() and must let go of it before the row ends, since it holds
// plain pointers to these members.
class TestSettingsScreen : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<PersistenceController> m_store;
    // Declared before the network and the credential store, which are both built on a reference to
    // it. Members are destroyed in reverse order, so those two go first.
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<PacketNetwork> m_network;
    std::unique_ptr<CredentialStore> m_credentials;
    TestCa m_ca;
    // Shared by the whole suite: replies set with setResponse() and the recorded requests carry
    // over from one test to the next. A test therefore sets its own reply and compares request
    // counts against a starting value.
    HttpsService m_service;
    // Goes up by one in init() and is part of the store, settings and keyring service names, which
    // keeps the rows of a data-driven test apart too.
    int m_number = 0;

    // Gives a controller wired to the current row's objects. The caller owns the controller, but
    // the controller does not own what it is given here.
    std::unique_ptr<SettingsController> screen()
    {
        auto controller = std::make_unique<SettingsController>();
        controller->setSettings(m_settings.get());
        controller->setViewContext(&m_store->container().viewContext());
        controller->setNetwork(m_network.get());
        controller->setCredentials(m_credentials.get());
        return controller;
    }

    // Waits for the screen's first read of the password.
    static bool passwordReadBy(SettingsController &controller, QString *error = nullptr)
    {
        // The spy is attached after screen() has returned, and wait() counts just what is emitted
        // while it waits. This works because the result of the read arrives later, through the
        // event loop. Call it right after screen(), before anything else runs the loop.
        QSignalSpy read(&controller, &SettingsController::passwordRead);
        if (!read.wait(10000))
            return false;
        // The signal's first argument is the error text; an empty string means the read went well.
        if (error)
            *error = read.first().first().toString();
        return true;
    }

    // Reads the file afresh at each call, so that a test can look for a password that must not be
    // there. A file that cannot be opened gives an empty string.
    QString settingsFileText() const
    {
        QFile file(m_settings->fileName());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Sends the standard locations to Qt's test directories, so the user's own configuration
        // and data stay out of the run.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_ca.create(&error), qPrintable(error));
        const TestCa::Issued cert = m_ca.issue("localhost", {"localhost"}, {"127.0.0.1"}, &error);
        QVERIFY2(!cert.isNull(), qPrintable(error));
        // Must come before the first login: without this trust the TLS handshake with the local
        // service would fail.
        m_ca.trustInThisProcess();
        QVERIFY(m_service.listen(cert.certificate, cert.key));
        // Set once the service listens and before any controller exists, so that logins go to the
        // local service. The path must match the "/login" that the tests give to setResponse().
        qputenv("WIRELARK_CLOUD_URL", (m_service.baseUrl() + QStringLiteral("/login")).toUtf8());
    }

    // Builds the row's objects in order of dependence: store and settings first, then the network
    // and the credential store that refer to them.
    void init()
    {
        ++m_number;
        // The network refers to the settings and to the store's view context, both replaced below,
        // so it has to be gone before they are.
        m_network.reset();
        m_store = openStore(m_dir.filePath(QStringLiteral("store%1.sqlite").arg(m_number)));
        QVERIFY(m_store);
        m_settings = std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings%1.ini").arg(m_number)));
        // System-chosen ports: the suite never competes with anything else on the machine.
        m_settings->setUdpPort(QStringLiteral("0"));
        m_settings->setTcpPort(QStringLiteral("0"));
        // Built after the ports are set to 0, so its servers never try the default 5005.
        m_network = std::make_unique<PacketNetwork>(*m_settings);
        m_network->setTrafficSink(&m_store->container().viewContext());
        // A service name of its own per test: no test sees another's password.
        m_credentials = std::make_unique<CredentialStore>(
            *m_settings, QStringLiteral("WirelarkTest-%1-%2").arg(QCoreApplication::applicationPid()).arg(m_number));
    }

    void cleanup()
    {
        // Stops the servers and frees their ports while the settings and the store they refer to
        // still exist.
        m_network.reset();
    }

    void freshScreenShowsTheDefaults()
    {
        // A settings file of its own, because init() has already written port 0 to the shared one
        // and the defaults would not show there.
        Settings fresh(m_dir.filePath(QStringLiteral("fresh%1.ini").arg(m_number)));
        // Given settings alone: the defaults must be readable with no network, view context or
        // credential store set.
        SettingsController controller;
        controller.setSettings(&fresh);
        QCOMPARE(controller.udpPort(), QStringLiteral("5005"));
        QCOMPARE(controller.tcpPort(), QStringLiteral("5005"));
        QVERIFY(controller.udpOn());
        QVERIFY(controller.tcpOn());
        QCOMPARE(controller.udpError(), QString());
        QCOMPARE(controller.tcpError(), QString());
        QCOMPARE(controller.cloudError(), QString());
        QCOMPARE(controller.cloudUsername(), QString());
        QCOMPARE(controller.cloudPassword(), QString());
        // The footer depends on the version: without one it is empty as a whole, not a sentence
        // with a gap at its end.
        QCOMPARE(controller.footer(), controller.appver().isEmpty() ? QString()
                                                                  : QStringLiteral("Made by the Wirelark developers. Version: ")
                                                                        + controller.appver());
        // Reading does not write: the keys still hold nothing.
        QVERIFY(!fresh.settingExists(SettingsKey::UdpPort));
        QVERIFY(!fresh.settingExists(SettingsKey::UdpOn));
    }

    void serverToggled_data()
    {
        QTest::addColumn<bool>("udp");
        QTest::newRow("UDP") << true;
        QTest::newRow("TCP") << false;
    }
    void serverToggled()
    {
        QFETCH(bool, udp);
        auto controller = screen();
        // Asks the engine itself rather than the screen; 0 means that the server is not running.
        auto port = [&] { return udp ? m_network->udpServerPort() : m_network->tcpServerPort(); };
        QVERIFY(port() != 0);
        const QByteArray label = udp ? "UDP Toggle" : "TCP Toggle";
        // Has to be registered before the call that logs it. It also makes the message a
        // requirement: the test fails if the text, such as "UDP Toggle:false", does not appear.
        QTest::ignoreMessage(QtInfoMsg, label + ":false");
        // A switch works at once, on both the setting and the server, with no saveSettings(). A
        // changed port, by contrast, waits for Save.
        udp ? controller->setUdpOn(false) : controller->setTcpOn(false);
        QCOMPARE(udp ? m_settings->udpOn() : m_settings->tcpOn(), false);
        QCOMPARE(port(), quint16(0));
        // The other server keeps running.
        QVERIFY((udp ? m_network->tcpServerPort() : m_network->udpServerPort()) != 0);
        QTest::ignoreMessage(QtInfoMsg, label + ":true");
        udp ? controller->setUdpOn(true) : controller->setTcpOn(true);
        // The configured port is 0, so the system may choose another number than before; just a
        // running server is asked for.
        QVERIFY(port() != 0);
    }

    // A new port takes effect on Save; a port in use shows the engine's text at the top,
    // which goes once the server starts well again.
    void saveSettingsMovesTheServerAndShowsBindErrors()
    {
        auto controller = screen();
        // Must stay bound until the end of the test, since it is what makes its port taken.
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress::Any, 0));
        const QString taken = QString::number(other.localPort());

        QUdpSocket probe;
        // Finds a free port by letting the system choose one. The socket is closed again before
        // Save, or the server itself would meet a port in use.
        QVERIFY(probe.bind(QHostAddress::Any, 0));
        const QString free = QString::number(probe.localPort());
        probe.close();
        controller->setUdpPort(free);
        QCOMPARE(m_settings->udpPort(), free);
        // The setting already holds the new port here, but the server is still on its old one
        // until saveSettings().
        QVERIFY(QString::number(m_network->udpServerPort()) != free);
        controller->saveSettings();
        QCOMPARE(QString::number(m_network->udpServerPort()), free);

        // Attached after the first, successful Save, so it counts just the changes that the taken
        // port causes.
        QSignalSpy errorShown(controller.get(), &SettingsController::udpErrorChanged);
        controller->setUdpPort(taken);
        controller->saveSettings();
        QVERIFY(!controller->udpError().isEmpty());
        QVERIFY(errorShown.size() >= 1);
        QCOMPARE(controller->tcpError(), QString());

        // Port 0 cannot clash with the other socket, so this start succeeds and must clear the
        // error of the last one.
        controller->setUdpPort(QStringLiteral("0"));
        controller->saveSettings();
        QVERIFY(m_network->udpServerPort() != 0);
        QCOMPARE(controller->udpError(), QString());
    }

    // A port is checked as it is typed: what no server can take is refused with the reason
    // and never stored, and what typing it stored on the way is put back.
    void portsAreCheckedAsTyped_data()
    {
        QTest::addColumn<QString>("typed");
        // An empty reason marks a port that is accepted.
        QTest::addColumn<QString>("reason");
        const QString digits = QStringLiteral("Not a port: use digits only, from 0 to 64999.");
        const QString large = QStringLiteral("Too large: a server port goes from 0 to 64999.");
        QTest::newRow("letters") << "abc" << digits;
        QTest::newRow("sign") << "+80" << digits;
        QTest::newRow("negative") << "-1" << digits;
        QTest::newRow("space") << "80 " << digits;
        QTest::newRow("above 65535") << "99999" << large;
        // The first value past the limit of 64999. Its beginnings 6, 65, 650 and 6500 are good
        // ports and are stored on the way, so this row also checks that they are undone.
        QTest::newRow("65000, which the engine replaces") << "65000" << large;
        // Larger than a 32-bit integer can hold, yet the answer must be "too large" and not "not a
        // port".
        QTest::newRow("many digits") << "123456789012" << large;
        QTest::newRow("empty") << "" << "Type a port from 0 to 64999 (0 lets the system choose one).";
        QTest::newRow("64999") << "64999" << "";
        QTest::newRow("0") << "0" << "";
        // Accepted and stored as typed: the setting is compared with "08080", not with "8080".
        QTest::newRow("leading zero") << "08080" << "";
    }
    void portsAreCheckedAsTyped()
    {
        QFETCH(QString, typed);
        QFETCH(QString, reason);
        // The known good value that a refused entry must bring back.
        m_settings->setUdpPort(QStringLiteral("7000"));
        auto controller = screen();
        // Called before the first keystroke, while the setting still holds 7000, the value
        // expected back after a refusal.
        controller->portEditingStarted();
        // Plays the typing one character at a time. "99999" arrives as 9, 99, 999, 9999 and 99999:
        // the first four are good ports, the fifth is refused, and the setting must then be 7000
        // rather than 9999.
        for (qsizetype length = 1; length <= typed.size(); ++length)
            controller->setUdpPort(typed.left(length));
        // The loop does nothing for an empty text, so this row types a 7 and deletes it. The 7 is
        // stored for a moment, and the empty field must put 7000 back.
        if (typed.isEmpty()) {
            controller->setUdpPort(QStringLiteral("7"));
            controller->setUdpPort(typed);
        }
        QCOMPARE(controller->udpPortError(), reason);
        // The field keeps the refused text for the user to correct, while the setting below it
        // holds the last good port.
        QCOMPARE(controller->udpPort(), typed);
        QCOMPARE(m_settings->udpPort(), reason.isEmpty() ? typed : QStringLiteral("7000"));
        QCOMPARE(controller->tcpPortError(), QString());
        // A good port typed next is stored and takes the reason away.
        controller->setUdpPort(QStringLiteral("7001"));
        QCOMPARE(controller->udpPortError(), QString());
        QCOMPARE(m_settings->udpPort(), QStringLiteral("7001"));
    }

    // Under each switch: where the server listens, "Off", or which server failed on which
    // port and why.
    void serverStateUnderTheSwitch_data()
    {
        QTest::addColumn<bool>("udp");
        QTest::newRow("UDP") << true;
        QTest::newRow("TCP") << false;
    }
    void serverStateUnderTheSwitch()
    {
        QFETCH(bool, udp);
        auto controller = screen();
        auto state = [&] { return udp ? controller->udpState() : controller->tcpState(); };
        auto failed = [&] { return udp ? controller->udpFailed() : controller->tcpFailed(); };
        const quint16 port = udp ? m_network->udpServerPort() : m_network->tcpServerPort();
        QVERIFY(port != 0);
        // One arg() call fills both places of %1, so the same port number is expected for IPv4 and
        // IPv6.
        QCOMPARE(state(), QStringLiteral("Listening on 0.0.0.0:%1 and [::]:%1").arg(port));
        QVERIFY(!failed());

        // Attached before the switch is turned, so that the change to "Off" is seen as a signal
        // and not just as a new value.
        QSignalSpy changed(controller.get(), udp ? &SettingsController::udpStateChanged : &SettingsController::tcpStateChanged);
        udp ? controller->setUdpOn(false) : controller->setTcpOn(false);
        QCOMPARE(state(), QStringLiteral("Off"));
        QVERIFY(!changed.isEmpty());
        udp ? controller->setUdpOn(true) : controller->setTcpOn(true);

        // A port another socket holds.
        QUdpSocket udpSquatter;
        QTcpServer tcpSquatter;
        // Only the socket of the row's protocol is bound, because a UDP and a TCP server can share
        // a port number without a clash. It lives to the end of the test and so keeps the port
        // taken.
        QVERIFY(udp ? udpSquatter.bind(QHostAddress::Any, 0) : tcpSquatter.listen(QHostAddress::Any, 0));
        const quint16 taken = udp ? udpSquatter.localPort() : tcpSquatter.serverPort();
        udp ? controller->setUdpPort(QString::number(taken)) : controller->setTcpPort(QString::number(taken));
        controller->saveSettings();
        QVERIFY(failed());
        QCOMPARE(state(), QStringLiteral("%1 server: port %2 is already in use. Choose another port, or close the program that holds it.")
                              .arg(udp ? "UDP" : "TCP").arg(taken));
        // The other server is not blamed.
        QVERIFY((udp ? controller->tcpState() : controller->udpState()).startsWith(QStringLiteral("Listening on")));
    }

    // The error texts are passed in by hand, so the wording is checked without opening port 80,
    // whose outcome depends on the user's rights.
    void startFailureTexts_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("said");
        QTest::newRow("protected") << "The address is protected"
                                   << "UDP server: port 80 is reserved for the system. Choose a port from 1024 on.";
        // An error without a wording of its own is quoted in brackets, so the cause still reaches
        // the user.
        QTest::newRow("other") << "The address is not available"
                               << "UDP server: port 80 could not be opened (The address is not available).";
    }
    void startFailureTexts()
    {
        QFETCH(QString, error);
        QFETCH(QString, said);
        QCOMPARE(SettingsController::startFailureText(QStringLiteral("UDP"), 80, error), said);
    }

    void commitUsername()
    {
        auto controller = screen();
        controller->setCloudUsername(QStringLiteral("Bob.Smith_99"));
        QCOMPARE(m_settings->cloudUsername(), QStringLiteral("Bob.Smith_99"));
        controller->saveSettings();
        QCOMPARE(controller->cloudUsername(), QStringLiteral("Bob.Smith_99"));
        // Here the name is reduced to lower-case letters and digits: "Bob.Smith_99" loses its dot
        // and underscore and becomes "bobsmith99", on the screen and in the settings. Typing and
        // Save before it leave the name as it was.
        controller->commitUsername();
        QCOMPARE(controller->cloudUsername(), QStringLiteral("bobsmith99"));
        QCOMPARE(m_settings->cloudUsername(), QStringLiteral("bobsmith99"));
    }

    void loginRefusesEmptyFields_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("alert");
        QTest::newRow("no user name") << "" << "pw" << true;
        QTest::newRow("no password") << "lab" << "" << true;
        // The password is not trimmed: two spaces are not empty, so this login goes out.
        QTest::newRow("spaces are a password") << "lab" << "  " << false;
    }
    void loginRefusesEmptyFields()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(bool, alert);
        m_service.setResponse("/login", HttpsService::reply(setsBody({})));
        // An error from before, stored ahead of the screen's creation, shows whether login()
        // clears it.
        m_settings->setCloudError(QStringLiteral("Error:earlier"));
        auto controller = screen();
        controller->setCloudUsername(username);
        controller->setCloudPassword(password);
        const qsizetype requestsBefore = m_service.requests().size();
        controller->login();
        QCOMPARE(controller->showUNPWAlert(), alert);
        // Compared with no wait in between, so login() must have sent its request by the time it
        // returns. The service is shared, hence the difference: 0 more requests with the alert, 1
        // more without it.
        QCOMPARE(m_service.requests().size(), requestsBefore + (alert ? 0 : 1));
        // The alert leaves the last error where it was; a login that went out emptied it.
        QCOMPARE(controller->cloudError(), alert ? QStringLiteral("Error:earlier") : QString());
        controller->setShowUNPWAlert(false);
        QVERIFY(!controller->showUNPWAlert());
    }

    // What a login shows: the sets in the popover (opened once the action is over), nothing
    // for no sets, the error at the top, and the earlier sets again after a failure.
    void loginFinishedShowsSetsOrTheError()
    {
        auto controller = screen();
        controller->setCloudUsername(QStringLiteral("lab"));
        controller->setCloudPassword(QStringLiteral("secret"));

        m_service.setResponse("/login", HttpsService::reply(setsBody({})));
        controller->login();
        QCOMPARE(controller->cloudError(), QString());
        // Lets the event loop run, so that a popover opened late would show up before the check
        // that there is none.
        QTest::qWait(20);
        QVERIFY(!controller->showCloudUI());
        QCOMPARE(controller->packetSets()->count(), 0);

        m_service.setResponse("/login", HttpsService::reply(setsBody({"Smart plug", "Gateway"})));
        controller->login();
        // The action is over when login() returns, but the popover opens in a later turn of the
        // event loop. That is why the next checks see the sets already there and the popover still
        // closed.
        QVERIFY(!controller->busy());
        QCOMPARE(controller->packetSets()->count(), 2);
        QVERIFY(!controller->showCloudUI()); // not before the action is over
        QTRY_VERIFY(controller->showCloudUI());
        const HttpsService::Request &request = m_service.requests().last();
        QCOMPARE(request.method, QByteArray("POST"));
        // Closed by hand, so that the last check of this test sees a new opening and not this one
        // left over.
        controller->setShowCloudUI(false);

        // The failure comes with status 200; it is the "Error:" at the start of the body that
        // makes it one.
        m_service.setResponse("/login", HttpsService::reply("Error:Unknown user or wrong password", 200, "text/plain"));
        controller->login();
        QVERIFY(controller->cloudError().startsWith(QStringLiteral("Error:")));
        QCOMPARE(m_settings->cloudError(), controller->cloudError());
        // The two sets of the earlier login are still there, and the popover opens with them
        // despite the error.
        QCOMPARE(controller->packetSets()->count(), 2);
        QTRY_VERIFY(controller->showCloudUI());
    }

    // The password is read when the screen opens and written when its editing ends (or
    // before a login), never on every keystroke and never into the settings file.
    void passwordLivesInTheSecretService()
    {
        if (!underKeyring())
            QSKIP("needs the suite's own Secret Service");
        auto first = screen();
        QString error;
        QVERIFY(passwordReadBy(*first, &error));
        QCOMPARE(error, QString());
        QCOMPARE(first->cloudPassword(), QString());

        QSignalSpy written(first.get(), &SettingsController::passwordWritten);
        for (const QString &typed : {QStringLiteral("s"), QStringLiteral("s3"), QStringLiteral("s3cret")})
            first->setCloudPassword(typed);
        // Gives a write started by the typing time to report itself before the count is taken.
        QTest::qWait(50);
        QCOMPARE(written.size(), 0);
        first->commitPassword();
        QVERIFY(written.wait(10000));
        QCOMPARE(written.first().first().toString(), QString());
        first->commitPassword(); // unchanged: nothing to write
        QTest::qWait(50);
        QCOMPARE(written.size(), 1);

        // A new controller starts without the typed text, so the password it shows must have come
        // back through the credential store.
        auto second = screen();
        QVERIFY(passwordReadBy(*second));
        QCOMPARE(second->cloudPassword(), QStringLiteral("s3cret"));

        // A login writes a changed password first.
        m_service.setResponse("/login", HttpsService::reply(setsBody({})));
        QSignalSpy writtenByLogin(second.get(), &SettingsController::passwordWritten);
        second->setCloudUsername(QStringLiteral("lab"));
        second->setCloudPassword(QStringLiteral("n3w"));
        second->login();
        // The write may report during login() or after it. wait() would miss a signal that has
        // already come, so the count is looked at first.
        QVERIFY(writtenByLogin.size() == 1 || writtenByLogin.wait(10000));
        auto third = screen();
        QVERIFY(passwordReadBy(*third));
        QCOMPARE(third->cloudPassword(), QStringLiteral("n3w"));
        // Both passwords are looked for, the replaced one as well as the current one.
        QVERIFY(!settingsFileText().contains(QStringLiteral("n3w")));
        QVERIFY(!settingsFileText().contains(QStringLiteral("s3cret")));
    }

    // Without a secret service the screen says so and keeps what was typed; nothing is
    // written anywhere else.
    void passwordWithoutSecretService()
    {
        if (underKeyring())
            QSKIP("runs in the entry without a secret service");
        auto controller = screen();
        QString error;
        // The read still ends with passwordRead when it fails; the failure is in the error text,
        // not in a missing signal.
        QVERIFY(passwordReadBy(*controller, &error));
        QVERIFY2(error.startsWith(QStringLiteral("Password could not be read: ")), qPrintable(error));
        // The screen says it in plain words, with what to do, not as the bus's error.
        const QString plain = SettingsController::plainPasswordError(error);
        QVERIFY2(plain.startsWith(QStringLiteral("No keyring is running, so the password cannot be kept.")), qPrintable(plain));
        QVERIFY(plain.contains(QStringLiteral("start your desktop's keyring")));
        QCOMPARE(controller->passwordError(), plain);

        QSignalSpy written(controller.get(), &SettingsController::passwordWritten);
        controller->setCloudPassword(QStringLiteral("typed-but-unkept"));
        controller->commitPassword();
        // The write is tried and fails, and reports this through the same signal that a good write
        // uses, now with a text.
        QVERIFY(written.wait(10000));
        const QString writeError = written.first().first().toString();
        QVERIFY2(writeError.startsWith(QStringLiteral("Password could not be stored: ")), qPrintable(writeError));
        // Reading and writing fail with different texts, but the screen shows the same plain
        // sentence for both.
        QCOMPARE(controller->passwordError(), plain);
        QCOMPARE(controller->cloudPassword(), QStringLiteral("typed-but-unkept"));
        QVERIFY(!settingsFileText().contains(QStringLiteral("typed-but-unkept")));
    }
};

// Runs the suite on a QCoreApplication: it gives the event loop that the sockets and signal waits
// need, and no display is required.
QTEST_GUILESS_MAIN(TestSettingsScreen)
#include "tst_settingsscreen.moc"
