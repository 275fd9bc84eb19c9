/*
 * Checks the client that fetches packet sets by running it against a local HTTPS service with
 * canned answers, its certificate signed by an authority made for the run. initTestCase() sets up
 * the authority, the trust in it, the service and its answers, in that order, and the later test
 * functions build on that. Most of them go through fetch(), which gathers what the completion
 * reported into an Outcome, and then compare that with the requests or connections the service
 * recorded. The service is shared and its records grow, so tests look at the last request or at
 * the change in a count. Tests that need another certificate start a service of their own.
 */
#include "engine/cloudclient.h"

#include "support/closedport.h"
#include "support/httpsservice.h"
#include "support/testca.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSslError>
#include <QtTest>

namespace {

using Kind = HttpsService::Response::Kind;

// The values are predictable from the name, so decodesEverySetField() can spell out the whole
// expected set: "Dotted" gives the description "Dotted packets". The count is a string here, not a
// JSON number.
QJsonObject setObject(const QString &name)
{
    return {{"name", name},       {"description", name + " packets"}, {"count", "1"},
            {"path", "/p"},       {"user", "someone"},                {"lastupdate", "2024-01-01"},
            {"packetjson", "[]"}};
}

// Keeps the order of `names`, which the tests rely on when they compare the decoded names as a
// list.
QByteArray setsBody(const QStringList &names)
{
    QJsonArray array;
    for (const QString &name : names)
        array.append(setObject(name));
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// For answers that are a behaviour rather than a body: closing the connection, or staying silent.
HttpsService::Response ofKind(Kind kind)
{
    HttpsService::Response r;
    r.kind = kind;
    return r;
}

// What one fetch reported. `calls` is a counter and not a flag, so that a completion run twice
// shows as 2; `error` and `sets` then hold the values of the last run. An empty `error` means
// success, even with no sets.
struct Outcome {
    int calls = 0;
    QString error;
    QList<PacketJSONSet> sets;
};

QStringList namesOf(const QList<PacketJSONSet> &sets)
{
    QStringList names;
    for (const PacketJSONSet &s : sets)
        names << s.name;
    return names;
}

// Collects messages so a test can show that secrets never reach the log.
QStringList *capturedMessages = nullptr;
// A plain function with a file-level pointer, because qInstallMessageHandler() takes a function
// pointer and a lambda with captures does not convert to one. While it is installed, messages are
// collected and not printed.
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (capturedMessages)
        capturedMessages->append(message);
}

} // namespace

class TestCloudClient : public QObject
{
    Q_OBJECT

private:
    // Signs the shared service's certificate and those that ipv6Loopback() and
    // untrustedCertificate() make later, so it has to last as long as the test object.
    TestCa m_ca;
    // Still holds the requests of earlier test functions, so a test must not expect its list or
    // its connection count to start at zero.
    HttpsService m_service;
    QNetworkAccessManager m_manager;

    // The completion must have run exactly once by the time the call returns.
    Outcome fetch(const QString &url, const QString &username = {}, const QString &password = {})
    {
        Outcome outcome;
        // The lambda writes to a local through a reference, which is valid only because the fetch
        // is expected to finish before it returns. A completion that ran later would write to an
        // object that is gone.
        fetchPacketSets(m_manager, url, username, password,
                        [&outcome](const QString &error, const QList<PacketJSONSet> &sets) {
                            ++outcome.calls;
                            outcome.error = error;
                            outcome.sets = sets;
                        });
        return outcome;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_ca.create(&error), qPrintable(error));
        // Names the host and both loopback addresses, so the host name check passes whichever of
        // them a URL uses.
        const auto cert = m_ca.issue("localhost", {"localhost"}, {"127.0.0.1", "::1"}, &error);
        QVERIFY2(!cert.isNull(), qPrintable(error));
        // Has to come before the first fetch: without it the chain would end at an issuer this
        // process does not know, and the handshakes would fail.
        m_ca.trustInThisProcess();
        QVERIFY(m_service.listen(cert.certificate, cert.key));

        // The four good paths return different names, so the names a test gets back tell which
        // path was served.
        m_service.setResponse("/sets/json", HttpsService::reply(setsBody({"Alpha", "Beta"})));
        m_service.setResponse("/sets.json", HttpsService::reply(setsBody({"Dotted"})));
        m_service.setResponse("/sets", HttpsService::reply(setsBody({"Plain"})));
        m_service.setResponse("/login", HttpsService::reply(setsBody({"Mine"})));
        // The refusal comes with status 200: it is the text starting with "Error:" that marks it,
        // not the HTTP status.
        m_service.setResponse("/refused/json", HttpsService::reply("Error:Unknown user or wrong password", 200, "text/plain"));
        m_service.setResponse("/empty/json", HttpsService::reply("[]"));
        m_service.setResponse("/html/json",
                              HttpsService::reply("<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>", 502,
                                     "text/html"));
        // The bytes fc and df are Latin-1 letters and not valid UTF-8. The literal is split before
        // the "e" because a hex escape takes in all hex digits that follow, so "\xdfe" would be
        // read as one number too large for a char.
        m_service.setResponse("/latin1/json", HttpsService::reply("[{\"name\":\"Gr\xfc\xdf" "e\"}]"));
        m_service.setResponse("/latin1error/json", HttpsService::reply("Error:Gr\xfc\xdf" "e", 200, "text/plain"));
        m_service.setResponse("/closed/json", ofKind(Kind::CloseWithoutBody));
        m_service.setResponse("/nobody/json", HttpsService::reply({}));
        // This answer and the next are valid JSON of the wrong shape: an object where a list
        // belongs, and a set with only one of its keys.
        m_service.setResponse("/object/json", HttpsService::reply("{\"name\":\"not a list\"}"));
        m_service.setResponse("/badset/json", HttpsService::reply("[{\"name\":\"missing the rest\"}]"));
        // Costs a test the client's whole timeout, so only slowServiceIsCappedAndAborted() asks
        // for it.
        m_service.setResponse("/silent/json", ofKind(Kind::NeverAnswer));
    }

    // Without a user name the request is a GET and the path is brought to end in "json": "/sets/"
    // gains "json", "/sets" gains "/json" and "/sets.json" stays. With a name typed, the path is
    // left as it is.
    void suffixAndMethod_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("servedPath");
        QTest::addColumn<QStringList>("names");

        QTest::newRow("ends in slash") << "/sets/" << "" << QByteArray("GET") << QByteArray("/sets/json")
                                       << QStringList{"Alpha", "Beta"};
        QTest::newRow("ends in neither") << "/sets" << "" << QByteArray("GET") << QByteArray("/sets/json")
                                         << QStringList{"Alpha", "Beta"};
        QTest::newRow("ends in json") << "/sets.json" << "" << QByteArray("GET") << QByteArray("/sets.json")
                                      << QStringList{"Dotted"};
        // The suffix rule sees the name as typed, the method its reduced form.
        QTest::newRow("punctuation-only name") << "/sets" << "._-!" << QByteArray("GET") << QByteArray("/sets")
                                               << QStringList{"Plain"};
        // "Someone" still has letters after reduction, so this becomes a POST, unlike the row
        // above whose name reduces to nothing.
        QTest::newRow("login") << "/login" << "Someone" << QByteArray("POST") << QByteArray("/login")
                               << QStringList{"Mine"};
    }
    void suffixAndMethod()
    {
        QFETCH(QString, path);
        QFETCH(QString, username);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, servedPath);
        QFETCH(QStringList, names);

        // Comparing with before + 1 shows that the fetch made exactly one request, with no retry
        // and no second try at another suffix.
        const qsizetype before = m_service.requests().size();
        const Outcome outcome = fetch(m_service.baseUrl() + path, username, "secret");
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error, QString());
        QCOMPARE(namesOf(outcome.sets), names);
        QCOMPARE(m_service.requests().size(), before + 1);
        const HttpsService::Request &request = m_service.requests().last();
        QCOMPARE(request.method, method);
        QCOMPARE(request.path, servedPath);
        // All rows pass the password "secret", so an empty body shows that a GET does not carry it
        // there.
        if (method == "GET")
            QCOMPARE(request.body, QByteArray());
    }

    void decodesEverySetField()
    {
        const Outcome outcome = fetch(m_service.baseUrl() + "/sets.json");
        QCOMPARE(outcome.error, QString());
        QCOMPARE(outcome.sets.size(), 1);
        // The values stand in the order of the struct's fields, and comparing whole sets catches
        // two fields that were swapped.
        const PacketJSONSet expected{"Dotted", "Dotted packets", "1", "/p", "someone", "2024-01-01", "[]"};
        QCOMPARE(outcome.sets.first(), expected);
    }

    void loginForm_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("un");

        // Lowercased, and without the dot and the underscore, the name becomes "johndoe42".
        QTest::newRow("capitals, dots, underscores") << "John.Doe_42" << "plain" << "johndoe42";
        // Base64 of these bytes holds "+", "/" and "=", which a form decoder mangles unless
        // they are percent-encoded.
        QTest::newRow("form delimiters and non-ASCII")
            << "Zoë" << QString::fromUtf8("a+b/c=d&e f?\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80>>>???") << "zoë";
        // The pw64 field must still be sent, with an empty value, as loginForm() expects both
        // fields.
        QTest::newRow("empty password") << "user" << "" << "user";
    }
    void loginForm()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, un);

        QStringList messages;
        // The handler surrounds the fetch alone and is taken out before the first check. A failing
        // QCOMPARE returns from the function at once, which would otherwise leave the handler
        // installed with a pointer to a list that no longer exists.
        capturedMessages = &messages;
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
        const Outcome outcome = fetch(m_service.baseUrl() + "/login", username, password);
        qInstallMessageHandler(previous);
        capturedMessages = nullptr;

        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error, QString());
        const HttpsService::Request &request = m_service.requests().last();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/login"));
        QCOMPARE(request.headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));

        // Base64 of the UTF-8 bytes: "plain" becomes "cGxhaW4=".
        const QString pw64 = QString::fromLatin1(password.toUtf8().toBase64());
        const QList<QPair<QString, QString>> expected{{"un", un}, {"pw64", pw64}};
        // Compares the decoded form as a list, so an extra field or another order fails too.
        QCOMPARE(request.form, expected);
        QCOMPARE(QByteArray::fromBase64(request.form.value(1).second.toLatin1()), password.toUtf8());
        // A form decoder reads a bare "+" as a space, which would corrupt the Base64, so it may
        // appear only as %2B.
        QVERIFY2(!request.body.contains('+'), request.body.constData());

        for (const QString &message : std::as_const(messages)) {
            // The isEmpty() tests come first because every string contains the empty string, so
            // the row with the empty password would fail on any message.
            QVERIFY2(password.isEmpty() || !message.contains(password), qPrintable(message));
            QVERIFY2(pw64.isEmpty() || !message.contains(pw64), qPrintable(message));
        }
    }

    void answers_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error"); // exact, or a prefix when it ends in "*"
        QTest::addColumn<QString>("mentions");

        QTest::newRow("service error text") << "/refused" << "Error:Unknown user or wrong password" << "";
        // An empty list is a success with nothing in it, not an error.
        QTest::newRow("empty array") << "/empty" << "" << "";
        QTest::newRow("HTML error page") << "/html" << "Error:No data was returned: *" << "a text/html page that is not JSON";
        QTest::newRow("JSON object, not a list") << "/object" << "Error:*" << "";
        QTest::newRow("set missing keys") << "/badset" << "Error:*" << "";
        QTest::newRow("not UTF-8") << "/latin1" << "Error:*" << "UTF-8";
        QTest::newRow("error text not UTF-8") << "/latin1error" << "Error:*" << "UTF-8";
        QTest::newRow("closed with no answer") << "/closed" << "Error:No data was returned: Connection closed" << "";
        QTest::newRow("empty body") << "/nobody" << "Error:No data was returned: HTTP 200 OK, with an empty answer"
                                    << "";
        // No answer is set for this path, so the service's own 404 page comes back.
        QTest::newRow("unknown path, HTML 404") << "/nowhere" << "Error:No data was returned: HTTP 404*"
                                                << "a text/html page that is not JSON";
    }
    void answers()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        QFETCH(QString, mentions);

        // No user name is given, so "/refused" is asked for as "/refused/json", the path under
        // which initTestCase() set the answer.
        const Outcome outcome = fetch(m_service.baseUrl() + path);
        QCOMPARE(outcome.calls, 1);
        QVERIFY(outcome.sets.isEmpty());
        if (error.endsWith(u'*')) {
            // The star is cut off before comparing. The length check below still counts it: for
            // "Error:*", 7 characters, the message must be longer than 10, so at least 5
            // characters follow "Error:".
            QVERIFY2(outcome.error.startsWith(error.chopped(1)), qPrintable(outcome.error));
            // A decoding failure says what was wrong, not merely that something was.
            QVERIFY2(outcome.error.size() > error.size() + 3, qPrintable(outcome.error));
            // Needed for the rows that expect only "Error:*": the bare text without a cause would
            // pass both checks above.
            QVERIFY2(outcome.error != "Error:No data was returned", qPrintable(outcome.error));
        } else {
            QCOMPARE(outcome.error, error);
        }
        if (!mentions.isEmpty())
            QVERIFY2(outcome.error.contains(mentions), qPrintable(outcome.error));
    }

    void refusedBeforeAnyConnection_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("error");

        // Uses the real port of the running service, so that a connection made by mistake in these
        // rows would be counted.
        const QString authority = QStringLiteral("localhost:%1").arg(m_service.port());
        QTest::newRow("http") << "http://" + authority + "/sets" << "Error:URL must be https";
        // Without a scheme, the text before the first colon, "localhost", is what a URL parser
        // takes for one.
        QTest::newRow("no scheme") << authority + "/sets" << "Error:URL must be https";
        QTest::newRow("ftp") << "ftp://" + authority + "/sets" << "Error:URL must be https";
        QTest::newRow("no host") << "https:///sets" << "Error:Invalid URL";
        QTest::newRow("space in host") << "https://local host:1/sets" << "Error:Invalid URL";
        // "%zz" is no escape, as z is not a hex digit; in the next row 99999 is above 65535, the
        // highest port.
        QTest::newRow("bad percent escape") << "https://" + authority + "/se%zzts" << "Error:Invalid URL";
        QTest::newRow("port out of range") << "https://localhost:99999/sets" << "Error:Invalid URL";
    }
    void refusedBeforeAnyConnection()
    {
        QFETCH(QString, url);
        QFETCH(QString, error);

        const int connectionsBefore = m_service.connectionCount();
        const Outcome outcome = fetch(url);
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error, error);
        QVERIFY(outcome.sets.isEmpty());
        QTest::qWait(200); // a connection attempt would reach the service meanwhile
        QCOMPARE(m_service.connectionCount(), connectionsBefore);
    }

    // URL schemes do not depend on case, so a check for https must accept capitals as well.
    void schemeInCapitals()
    {
        const Outcome outcome = fetch(QStringLiteral("HTTPS://localhost:%1/sets/").arg(m_service.port()));
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error, QString());
        QCOMPARE(namesOf(outcome.sets), (QStringList{"Alpha", "Beta"}));
    }

    void ipv6Loopback()
    {
        // Needs a service of its own, bound to ::1 and with a certificate for that address. The
        // authority is already trusted, so issuing is enough. The test fails on a machine without
        // IPv6 loopback, as listen() cannot bind there.
        HttpsService service;
        QString error;
        const auto cert = m_ca.issue("localhost", {"localhost"}, {"::1"}, &error);
        QVERIFY2(!cert.isNull(), qPrintable(error));
        QVERIFY(service.listen(cert.certificate, cert.key, QHostAddress::LocalHostIPv6));
        service.setResponse("/v6/json", HttpsService::reply(setsBody({"Six"})));
        // The brackets keep the colons of the address apart from the one before the port.
        const Outcome outcome = fetch(QStringLiteral("https://[::1]:%1/v6").arg(service.port()));
        QCOMPARE(outcome.error, QString());
        QCOMPARE(namesOf(outcome.sets), QStringList{"Six"});
    }

    // A refused connection says so after the service's "No data" text.
    void refusedConnectionNamesTheCause()
    {
        const ClosedTcpPort closed;
        const Outcome outcome = fetch(QStringLiteral("https://127.0.0.1:%1/sets").arg(closed.port()));
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error, QStringLiteral("Error:No data was returned: Connection refused"));
    }

    // Each row breaks one thing. The first certificate names the right host but no authority
    // signed it; the second is signed by the trusted authority but names only localhost, while the
    // URL says 127.0.0.1. The causes are taken from QSslError, so they follow Qt's own wording.
    void untrustedCertificate_data()
    {
        QTest::addColumn<bool>("selfSigned");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("cause");
        QTest::newRow("self-signed") << true << "localhost" << QSslError(QSslError::SelfSignedCertificate).errorString();
        QTest::newRow("name not in certificate") << false << "127.0.0.1"
                                                 << QSslError(QSslError::HostNameMismatch).errorString();
    }
    void untrustedCertificate()
    {
        QFETCH(bool, selfSigned);
        QFETCH(QString, host);
        QFETCH(QString, cause);

        HttpsService service;
        QString error;
        const auto cert = selfSigned ? m_ca.selfSigned("localhost", {"localhost"}, {"127.0.0.1"}, &error)
                                     : m_ca.issue("localhost", {"localhost"}, {}, &error);
        QVERIFY2(!cert.isNull(), qPrintable(error));
        QVERIFY(service.listen(cert.certificate, cert.key));
        // A good answer stands ready, so if the handshake were wrongly accepted the set would show
        // up in the outcome.
        service.setResponse("/sets/json", HttpsService::reply(setsBody({"Leaked"})));

        const Outcome outcome = fetch(QStringLiteral("https://%1:%2/sets").arg(host).arg(service.port()));
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error, QStringLiteral("Error:No data was returned: TLS handshake failed: ") + cause);
        QVERIFY(outcome.sets.isEmpty());
        // The two counts together show where it stopped: the client did connect, but sent no HTTP
        // request once the certificate was refused.
        QVERIFY(service.connectionCount() > 0);
        QVERIFY(service.requests().isEmpty());
    }

    void slowServiceIsCappedAndAborted()
    {
        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = fetch(m_service.baseUrl() + "/silent");
        const qint64 waited = clock.elapsed();
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.error, QStringLiteral("Error:Connection Timeout"));
        QVERIFY(outcome.sets.isEmpty());
        // Milliseconds. Only the lower bound is checked, which tells a real wait from an early
        // failure and does not depend on the speed of the machine.
        QVERIFY2(waited >= 4500, qPrintable(QString::number(waited)));
        // The abandoned request is aborted, not left running for its 60 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(m_service.openConnections(), 0, 5000);
    }

    // Letters, digits and combining marks of any script in these rows stay, with capitals lowered;
    // spaces, punctuation and symbols go. A name may reduce to nothing.
    void sanitizedUsername_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("reduced");

        QTest::newRow("ASCII") << "John.Doe_42" << "johndoe42";
        QTest::newRow("punctuation only") << " .-_!@#" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("Greek") << "ΣΟΦΙΑ 7" << "σοφια7";
        QTest::newRow("Cyrillic") << "Пётр-I" << "пётрi";
        QTest::newRow("CJK") << "東京_2" << "東京2";
        // "e" followed by U+0301 must stay two code points: the mark is neither dropped nor merged
        // into one accented letter.
        QTest::newRow("combining mark") << QString::fromUtf8("Jose\xcc\x81") << QString::fromUtf8("jose\xcc\x81");
        QTest::newRow("Devanagari vowel sign") << "नमस्ते" << "नमस्ते";
        // The digits stay in their own script and are not turned into 34.
        QTest::newRow("Arabic-Indic digits") << "٣٤" << "٣٤";
        // U+10400 DESERET CAPITAL LONG I lowers to U+10428; both outside the BMP.
        QTest::newRow("outside the BMP") << QString::fromUcs4(U"\U00010400x") << QString::fromUcs4(U"\U00010428x");
        // The emoji takes two UTF-16 units, and both must go.
        QTest::newRow("emoji dropped") << "ann😀" << "ann";
    }
    void sanitizedUsername()
    {
        QFETCH(QString, typed);
        QFETCH(QString, reduced);
        // The leading :: is needed because this test function has the same name and hides the free
        // function inside the class.
        QCOMPARE(::sanitizedUsername(typed), reduced);
    }

    // The environment variable overrides the built-in address, and a variable that is set but
    // empty counts as unset.
    void baseUrl()
    {
        const QByteArray saved = qgetenv("WIRELARK_CLOUD_URL");
        qputenv("WIRELARK_CLOUD_URL", "https://sets.example.org/wirelark");
        QCOMPARE(cloudBaseURL(), QStringLiteral("https://sets.example.org/wirelark"));
        qputenv("WIRELARK_CLOUD_URL", "");
        QCOMPARE(cloudBaseURL(), QStringLiteral(WIRELARK_CLOUD_BASE_URL));
        qunsetenv("WIRELARK_CLOUD_URL");
        QCOMPARE(cloudBaseURL(), QStringLiteral(WIRELARK_CLOUD_BASE_URL));
        // qgetenv() gives a null array for a variable that was not set; in that case the
        // qunsetenv() above has already restored the earlier state.
        if (!saved.isNull())
            qputenv("WIRELARK_CLOUD_URL", saved);
    }

    // Covers the overload that takes no manager. No event loop is run here after the call, so the
    // completion must already have run once when it returns.
    void sharedManagerOverload()
    {
        int calls = 0;
        QString error;
        fetchPacketSets(m_service.baseUrl() + "/empty", {}, {}, [&](const QString &e, const QList<PacketJSONSet> &) {
            ++calls;
            error = e;
        });
        QCOMPARE(calls, 1);
        QCOMPARE(error, QString());
    }
};

// Makes a QCoreApplication, which the network classes need for their events, and requires no
// display.
QTEST_GUILESS_MAIN(TestCloudClient)
#include "tst_cloudclient.moc"
