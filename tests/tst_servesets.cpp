// `wirelark serve-sets` as a team runs it: a child process serving a folder of sets over
// TLS, asked by the real cloud client, with its users added by `--add-user`.

#include "packet/packetfile.h"
#include "engine/cloudclient.h"
#include "setserver/httprequestreader.h"
#include "setserver/packetsetservice.h"
#include "setserver/userfile.h"

#include "support/programhome.h"
#include "support/testca.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// The space, '+', '/' and '=' change meaning in forms, URLs and base64, so a login with this
// password works only if client and service encode and decode it alike. logHoldsNoSecret later
// searches the log for it in several encodings.
const QString kPassword = QStringLiteral("correct horse+battery/staple=");

// Builds the JSON text of a set file with one UDP record per name, in the order given. The payload
// is the name itself, held twice: "on" gives the hexstring "6f 6e" and the base64 asciistring
// "b24=". The port is a JSON string, like the other fields.
QByteArray packetRecords(const QStringList &names)
{
    QJsonArray array;
    for (const QString &name : names) {
        array.append(QJsonObject{{"name", name},
                                 {"asciistring", QString::fromLatin1(name.toUtf8().toBase64())},
                                 {"errorstring", ""},
                                 {"fromip", ""},
                                 {"hexstring", QString::fromLatin1(name.toUtf8().toHex(' '))},
                                 {"port", "5005"},
                                 {"tcporudp", "UDP"},
                                 {"toip", "127.0.0.1"}});
    }
    return QJsonDocument(array).toJson();
}

// Makes the parent folders first, so initTestCase can name files in folders that do not exist yet;
// a folder that could not be made shows as a failed open. A short write counts as failure too. The
// file is closed, and so flushed, when the function returns.
bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Keeps the order of the answer, so a comparison with a list of names checks the sorting as well
// as the content.
QStringList namesOf(const QList<PacketJSONSet> &sets)
{
    QStringList names;
    for (const PacketJSONSet &set : sets)
        names << set.name;
    return names;
}

/// Waits until `log` (what `process` wrote to stderr) holds a line matching `pattern`.
bool waitForLine(QProcess &process, QByteArray &log, const QString &pattern, int timeoutMs)
{
    // The pattern has to fill a whole line: it starts at the start of the text or after a newline
    // and ends at a newline or the end of the text. A pattern with alternatives needs brackets of
    // its own, or the start would bind only to its first alternative and the end only to its last.
    const QRegularExpression line(QStringLiteral("(^|\\n)") + pattern + QStringLiteral("(\\n|$)"));
    return QTest::qWaitFor(
        [&] {
            // The text is appended, not replaced, because a line may arrive in pieces and because
            // later calls search the same log. A line that an earlier call read therefore still
            // matches, and the wait ends at once.
            log += process.readAllStandardError();
            return line.match(QString::fromUtf8(log)).hasMatch();
        },
        timeoutMs);
}

/// The status code of an HTTP answer, 0 when there is none.
int statusOf(const QByteArray &answer)
{
    // "HTTP/1.1 " is nine characters, so the three digits start at index 9: "HTTP/1.1 200 OK"
    // gives 200. An empty answer, or one that is not HTTP/1.1, gives 0, which the login test
    // relies on to notice a client that got nothing.
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

// What the client's callback reported for one fetch. An empty error stands for success; the sets
// may be empty even then, as for a user whose folder holds none.
struct Outcome {
    QString error;
    QList<PacketJSONSet> sets;
};

/// The set folder, the certificate and the program's home, all in one temporary folder.
class Fixture : public ProgramHome
{
public:
    // The folder handed to the program as --root. The `outside` folder of initTestCase lies beside
    // it, which is what makes a link to it lead out of the root.
    QString root() const { return path(QStringLiteral("sets")); }
    // Where the program keeps its users when no --users is given: beside the set folder and not in
    // it, since a users file inside the folder is refused (see startRefusals).
    QString usersFile() const { return path(QStringLiteral("sets-users.json")); }

    // Starts `serve-sets` in this home and returns without waiting, so the caller has to wait for
    // a log line or for the exit. The caller owns the process; destroying a QProcess kills a child
    // that still runs, so a test that returns early leaves none behind.
    std::unique_ptr<QProcess> start(const QStringList &arguments) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_env);
        process->setProgram(QStringLiteral(WIRELARK_EXECUTABLE));
        process->setArguments(QStringList{QStringLiteral("serve-sets"), QStringLiteral("--root"), root()} + arguments);
        process->start();
        return process;
    }

    // The result of a run that ended. The exit code stays -1, and both outputs stay empty, when
    // the program did not finish in time, so a comparison with an expected code fails instead of
    // passing by chance.
    struct Run {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    // Runs `--add-user` to its end with `stdinText` as its whole input. The 100000 iterations keep
    // later logins quick, and addUserWritesNoPassword expects to find that number in the file.
    // `more` comes after the fixed options, so an --iterations given there follows the one set
    // here.
    Run addUser(const QString &name, const QByteArray &stdinText, const QStringList &more = {}) const
    {
        auto process = start(QStringList{QStringLiteral("--add-user"), name, QStringLiteral("--iterations"),
                                         QStringLiteral("100000")}
                             + more);
        process->write(stdinText);
        // The write channel closes once the queued text has gone out. The program then sees the
        // end of its input; without this, a program that reads on would wait until the 60 s are
        // over.
        process->closeWriteChannel();
        Run run;
        if (!process->waitForFinished(60000))
            return run;
        run.exitCode = process->exitCode();
        run.out = process->readAllStandardOutput();
        run.err = process->readAllStandardError();
        return run;
    }
};

} // namespace

// The tests share one home and two running services, and QtTest runs them in the order they are
// declared, which matters here. addUserWritesNoPassword counts the users, so it has to come before
// loginListsNoHiddenSet adds another, and logHoldsNoSecret comes last to search the log that the
// others filled. Both services end by themselves after 280 s, so the tests that use them have to
// fit into that time.
class TestServeSets : public QObject
{
    Q_OBJECT

private:
    // Issues the service's certificate and is trusted by this process, so the clients here check
    // the certificate as usual instead of ignoring TLS errors.
    TestCa m_ca;
    // Declared before the service processes, so it is destroyed after them: a service still
    // running is killed while its home still exists.
    Fixture m_home;
    std::unique_ptr<QProcess> m_serve;
    // What m_serve has written to stderr so far. waitForLogLine adds to it and nothing empties it
    // between tests, so a pattern may match a line from an earlier test.
    QByteArray m_log;
    // Chosen by the system, as the service is started with --port 0, and read from its log; 0
    // until then.
    quint16 m_port = 0;
    QNetworkAccessManager m_manager;
    // A second service with the shipped time-outs and one user whose digest is dear, so
    // every login costs seconds.
    std::unique_ptr<QProcess> m_shipped;
    // Kept apart from m_log, so that a line of one service cannot satisfy a wait for the other.
    QByteArray m_shippedLog;
    quint16 m_shippedPort = 0;
    // Twenty times the 100000 iterations that addUser asks for. PBKDF2 costs time in proportion to
    // its iterations, so a login check here takes about twenty times as long as one on m_serve.
    static constexpr int kDearIterations = 2'000'000;

    // The host is a name that the certificate was issued for. The path has to be filled in last:
    // in "/%2Fetc/passwd.json" the "%2" looks like a place marker, and a further arg() after the
    // path would replace it.
    QString url(const QString &path) const { return QStringLiteral("https://localhost:%1%2").arg(m_port).arg(path); }

    // Asks through the real cloud client. A username makes it a login, sent as POST; without one
    // the target is fetched with GET, as the service's log lines show. An empty password still
    // counts as a login when a username is given.
    Outcome fetch(const QString &target, const QString &username = {}, const QString &password = {})
    {
        Outcome outcome;
        // The callback fills a local by reference, so this relies on fetchPacketSets calling back
        // before it returns.
        fetchPacketSets(m_manager, target, username, password, [&](const QString &error, const QList<PacketJSONSet> &sets) {
            outcome.error = error;
            outcome.sets = sets;
        });
        return outcome;
    }

    /// Waits until the service's stderr holds a line matching `pattern`.
    bool waitForLogLine(const QString &pattern, int timeoutMs = 10000)
    {
        // Searches the whole log gathered so far, so it proves that such a line was written at
        // some time, not that the latest request wrote it.
        return waitForLine(*m_serve, m_log, pattern, timeoutMs);
    }

    /// The bytes a client gets for `request` over TLS, until the service closes.
    QByteArray exchangeOverTls(const QByteArray &request)
    {
        // Sends the bytes exactly as given, which the cloud client would not do: a path with ".."
        // or a request cut off in the middle has to go out this way. A failed handshake returns a
        // text starting with "no TLS: ", which no test takes for an HTTP answer, so the reason
        // appears in the failure message.
        QSslSocket socket;
        socket.connectToHostEncrypted(QStringLiteral("localhost"), m_port);
        if (!socket.waitForEncrypted(10000))
            return "no TLS: " + socket.errorString().toUtf8();
        // An empty request sends nothing after the handshake; the "idle client" row uses this to
        // run into the service's time-out.
        socket.write(request);
        QByteArray answer;
        // A service that never closes shows as an answer without its end.
        (void)QTest::qWaitFor(
            [&] {
                // Bytes are gathered until the service closes, so the answer is read whole without
                // parsing its length. The 15 s leave ample room for the 2 s time-out that m_serve
                // is started with.
                answer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            15000);
        // Takes what arrived together with the close, after the last read inside the wait.
        return answer + socket.readAll();
    }

private Q_SLOTS:
    // Lays out the folders, adds the first user and only then starts the services, so both find
    // their files in place. A failed check here makes QtTest skip the tests, but cleanupTestCase
    // still runs.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_ca.create(&error), qPrintable(error));
        const TestCa::Issued issued = m_ca.issue("localhost", {"localhost"}, {"127.0.0.1"}, &error);
        QVERIFY2(!issued.isNull(), qPrintable(error));
        m_ca.trustInThisProcess();
        QVERIFY(writeFile(m_home.path("cert.pem"), issued.certificate.toPem()));
        QVERIFY(writeFile(m_home.path("key.pem"), issued.key.toPem()));
        // A second certificate for the same name but with a key of its own. Only the key is kept:
        // paired with cert.pem it is a valid key that does not fit, which startRefusals needs.
        const TestCa::Issued other = m_ca.issue("localhost", {"localhost"}, {}, &error);
        QVERIFY2(!other.isNull(), qPrintable(error));
        QVERIFY(writeFile(m_home.path("other-key.pem"), other.key.toPem()));

        const QString root = m_home.root();
        // This `team` folder is what a login as team lists. Two sets are sound; broken.json and
        // the links further down have to be left out of the listing.
        QVERIFY(writeFile(root + "/team/smoke.json", packetRecords({"ping", "probe", "reboot"})));
        // Only the first line of the text beside a set becomes its description; setByUrl would
        // find the words "not shown" in it if the rest were taken too.
        QVERIFY(writeFile(root + "/team/smoke.txt", "Quick checks before a release\nnot shown\n"));
        QVERIFY(writeFile(root + "/team/lights.json", packetRecords({"on", "off"})));
        // Valid JSON, but the name is a number where a packet record has a string, so the set
        // counts as damaged.
        QVERIFY(writeFile(root + "/team/broken.json", "[{\"name\": 5}]"));
        // Lies in a user's folder with no copy under `public`, so asking for it by URL has to end
        // in 404.
        QVERIFY(writeFile(root + "/other/theirs.json", packetRecords({"not for team"})));
        QVERIFY(writeFile(m_home.path("outside/secret.json"), packetRecords({"secret"})));
        // The folder that holds a link has to exist before the link is made; the writeFile calls
        // above have created it.
        QVERIFY(QFile::link(m_home.path("outside/secret.json"), root + "/team/escape.json"));
        QVERIFY(QFile::link(m_home.path("outside"), root + "/team/away"));
        // The sets anyone may fetch by URL, without a login.
        QVERIFY(writeFile(root + "/public/team/smoke.json", packetRecords({"ping", "probe", "reboot"})));
        // A URL names a path under `public` without saying so: /team/smoke.json is this folder's
        // smoke.json and not the one in the user's folder. The two folders hold the same records,
        // which lets setByUrl compare the answer with the user's copy.
        QVERIFY(writeFile(root + "/public/team/smoke.txt", "Quick checks before a release\nnot shown\n"));
        QVERIFY(writeFile(root + "/public/team/lights.json", packetRecords({"on", "off"})));
        QVERIFY(writeFile(root + "/public/team/broken.json", "[{\"name\": 5}]"));
        QVERIFY(QFile::link(m_home.path("outside/secret.json"), root + "/public/team/escape.json"));
        QVERIFY(QFile::link(m_home.path("outside"), root + "/public/team/away"));
        // Hidden names reached through links that are not hidden themselves.
        QVERIFY(writeFile(root + "/public/team/.hidden.json", packetRecords({"hidden"})));
        // A relative target is resolved from the folder of the link, so this one points to the
        // hidden file beside it.
        QVERIFY(QFile::link(".hidden.json", root + "/public/team/linkhidden.json"));
        QVERIFY(writeFile(root + "/public/.drafts/draft.json", packetRecords({"draft"})));
        // From public/team, "../.drafts" is public/.drafts. The target stays inside the root, so
        // it is the hidden name alone that has to be refused, not a path leading outside.
        QVERIFY(QFile::link("../.drafts", root + "/public/team/drafts"));
        QVERIFY(QFile::link("../.drafts/draft.json", root + "/public/team/draft.json"));

        // Given as "Team" but kept as "team": names are reduced to lower-case letters and digits.
        // That is why loginAnswersTheUsersSets gets in as "T.e_am" and reads "user team" in the
        // log.
        const Fixture::Run added = m_home.addUser(QStringLiteral("Team"), kPassword.toUtf8() + '\n',
                                                  {QStringLiteral("--password-stdin")});
        QVERIFY2(added.exitCode == 0, added.err.constData());

        // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
        // time-out of 2 s keeps the idle and slow client rows short, and --for ends the service
        // even if this process dies before cleanupTestCase.
        m_serve = m_home.start({"--cert", m_home.path("cert.pem"), "--key", m_home.path("key.pem"), "--port", "0",
                                "--listen", "127.0.0.1", "--timeout", "2", "--for", "280"});
        // The line carries the port and shows that the service is up, so nothing connects before
        // it. If it does not come, the log gathered so far says why.
        QVERIFY2(waitForLogLine(QStringLiteral("Serving the packet sets in .* port \\d+ .*")), m_log.constData());
        const QRegularExpression portText(QStringLiteral("port (\\d+) "));
        // Without a match the captured text is empty and converts to 0, which the check below
        // turns into a failure.
        m_port = quint16(portText.match(QString::fromUtf8(m_log)).captured(1).toUInt());
        QVERIFY(m_port != 0);

        // No --timeout: the shipped one. The digest is never matched, only paid for.
        const QString dearUsers = m_home.path(QStringLiteral("dear-users.json"));
        // The salt and the hash are random bytes and do not come from a password, so no login as
        // this user is expected to succeed. What counts is the iteration number stored with them.
        const ServiceUser dear{QStringLiteral("dear"),
                               PasswordHash{randomBytes(PasswordHashing::kSaltBytes), kDearIterations,
                                            randomBytes(PasswordHashing::kHashBytes)}};
        // writeUserFile returns the error text, so an empty string means that the file was
        // written.
        QCOMPARE(writeUserFile(dearUsers, {dear}), QString());
        // The users file is named here because the default one belongs to m_serve, where logins
        // are meant to be quick. Certificate and set folder are the same for both services.
        m_shipped = m_home.start({"--cert", m_home.path("cert.pem"), "--key", m_home.path("key.pem"), "--port", "0",
                                  "--listen", "127.0.0.1", "--users", dearUsers, "--for", "280"});
        QVERIFY2(waitForLine(*m_shipped, m_shippedLog, QStringLiteral("Serving the packet sets in .* port \\d+ .*"), 10000),
                 m_shippedLog.constData());
        m_shippedPort = quint16(portText.match(QString::fromUtf8(m_shippedLog)).captured(1).toUInt());
        QVERIFY(m_shippedPort != 0);
    }

    void cleanupTestCase()
    {
        // Runs even when initTestCase failed, so either process may be missing. On Unix
        // terminate() sends SIGTERM; an exit code of 0 shows that the service ended in order and
        // was not killed by the signal.
        if (m_shipped) {
            m_shipped->terminate();
            QVERIFY(m_shipped->waitForFinished(30000));
            QCOMPARE(m_shipped->exitCode(), 0);
        }
        if (!m_serve)
            return;
        m_serve->terminate();
        QVERIFY(m_serve->waitForFinished(10000));
        QCOMPARE(m_serve->exitCode(), 0);
    }

    // What keeps the service from starting says so, and nothing listens.
    void startRefusals_data()
    {
        // In these rows, exit code 2 goes with options that are wrong or incomplete in themselves,
        // and 1 with a certificate and a key that are each readable but do not belong together.
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message");
        const QString cert = m_home.path("cert.pem");
        QTest::newRow("key of another certificate")
            << QStringList{"--cert", cert, "--key", m_home.path("other-key.pem")} << 1
            << QByteArray("The certificate and the key do not work together");
        QTest::newRow("no key") << QStringList{"--cert", cert} << 2 << QByteArray("there is no plain HTTP");
        // The certificate file is proper PEM but holds no private key, so this row fails on what
        // the file contains and not on its format.
        QTest::newRow("key for a certificate") << QStringList{"--cert", cert, "--key", cert} << 2
                                               << QByteArray("holds no unencrypted PEM private key");
        QTest::newRow("users inside the folder")
            << QStringList{"--cert", cert, "--key", m_home.path("key.pem"), "--users", m_home.root() + "/users.json"}
            << 2 << QByteArray("is inside the folder of packet sets");
        QTest::newRow("bad address") << QStringList{"--cert", cert, "--key", m_home.path("key.pem"), "--listen", "nowhere"}
                                     << 2 << QByteArray("--listen takes an IP address or 'any'");
    }
    void startRefusals()
    {
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);
        // The added --for 5 matters when a refusal does not happen: the service would then end by
        // itself well within the 20 s below, and the test would fail on the exit code and leave no
        // process running.
        auto process = m_home.start(options + QStringList{"--port", "0", "--for", "5"});
        QVERIFY(process->waitForFinished(20000));
        const QByteArray err = process->readAllStandardError();
        QCOMPARE(process->exitCode(), exitCode);
        QVERIFY2(err.contains(message), err.constData());
        // The line that initTestCase waits for begins with this word, so its absence shows that
        // the service did not get as far as listening.
        QVERIFY(!err.contains("Serving"));
    }

    // Both spellings of a set URL answer the one set, decoded by the client as it imports.
    void setByUrl_data()
    {
        // The client takes a URL ending in .json as it is and otherwise appends "json" as a last
        // path segment, adding a slash only where there is none. So /team/smoke and /team/smoke/
        // are both asked for as /team/smoke/json, and `logged` is the path as the service saw it.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("ends in .json") << "/team/smoke.json" << QByteArray("/team/smoke.json");
        QTest::newRow("json appended") << "/team/smoke" << QByteArray("/team/smoke/json");
        QTest::newRow("slash, json appended") << "/team/smoke/" << QByteArray("/team/smoke/json");
    }
    void setByUrl()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, logged);

        const Outcome outcome = fetch(url(path));
        QCOMPARE(outcome.error, QString());
        QCOMPARE(namesOf(outcome.sets), QStringList{"smoke"});
        const PacketJSONSet &set = outcome.sets.first();
        QCOMPARE(set.description, QStringLiteral("Quick checks before a release"));
        // The three names that initTestCase wrote; the count travels as text.
        QCOMPARE(set.count, QStringLiteral("3"));
        QCOMPARE(set.user, QStringLiteral("team"));
        // The same for the three spellings: the answer names the set's file, not the path that was
        // asked for.
        QCOMPARE(set.path, QStringLiteral("/team/smoke.json"));
        const Decoded<PacketJSON> packets = decodePackets(set);
        QVERIFY2(packets.ok(), qPrintable(packets.error));
        // Compares with the copy in the user's folder, which initTestCase wrote with the same
        // records as the public one that the URL reaches. It shows that the packets survive
        // encoding, transfer and decoding unchanged.
        QCOMPARE(packets.values, readPacketFile(m_home.root() + "/team/smoke.json").records.toList());
        // The path is escaped because its dots would otherwise match any character. The line has
        // to end after 200, so a remark in brackets behind the status would fail the match.
        QVERIFY2(waitForLogLine(QStringLiteral("127\\.0\\.0\\.1 GET %1 200").arg(QRegularExpression::escape(logged))),
                 m_log.constData());
    }

    // A login answers the sets in the user's folder by name, whatever the base path, and
    // leaves out what is damaged or leads outside the folder.
    void loginAnswersTheUsersSets()
    {
        // Dots, underscores and case are dropped from the name, so "T.e_am" means the user team.
        // The path has no counterpart in the set folder: for a login, the user decides what is
        // listed.
        const Outcome outcome = fetch(url("/wirelark/sets"), QStringLiteral("T.e_am"), kPassword);
        QCOMPARE(outcome.error, QString());
        // Sorted by name, although initTestCase wrote smoke first.
        QCOMPARE(namesOf(outcome.sets), (QStringList{"lights", "smoke"}));
        QCOMPARE(outcome.sets.first().count, QStringLiteral("2"));
        // The client is not told what was left out; the log names it with the reason. The line is
        // matched whole, so the linked folder `away` must not turn up in the list.
        QVERIFY2(waitForLogLine(QStringLiteral("127\\.0\\.0\\.1 POST /wirelark/sets 200 \\(user team; 2 sets; "
                                               "left out: broken\\.json \\(damaged\\), escape\\.json \\(leads outside\\)\\)")),
                 m_log.constData());
    }

    // Every refusal is an answer the client shows (or, for plain HTTP, none at all), and
    // the service answers the next client as before.
    void refusals_data()
    {
        QTest::addColumn<QString>("how");     // login, get, tls (raw bytes over TLS), plain
        QTest::addColumn<QString>("target");  // a path, or the raw request
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("answer");  // what the client is given
        QTest::addColumn<QString>("logLine"); // the service's line, a pattern; empty: none

        // An unknown user and a wrong password get the same words, so a client cannot find out
        // which names exist. Only the log tells the two apart.
        const QString refused = QStringLiteral("Error:Unknown user or wrong password");
        const QString outside = QStringLiteral("Error:That path leads outside the packet sets.");
        QTest::newRow("wrong password") << "login" << "/" << "team" << "wrong" << refused
                                        << "POST / 403 \\(wrong password for team\\)";
        QTest::newRow("unknown user") << "login" << "/" << "nobody" << kPassword << refused
                                      << "POST / 403 \\(unknown user\\)";
        // The username makes this a login even with nothing typed as the password, so it is
        // refused as a wrong password and not treated as a fetch by URL.
        QTest::newRow("empty password") << "login" << "/" << "team" << "" << refused
                                        << "POST / 403 \\(wrong password for team\\)";
        QTest::newRow("dot-dot") << "tls" << "GET /team/../../outside/secret.json HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                 << "" << "" << outside << "GET /team/\\.\\./\\.\\./outside/secret\\.json 403";
        // The client's URL parser would resolve these itself, so they go out raw.
        QTest::newRow("encoded dot-dot") << "tls"
                                         << "GET /team/%2e%2E/%2E%2e/outside/secret.json HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                         << "" << "" << outside << "GET /team/%2e%2E/%2E%2e/outside/secret\\.json 403";
        // The cloud client keeps %2F as it stands, so this row can use it. Decoded, the path
        // begins with two slashes, as in the "absolute path" row, and is refused the same way.
        QTest::newRow("encoded slash") << "get" << "/%2Fetc/passwd.json" << "" << "" << outside
                                       << "GET /%2Fetc/passwd\\.json 403";
        QTest::newRow("absolute path") << "tls" << "GET //etc/passwd.json HTTP/1.1\r\nHost: localhost\r\n\r\n" << ""
                                       << "" << outside << "GET //etc/passwd\\.json 403";
        QTest::newRow("linked file outside") << "get" << "/team/escape.json" << "" << "" << outside
                                             << "GET /team/escape\\.json 403 \\(a link leads outside the root\\)";
        QTest::newRow("linked folder outside") << "get" << "/team/away/secret.json" << "" << "" << outside
                                               << "GET /team/away/secret\\.json 403 .*";
        QTest::newRow("no such set") << "get" << "/team/missing.json" << "" << ""
                                     << "Error:No packet set at /team/missing.json" << "GET /team/missing\\.json 404";
        // Sent raw, since the cloud client would append "json" to a path that does not end in
        // .json.
        QTest::newRow("the root") << "tls" << "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" << "" << ""
                                  << "Error:No packet set at /; a set URL names its file, as in /USER/NAME.json"
                                  << "GET / 404";
        QTest::newRow("damaged set") << "get" << "/team/broken.json" << "" << ""
                                     << "Error:The packet set broken cannot be read." << "GET /team/broken\\.json 500 .*";
        // The client's own request, a login form of more than 1 MiB.
        QTest::newRow("oversized login") << "login" << "/" << QString(1100 * 1024, u'a') << kPassword
                                         << "Error:The request is larger than 1 MiB." << "POST / 413";
        // The announced 2000000 bytes are over 1 MiB (1048576), and no body follows, so the
        // refusal has to come from the header alone, without waiting for the bytes.
        QTest::newRow("oversized announced body")
            << "tls" << "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\n" << "" << ""
            << "Error:The request is larger than 1 MiB." << "POST / 413";
        // The padding of 1100 * 1024 = 1126400 bytes passes 1 MiB and the blank line that ends the
        // headers is missing. The limit therefore has to apply while the head is still being read;
        // the request line is already known by then and appears in the log.
        QTest::newRow("oversized headers")
            << "tls" << "GET /team/smoke.json HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + QString(1100 * 1024, u'p')
            << "" << "" << "Error:The request is larger than 1 MiB." << "GET /team/smoke\\.json 413";
        // A user's folder is served to that user's login only.
        QTest::newRow("a user's folder") << "get" << "/other/theirs.json" << "" << ""
                                         << "Error:No packet set at /other/theirs.json" << "GET /other/theirs\\.json 404";
        // Hidden names are refused wherever a path leads.
        QTest::newRow("link to a hidden file") << "get" << "/team/linkhidden.json" << "" << ""
                                               << "Error:No packet set at /team/linkhidden.json"
                                               << "GET /team/linkhidden\\.json 404.*";
        QTest::newRow("link to a hidden folder") << "get" << "/team/drafts/draft.json" << "" << ""
                                                 << "Error:No packet set at /team/drafts/draft.json"
                                                 << "GET /team/drafts/draft\\.json 404.*";
        QTest::newRow("link into a hidden folder") << "get" << "/team/draft.json" << "" << ""
                                                   << "Error:No packet set at /team/draft.json"
                                                   << "GET /team/draft\\.json 404.*";
        // Any Transfer-Encoding, however spelt, is refused rather than framed by Content-Length.
        const QString noEncoding = QStringLiteral("Error:Transfer-Encoding is not supported; send Content-Length.");
        QTest::newRow("empty Transfer-Encoding, then chunked")
            << "tls"
            << "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nTransfer-Encoding:\r\n"
               "Transfer-Encoding: chunked\r\n\r\n"
            << "" << "" << noEncoding << "POST / 501";
        QTest::newRow("empty Transfer-Encoding")
            << "tls" << "GET /team/smoke.json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: \r\n\r\n" << "" << ""
            << noEncoding << "GET /team/smoke\\.json 501";
        // Nothing is sent after the handshake, so the service's 2 s time-out has to end the wait.
        // The two dashes in the log stand where the method and the path would be.
        QTest::newRow("idle client") << "tls" << "" << "" << "" << "Error:The request took too long." << "- - 408";
        // The request line did arrive here, but the head is unfinished, and the log shows dashes
        // all the same.
        QTest::newRow("slow client") << "tls" << "GET /team/smoke.json HTTP/1.1\r\nHost: loc" << "" << ""
                                     << "Error:The request took too long." << "- - 408";
        // No answer and no log line are expected; the empty pattern makes refusals() skip its look
        // at the log.
        QTest::newRow("plain HTTP") << "plain" << "GET /team/smoke.json HTTP/1.1\r\nHost: localhost\r\n\r\n" << ""
                                    << "" << "" << "";
    }
    void refusals()
    {
        QFETCH(QString, how);
        QFETCH(QString, target);
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, answer);
        QFETCH(QString, logLine);

        // Both kinds go through the cloud client: the rows for "get" leave the username empty,
        // which is what turns the fetch into a GET.
        if (how == u"login" || how == u"get") {
            const Outcome outcome = fetch(url(target), username, password);
            QCOMPARE(outcome.error, answer);
            QVERIFY(outcome.sets.isEmpty());
        } else if (how == u"tls") {
            const QByteArray received = exchangeOverTls(target.toLatin1());
            const qsizetype bodyStart = received.indexOf("\r\n\r\n");
            // Checked before the body, so that a failed handshake or a 200 is reported with the
            // start of what came back. The particular status is checked through the log line
            // further down.
            QVERIFY2(received.startsWith("HTTP/1.1 4") || received.startsWith("HTTP/1.1 5"), received.left(200).constData());
            // The body starts after the four bytes of the blank line. It has to be the message
            // alone, which is what the client shows.
            QCOMPARE(QString::fromUtf8(received.mid(bodyStart + 4)), answer);
        } else {
            // Speaks plain HTTP to the TLS port. The service has to close the connection by
            // itself; this side does not.
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            QVERIFY(socket.waitForConnected(5000));
            socket.write(target.toLatin1());
            QByteArray received;
            QVERIFY(QTest::qWaitFor(
                [&] {
                    received += socket.readAll();
                    return socket.state() == QAbstractSocket::UnconnectedState;
                },
                10000));
            // Some bytes may come back, such as a TLS alert, so the test does not ask for silence,
            // only that there is no HTTP answer and nothing of the set.
            QVERIFY2(!received.contains("HTTP/") && !received.contains("smoke"), received.constData());
        }
        if (!logLine.isEmpty())
            QVERIFY2(waitForLogLine(QStringLiteral("127\\.0\\.0\\.1 ") + logLine), m_log.right(2000).constData());

        // Runs after each row, so a refusal that stops or blocks the service is blamed on the row
        // that caused it.
        const Outcome after = fetch(url("/team/lights.json"));
        QCOMPARE(after.error, QString());
        QCOMPARE(namesOf(after.sets), QStringList{"lights"});
    }

    // --add-user keeps a salted digest, never the password, in a file only its owner reads;
    // a user added while the service runs can log in at once.
    void addUserWritesNoPassword()
    {
        const QByteArray password = "s3cret+/=pass";
        // Reduced to "zoëk": the dot goes and the case is folded, but the accented letter stays,
        // so names are not limited to ASCII. The same name is used for the user's folder, which
        // the program creates.
        Fixture::Run run = m_home.addUser(QStringLiteral("Zoë.K"), password + '\n', {QStringLiteral("--password-stdin")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.out.startsWith("Added the user zoëk to "), run.out.constData());
        QVERIFY(QFileInfo(m_home.root() + QStringLiteral("/zoëk")).isDir());
        run = m_home.addUser(QStringLiteral("twin"), password + '\n', {QStringLiteral("--password-stdin")});
        QVERIFY2(run.exitCode == 0, run.err.constData());

        QFile file(m_home.usersFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(!text.contains(password));
        // Base64 hides nothing, so a password kept that way would be as readable as plain text.
        QVERIFY(!text.contains(password.toBase64()));
        QVERIFY(!text.contains(kPassword.toUtf8()));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(m_home.usersFile()).constData(), &info), 0);
        // The mask drops the file type and leaves the permission bits: read and write for the
        // owner, nothing for group and others.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));

        QHash<QString, QJsonObject> users;
        for (const QJsonValue &user : QJsonDocument::fromJson(text).object().value("users").toArray())
            users.insert(user["name"].toString(), user.toObject());
        // team from initTestCase, then zoëk and twin from above. A test that adds a user has to
        // run after this one or change the count.
        QCOMPARE(users.keys().size(), 3);
        QVERIFY(users.contains(QStringLiteral("zoëk")));
        QCOMPARE(users["twin"]["algorithm"].toString(), QStringLiteral("pbkdf2-sha256"));
        QCOMPARE(users["twin"]["iterations"].toInt(), 100000);
        // One password, two users: the salts and so the hashes differ.
        QVERIFY(users["twin"]["salt"] != users["zoëk"]["salt"]);
        QVERIFY(users["twin"]["hash"] != users["zoëk"]["hash"]);

        // Another spelling that reduces to zoëk, in capitals and with a dash. The user was added
        // after the service started, so the service has to look at the users file again without a
        // restart.
        Outcome outcome = fetch(url("/"), QStringLiteral("ZOË-K"), QString::fromUtf8(password));
        QCOMPARE(outcome.error, QString());
        // A login that works but finds an empty folder: no error and no sets.
        QCOMPARE(outcome.sets.size(), 0);

        // A second add changes the password; the old one no longer logs in.
        run = m_home.addUser(QStringLiteral("twin"), "another\n", {QStringLiteral("--password-stdin")});
        QVERIFY2(run.out.startsWith("Changed the password of twin"), run.out.constData());
        // The old password is tried first; if the service still used the digest it had read
        // earlier, this login would succeed.
        QCOMPARE(fetch(url("/"), "twin", QString::fromUtf8(password)).error,
                 QStringLiteral("Error:Unknown user or wrong password"));
        QCOMPARE(fetch(url("/"), "twin", "another").error, QString());
    }

    // Without a terminal the password is read only when asked for; nothing is written.
    void addUserRefusals_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message");
        // The child's stdin is a pipe here, so the program cannot prompt for a password and has to
        // name the option that reads it from there.
        QTest::newRow("stdin not a terminal") << "someone" << QStringList{} << QByteArray("pw\n") << 2
                                              << QByteArray("give --password-stdin");
        // Exit code 1, unlike the other rows: the options are right, but the input is just a line
        // end.
        QTest::newRow("empty password") << "someone" << QStringList{"--password-stdin"} << QByteArray("\n") << 1
                                        << QByteArray("no password was given");
        // Dots, underscores and dashes are dropped from a name, so nothing is left of this one.
        QTest::newRow("name without letters") << "._-" << QStringList{"--password-stdin"} << QByteArray("pw\n") << 2
                                              << QByteArray("has no letters or digits");
        // Folded to "public", this user's folder would be the one whose sets anyone can fetch
        // without a login.
        QTest::newRow("the public folder's name") << "Public" << QStringList{"--password-stdin"} << QByteArray("pw\n")
                                                  << 2 << QByteArray("is taken by the folder of public sets");
        // This value follows the 100000 that addUser puts first, and the refusal has to come from
        // it.
        QTest::newRow("too few iterations") << "someone" << QStringList{"--password-stdin", "--iterations", "1000"}
                                            << QByteArray("pw\n") << 2 << QByteArray("--iterations takes a number");
    }
    void addUserRefusals()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, options);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);

        QFile file(m_home.usersFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file already exists, as initTestCase added a user. Its bytes are compared before and
        // after, so rewriting it with other salts or another order would count as a change too.
        const QByteArray before = file.readAll();
        file.close();
        const Fixture::Run run = m_home.addUser(name, input, options);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(message), run.err.constData());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    }

    // The reader's strictness, fed in pieces as a socket hands them over: a request that
    // is not plainly one HTTP/1.1 request is refused with its status.
    void requestReader_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("chunk");
        QTest::addColumn<int>("status"); // 0: read whole
        QTest::addColumn<QByteArray>("body");

        // Well formed, with a body of exactly the five bytes announced. The two rows that use it
        // differ only in the size of the pieces, so line ends split between two reads must not
        // change the result.
        const QByteArray post = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab=cd";
        QTest::newRow("post whole") << post << 4096 << 0 << QByteArray("ab=cd");
        QTest::newRow("post byte by byte") << post << 1 << 0 << QByteArray("ab=cd");
        // HTTP/1.0 does not require a Host header, unlike the "no Host" row in HTTP/1.1. Pieces of
        // seven bytes cut the request line and the final line ends.
        QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET / HTTP/1.0\r\n\r\n") << 7 << 0 << QByteArray();
        QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.1\nHost: h\r\n\r\n") << 4096 << 400 << QByteArray();
        QTest::newRow("no Host") << QByteArray("GET / HTTP/1.1\r\n\r\n") << 4096 << 400 << QByteArray();
        // The line that begins with a space would continue the header before it. This folding is
        // refused, because two readers may disagree on where the header ends.
        QTest::newRow("folded header") << QByteArray("GET / HTTP/1.1\r\nHost: h\r\n x\r\n\r\n") << 4096 << 400
                                       << QByteArray();
        // With two differing lengths it is open whether the body is "a" or "ab", so the request is
        // refused and neither length is chosen.
        QTest::newRow("two lengths") << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n"
                                                   "Content-Length: 2\r\n\r\nab")
                                     << 4096 << 400 << QByteArray();
        // A length is digits only; a number parser that accepts a sign would read "+1" as 1.
        QTest::newRow("signed length") << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\na")
                                       << 4096 << 400 << QByteArray();
        QTest::newRow("chunked") << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n")
                                 << 4096 << 501 << QByteArray();
        QTest::newRow("empty, then chunked")
            << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Length: 0\r\n\r\n")
            << 4096 << 501 << QByteArray();
        QTest::newRow("identity") << QByteArray("GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n")
                                  << 4096 << 501 << QByteArray();
        // The large chunk size matters: both requests have to reach the reader in one feed. In
        // small pieces the loop in requestReader() would stop at the first complete request and
        // the extra bytes would not be fed.
        QTest::newRow("second request") << QByteArray("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\n")
                                        << 4096 << 400 << QByteArray();
        QTest::newRow("HTTP/2 line") << QByteArray("PRI * HTTP/2.0\r\n\r\n") << 4096 << 505 << QByteArray();
        QTest::newRow("space in target") << QByteArray("GET /a b HTTP/1.1\r\nHost: h\r\n\r\n") << 4096 << 400
                                         << QByteArray();
        // One byte over the limit, 1048576 + 1, and refused on the announcement, as no body is
        // supplied.
        QTest::newRow("body over the limit") << QByteArray("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n")
                                             << 4096 << 413 << QByteArray();
        // The 19 bytes before the padding bring the head to 1048595 bytes, just over 1 MiB, with
        // no end in sight. It is fed in pieces of 64 KiB, so the limit has to work across feeds.
        QTest::newRow("head at the limit") << "GET / HTTP/1.1\r\nX: " + QByteArray(1024 * 1024, 'x') << 65536 << 413
                                           << QByteArray();
    }
    void requestReader()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, chunk);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        HttpRequestReader reader;
        // Stops as soon as the reader has decided, since feeding is meant for an incomplete
        // request only. Bytes left over after a refusal are simply not delivered.
        for (qsizetype at = 0; at < bytes.size() && reader.state() == HttpRequestReader::State::Incomplete;) {
            // A socket reads no more than the reader has room for.
            const qsizetype take = std::min<qsizetype>(chunk, reader.room());
            // While the request is incomplete the reader has to have room. A reader that is full
            // but still waiting would make no progress, and this check ends the test where the
            // loop would otherwise run on for ever.
            QVERIFY(take > 0);
            reader.feed(bytes.mid(at, take));
            at += take;
        }
        // Status 0 marks the rows that have to be read whole; the others have to fail with the
        // given status and a text for the client.
        if (status == 0) {
            QCOMPARE(reader.state(), HttpRequestReader::State::Complete);
            QCOMPARE(reader.request().body, body);
        } else {
            QCOMPARE(reader.state(), HttpRequestReader::State::Failed);
            QCOMPARE(reader.errorStatus(), status);
            QVERIFY(!reader.errorText().isEmpty());
        }
    }

    // A login lists the sets in the user's folder that are not hidden, also where a link leads.
    void loginListsNoHiddenSet()
    {
        const Fixture::Run added =
            m_home.addUser(QStringLiteral("hider"), kPassword.toUtf8() + '\n', {QStringLiteral("--password-stdin")});
        QVERIFY2(added.exitCode == 0, added.err.constData());
        // The folder was made by addUser above, and the service was already running by then, so
        // the listing has to reflect files added later.
        const QString folder = m_home.root() + QStringLiteral("/hider");
        QVERIFY(writeFile(folder + "/shown.json", packetRecords({"shown"})));
        // Hidden by its own name and absent from the log line below. The links are named there,
        // because their own names are visible and only their targets are hidden.
        QVERIFY(writeFile(folder + "/.hidden.json", packetRecords({"hidden"})));
        QVERIFY(QFile::link(".hidden.json", folder + "/linkhidden.json"));
        QVERIFY(writeFile(folder + "/.stash/kept.json", packetRecords({"kept"})));
        QVERIFY(QFile::link(".stash/kept.json", folder + "/linkstash.json"));

        const Outcome outcome = fetch(url("/"), QStringLiteral("hider"), kPassword);
        QCOMPARE(outcome.error, QString());
        QCOMPARE(namesOf(outcome.sets), QStringList{"shown"});
        QVERIFY2(waitForLogLine(QStringLiteral("127\\.0\\.0\\.1 POST / 200 \\(user hider; 1 set; left out: "
                                               "linkhidden\\.json \\(hidden\\), linkstash\\.json \\(hidden\\)\\)")),
                 m_log.right(2000).constData());
    }

    // TLS 1.2 is spoken with forward-secret AEAD suites only: a client offering nothing else
    // (CBC, or RSA key exchange) is refused, one offering ECDHE with AES-GCM or ChaCha20 is
    // served; TLS 1.3 as it comes.
    void tlsSuites_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QStringList>("ciphers");
        QTest::addColumn<bool>("accepted");
        // Suites for both ECDSA and RSA certificates are listed, so the outcome does not depend on
        // which kind of key the test certificate has.
        const QStringList cbc{"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA", "ECDHE-RSA-AES128-SHA",
                              "ECDHE-RSA-AES256-SHA", "ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-AES256-SHA384",
                              "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES256-SHA384", "AES128-SHA256", "AES256-SHA256",
                              "AES128-SHA", "AES256-SHA"};
        // These do use AES-GCM, so what has to get them refused is the missing forward secrecy and
        // not the cipher itself.
        const QStringList rsaKeyExchange{"AES128-GCM-SHA256", "AES256-GCM-SHA384"};
        const QStringList aead{"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                               "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-GCM-SHA256",
                               "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"};
        QTest::newRow("TLS 1.2, CBC only") << int(QSsl::TlsV1_2) << cbc << false;
        QTest::newRow("TLS 1.2, RSA key exchange only") << int(QSsl::TlsV1_2) << rsaKeyExchange << false;
        QTest::newRow("TLS 1.2, ECDHE with AEAD") << int(QSsl::TlsV1_2) << aead << true;
        // With an empty list the client keeps its default ciphers.
        QTest::newRow("TLS 1.3") << int(QSsl::TlsV1_3) << QStringList() << true;
    }
    void tlsSuites()
    {
        QFETCH(int, protocol);
        QFETCH(QStringList, ciphers);
        QFETCH(bool, accepted);

        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setProtocol(QSsl::SslProtocol(protocol));
        if (!ciphers.isEmpty()) {
            QList<QSslCipher> offered;
            // Offers only those of the listed suites that the local TLS library knows. TLS 1.3
            // suites are left out, as their choice is separate from the TLS 1.2 list being tested.
            for (const QSslCipher &cipher : QSslConfiguration::supportedCiphers()) {
                if (ciphers.contains(cipher.name()) && cipher.protocol() != QSsl::TlsV1_3)
                    offered << cipher;
            }
            // With nothing to offer, a failed handshake would say nothing about the service, so
            // the test fails here and does not pass for the wrong reason.
            QVERIFY(!offered.isEmpty());
            config.setCiphers(offered);
        }
        QSslSocket socket;
        socket.setSslConfiguration(config);
        socket.connectToHostEncrypted(QStringLiteral("localhost"), m_port);
        QCOMPARE(socket.waitForEncrypted(10000), accepted);
        if (accepted) {
            // Makes sure that the handshake ended in the version of the row, and below in one of
            // its suites, and not in something else both sides know.
            QCOMPARE(int(socket.sessionProtocol()), protocol);
            if (!ciphers.isEmpty())
                QVERIFY2(ciphers.contains(socket.sessionCipher().name()), qPrintable(socket.sessionCipher().name()));
        }
        QVERIFY(!ciphers.isEmpty() || accepted);
        // A refused handshake must not harm the service: the next client, with default settings,
        // is served.
        QCOMPARE(namesOf(fetch(url("/team/lights.json")).sets), QStringList{"lights"});
    }

    // Connections that close before their TLS handshake, thirty and more at once, silent or
    // with plain HTTP, leave the service accepting; what it dropped is logged.
    void closedConnectionsLeaveItAccepting()
    {
        // Three rounds of 40 make 120 connections. The second and third round arrive after the
        // service has had to deal with the broken ones before them.
        for (int round = 0; round < 3; ++round) {
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            for (int i = 0; i < 40; ++i) {
                sockets.push_back(std::make_unique<QTcpSocket>());
                sockets.back()->connectToHost(QHostAddress::LocalHost, m_port);
            }
            for (size_t i = 0; i < sockets.size(); ++i) {
                QVERIFY(sockets[i]->waitForConnected(5000));
                // Odd ones talk plain HTTP and even ones stay silent. Together with the choice of
                // every third for abort() below, this gives four kinds: socket 0 is silent and
                // aborted, 1 talks and closes in order, 2 is silent and closes in order, 3 talks
                // and is aborted.
                if (i % 2 == 1)
                    sockets[i]->write("GET /team/smoke.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
            }
            // Gives the service time to take the connections, so that they close in its hands and
            // not while still waiting to be accepted.
            QTest::qWait(100);
            for (size_t i = 0; i < sockets.size(); ++i) {
                // abort() drops the connection at once with whatever is unsent, while
                // disconnectFromHost() first sends what is queued.
                if (i % 3 == 0)
                    sockets[i]->abort();
                else
                    sockets[i]->disconnectFromHost();
            }
            QTest::qWait(200);
        }
        const QByteArray answer = exchangeOverTls("GET /team/lights.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QVERIFY2(answer.startsWith("HTTP/1.1 200 OK"), answer.left(200).constData());
        // How many connections one line sums up depends on timing, so the pattern leaves the
        // number open and accepts singular and plural.
        QVERIFY2(waitForLogLine(QStringLiteral("\\d+ connections? closed by the client before (its|their) TLS "
                                               "handshake \\(the last from 127\\.0\\.0\\.1\\)")),
                 m_log.right(2000).constData());
    }

    // More silent connections than the service takes, each re-opened as soon as it is dropped,
    // keep no real client out: with the shipped time-outs it is served well before any
    // handshake time-out could have made room. A silent connection is dropped, and logged,
    // when its time-out comes.
    void silentConnectionsLockNobodyOut()
    {
        // 44 more than the service keeps open, so it stays at its limit even when it drops some of
        // them to make room.
        const int held = PacketSetService::kMaxConnections + 44;
        std::vector<std::unique_ptr<QTcpSocket>> silent;
        // Read by the handlers below before they reconnect. It has to be false before the sockets
        // are aborted, since aborting a connected one emits the signal that reopens it.
        bool refill = true;
        int reopened = 0;
        // Whatever way the test ends, no queued reconnect outlives the sockets.
        const auto stopRefilling = qScopeGuard([&] {
            refill = false;
            for (const auto &socket : silent)
                socket->abort();
            // Delivers reconnects that are already queued while the sockets still exist; they see
            // `refill` false and do nothing. They are queued on the test object, so destroying a
            // socket would not cancel them.
            QCoreApplication::processEvents();
        });
        for (int i = 0; i < held; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = silent.back().get();
            connect(socket, &QAbstractSocket::disconnected, this, [&, socket] {
                if (!refill)
                    return;
                ++reopened;
                // Queued so that the socket has finished closing before it connects again, instead
                // of being restarted from inside its own signal. `refill` is asked once more
                // because it may have changed in between.
                QMetaObject::invokeMethod(
                    this, [&, socket] { if (refill) socket->connectToHost(QHostAddress::LocalHost, m_shippedPort); },
                    Qt::QueuedConnection);
            });
            socket->connectToHost(QHostAddress::LocalHost, m_shippedPort);
        }
        const auto connected = [&] {
            return std::count_if(silent.cbegin(), silent.cend(),
                                 [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
        };
        QVERIFY(QTest::qWaitFor([&] { return connected() >= PacketSetService::kMaxConnections; }, 10000));
        // The kernel completes connections before the service takes them: the service is
        // crowded once it drops silent connections, to make room at the cap or at the short
        // handshake time-out of a crowded service (on a busy machine that one may come
        // first), and the refills go on.
        QVERIFY(QTest::qWaitFor([&] { return reopened > 0; }, 30000));
        // Any of three lines shows the crowding: silent connections dropped to make room, new ones
        // refused, or a handshake given up after 2 s. The outer brackets keep the alternatives
        // together when waitForLine adds its line ends.
        const QString crowded = QStringLiteral("(\\d+ silent connections? dropped to make room: \\d+ connections were open "
                                               "\\(the last from 127\\.0\\.0\\.1\\)"
                                               "|\\d+ connections? refused: \\d+ connections were open \\(the last from 127\\.0\\.0\\.1\\)"
                                               "|127\\.0\\.0\\.1 TLS handshake timed out after 2 s \\(nothing was sent\\))");
        QVERIFY2(waitForLine(*m_shipped, m_shippedLog, crowded, 30000), m_shippedLog.right(2000).constData());
        // Leaves time for the dropped connections to come back, so the real client meets a service
        // that is full again.
        QTest::qWait(500);

        // Half the shipped handshake time-out: a client let in only by a time-out fails.
        QSslSocket client;
        client.connectToHostEncrypted(QStringLiteral("localhost"), m_shippedPort);
        // Written before the handshake is done; QSslSocket keeps it and sends it encrypted
        // afterwards, so no time is lost between the two.
        client.write("GET /team/lights.json HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QByteArray answer;
        const bool served = QTest::qWaitFor(
            [&] {
                answer += client.readAll();
                return client.state() == QAbstractSocket::UnconnectedState;
            },
            5000);
        // The crowd is stopped before the result is judged. What follows on the other service then
        // runs without the flood of reconnects in this process.
        refill = false;
        for (const auto &socket : silent)
            socket->abort();
        // If nothing came back, the socket's own error is the better explanation; otherwise the
        // start of the answer is shown.
        QVERIFY2(served && statusOf(answer) == 200, answer.isEmpty() ? qPrintable(client.errorString()) : answer.left(200).constData());
        QVERIFY(reopened > 0);

        // On its own a silent connection waits out its handshake time-out, which is logged.
        QTcpSocket idle;
        // Goes to m_serve, which is not crowded and was started with --timeout 2, hence the 2 s in
        // the expected line.
        idle.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(idle.waitForConnected(5000));
        QVERIFY(QTest::qWaitFor([&] { return idle.state() == QAbstractSocket::UnconnectedState; }, 10000));
        QVERIFY2(waitForLogLine(QStringLiteral("127\\.0\\.0\\.1 TLS handshake timed out after 2 s \\(nothing was sent\\)")),
                 m_log.right(2000).constData());
    }

    // Logins, however many at once, hold up no set URL: they have threads of their own, a
    // client address has only a few in flight (the rest are told when to come back), and a
    // login that waits for a thread longer than the shipped time-out is answered so.
    void loginsHoldUpNoSets()
    {
        const int perAddress = PacketSetService::kLoginsPerAddress;
        // Enough that the later ones wait beyond the time-out for a thread.
        const int addresses = 3 * PacketSetService::loginThreadCount() + 1;
        // An unknown user on the service whose one user has the dear digest. The test counts on
        // this check taking as long as one for a known name; with quick refusals the logins would
        // not pile up.
        const QByteArray form = "un=nobody&pw64=d3Jvbmc%3D";
        const QByteArray request = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded"
                                   "\r\nContent-Length: "
            + QByteArray::number(form.size()) + "\r\n\r\n" + form;
        struct Client {
            std::unique_ptr<QSslSocket> socket;
            QByteArray received;
            int address;
        };
        std::vector<Client> clients;
        // The first address opens 3 * perAddress logins and the others perAddress each. With four
        // login threads that would be 13 addresses and 15 * perAddress logins, of which 2 *
        // perAddress are over the first address's share.
        for (int address = 1; address <= addresses; ++address) {
            for (int i = 0; i < (address == 1 ? 3 * perAddress : perAddress); ++i) {
                auto socket = std::make_unique<QSslSocket>();
                QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(address))));
                socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_shippedPort, QStringLiteral("localhost"));
                socket->write(request);
                clients.push_back({std::move(socket), {}, address});
            }
        }
        const auto readAll = [&] {
            for (Client &client : clients)
                client.received += client.socket->readAll();
        };
        // Goes on once each client has either an answer already, as one that is turned away may
        // have, or has finished its handshake and sent its whole form. Both write buffers are
        // checked, since encrypted bytes may still wait after the plain ones are gone.
        QVERIFY(QTest::qWaitFor(
            [&] {
                readAll();
                return std::all_of(clients.cbegin(), clients.cend(), [](const Client &client) {
                    return !client.received.isEmpty()
                        || (client.socket->isEncrypted() && client.socket->bytesToWrite() == 0
                            && client.socket->encryptedBytesToWrite() == 0);
                });
            },
            20000));
        QTest::qWait(200);

        // A set while the logins are checked: answered before any of them.
        const Outcome set = fetch(QStringLiteral("https://localhost:%1/team/lights.json").arg(m_shippedPort));
        // Read right after the set arrived, so a login answered earlier would show its status in
        // the check below.
        readAll();
        QCOMPARE(set.error, QString());
        QCOMPARE(namesOf(set.sets), QStringList{"lights"});
        // 403 is the answer of a login that went through the password check. 429 and 503 are
        // allowed here, as they are given without one.
        for (const Client &client : clients)
            QVERIFY2(statusOf(client.received) != 403, "a login was answered before the set");

        QVERIFY(QTest::qWaitFor(
            [&] {
                readAll();
                return std::all_of(clients.cbegin(), clients.cend(), [](const Client &client) {
                    return client.socket->state() == QAbstractSocket::UnconnectedState;
                });
            },
            60000));
        QHash<int, int> statuses;
        int tooManyFromFirst = 0;
        for (const Client &client : clients) {
            // A client that was closed without an answer counts as 0, which makes the sum of the
            // three expected statuses fall short below.
            const int status = statusOf(client.received);
            ++statuses[status];
            if (status == 429 && client.address == 1)
                ++tooManyFromFirst;
            if (status == 429 || status == 503)
                QVERIFY2(client.received.contains("\r\nRetry-After: "), client.received.constData());
        }
        // Of the 3 * perAddress logins from the first address, perAddress are taken and the rest
        // turned away. The number is exact only because no check ends while the others are still
        // arriving, which the dear digest sees to.
        QCOMPARE(tooManyFromFirst, 2 * perAddress);
        // The same number over all addresses, so nobody was turned away who kept within the limit.
        QCOMPARE(statuses.value(429), 2 * perAddress);
        QVERIFY2(statuses.value(503) > 0, "no login timed out waiting for a thread");
        // Accounts for each client: checked and refused, turned away, or timed out in the queue.
        QCOMPARE(statuses.value(403) + statuses.value(429) + statuses.value(503), int(clients.size()));
        QVERIFY2(waitForLine(*m_shipped, m_shippedLog, QStringLiteral("127\\.0\\.0\\.1 POST / 429 .*"), 1000),
                 m_shippedLog.right(2000).constData());
        // Which addresses had to wait too long depends on the order in which the threads took the
        // logins, so any of them will do.
        QVERIFY2(waitForLine(*m_shipped, m_shippedLog, QStringLiteral("127\\.0\\.0\\.\\d+ POST / 503 .*"), 1000),
                 m_shippedLog.right(2000).constData());
    }


    // One line a request, and no secret in any of them.
    void logHoldsNoSecret()
    {
        // Lines of earlier tests satisfy this too; it shows that the log being searched holds
        // requests, as an empty one would pass the checks below without proving anything.
        QVERIFY(waitForLogLine(QStringLiteral("127\\.0\\.0\\.1 GET /team/lights\\.json 200")));
        m_log += m_serve->readAllStandardError();
        // Looks for the password in the forms it could have on its way in: plain, in base64, and
        // in base64 with '+', '/' and '=' percent-encoded as in a form body.
        QVERIFY(!m_log.contains(kPassword.toUtf8()));
        QVERIFY(!m_log.contains(kPassword.toUtf8().toBase64()));
        QVERIFY(!m_log.contains(QUrl::toPercentEncoding(QString::fromLatin1(kPassword.toUtf8().toBase64()))));
        // The name of the form field that carries the password; if it is absent, no login body was
        // copied into the log, whatever the password in it.
        QVERIFY(!m_log.contains("pw64"));
    }
};

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestServeSets)
#include "tst_servesets.moc"
