// The packet-set service's logins, timed through the real cloud client over TLS on
// loopback: a wrong password and an unknown user must cost the same, so the answer's timing
// does not tell which names exist; and a slow password check must not hold up set URLs.

#include "engine/cloudclient.h"
#include "setserver/packetsetservice.h"
#include "setserver/userfile.h"

#include "testca.h"

#include "benchsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kRounds = 7;

double medianMs(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // One line a request would bury the table.
    QLoggingCategory::setFilterRules(QStringLiteral("wirelark.sets.info=false"));

    TestCa ca;
    QString error;
    if (!ca.create(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const TestCa::Issued issued = ca.issue(QStringLiteral("localhost"), {QStringLiteral("localhost")},
                                           {QStringLiteral("127.0.0.1")}, &error);
    if (issued.isNull()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    ca.trustInThisProcess();

    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("sets"));
    // Set URLs are answered from the public folder.
    QDir().mkpath(root + QStringLiteral("/public/team"));
    QFile set(root + QStringLiteral("/public/team/smoke.json"));
    if (!set.open(QIODevice::WriteOnly) || set.write("[]") != 2)
        return 1;
    set.close();
    const QString usersFile = dir.filePath(QStringLiteral("users.json"));
    error = writeUserFile(usersFile, {{QStringLiteral("team"), hashPassword("right")}});
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    PacketSetService::Options options;
    options.root = root;
    options.usersFile = usersFile;
    options.address = QHostAddress::LocalHost;
    options.port = 0;
    options.certificates = {issued.certificate};
    options.key = issued.key;
    PacketSetService service(options);
    if (!service.listen(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const QString base = QStringLiteral("https://localhost:%1").arg(service.port());
    QNetworkAccessManager manager;

    const auto timeLogin = [&](const QString &user, const QString &password) {
        QElapsedTimer timer;
        timer.start();
        fetchPacketSets(manager, base + QStringLiteral("/"), user, password, [](const QString &, const QList<PacketJSONSet> &) {});
        return double(timer.nsecsElapsed()) / 1e6;
    };
    timeLogin(QStringLiteral("team"), QStringLiteral("right")); // the first TLS session is dearer

    std::vector<double> right, wrong, unknown;
    for (int i = 0; i < kRounds; ++i) {
        right.push_back(timeLogin(QStringLiteral("team"), QStringLiteral("right")));
        wrong.push_back(timeLogin(QStringLiteral("team"), QStringLiteral("wrong")));
        unknown.push_back(timeLogin(QStringLiteral("nobody"), QStringLiteral("wrong")));
    }
    // A set URL asked with nothing else going on: what the two below are compared with.
    std::vector<double> alone;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        fetchPacketSets(manager, base + QStringLiteral("/team/smoke.json"), {}, {},
                        [](const QString &, const QList<PacketJSONSet> &) {});
        alone.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const double aloneMs = medianMs(alone);

    // A set URL asked while four logins are being checked.
    std::vector<double> duringLogins;
    for (int i = 0; i < kRounds; ++i) {
        QList<QNetworkReply *> logins;
        for (int j = 0; j < 4; ++j) {
            QNetworkRequest request(QUrl(base + QStringLiteral("/")));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
            logins << manager.post(request, QByteArray("un=team&pw64=d3Jvbmc%3D"));
        }
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 50)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QElapsedTimer timer;
        timer.start();
        fetchPacketSets(manager, base + QStringLiteral("/team/smoke.json"), {}, {},
                        [](const QString &, const QList<PacketJSONSet> &) {});
        duringLogins.push_back(double(timer.nsecsElapsed()) / 1e6);
        while (std::any_of(logins.cbegin(), logins.cend(), [](QNetworkReply *r) { return !r->isFinished(); }))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        qDeleteAll(logins);
    }
    const double setMs = medianMs(duringLogins);

    // A set URL asked behind a crowd of logins with unknown names from one address, sent at
    // once on connections of their own, as an attacker needs no account to send them.
    std::vector<double> behindCrowd;
    const QByteArray form = "un=nobody&pw64=d3Jvbmc%3D";
    const QByteArray login = "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded"
                             "\r\nContent-Length: " + QByteArray::number(form.size()) + "\r\n\r\n" + form;
    for (int i = 0; i < kRounds; ++i) {
        std::vector<std::unique_ptr<QSslSocket>> crowd;
        for (int j = 0; j < 60; ++j) {
            crowd.push_back(std::make_unique<QSslSocket>());
            crowd.back()->connectToHostEncrypted(QStringLiteral("localhost"), service.port());
            crowd.back()->write(login);
        }
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 200)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QElapsedTimer timer;
        timer.start();
        fetchPacketSets(manager, base + QStringLiteral("/team/smoke.json"), {}, {},
                        [](const QString &, const QList<PacketJSONSet> &) {});
        behindCrowd.push_back(double(timer.nsecsElapsed()) / 1e6);
        QElapsedTimer drain;
        drain.start();
        while (drain.elapsed() < 30'000
               && std::any_of(crowd.cbegin(), crowd.cend(),
                              [](const auto &s) { return s->state() != QAbstractSocket::UnconnectedState; }))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    const double crowdMs = medianMs(behindCrowd);

    const double wrongMs = medianMs(wrong);
    const double unknownMs = medianMs(unknown);

    std::printf("bench_servesets: logins, %d iterations of PBKDF2-HMAC-SHA256, median of %d\n",
                PasswordHashing::kDefaultIterations, kRounds);
    bench::note("right password", medianMs(right), "ms");
    // An unknown name costs what a wrong password does: within 10 % either way.
    bool met = bench::verdict("login of an unknown user, against a wrong password's", unknownMs, "ms",
                              bench::Peer{"wrong", wrongMs}, bench::ratioAtLeast(0.9) & bench::ratioAtMost(1.1));
    // A set URL is answered as soon as no logins stood before it: the peer is the same URL asked
    // with nothing else going on.
    met = bench::verdict("a set URL while 4 logins are checked", setMs, "ms", bench::Peer{"alone", aloneMs},
                         bench::atMost(100))
        && met;
    met = bench::verdict("a set URL behind 60 logins at once", crowdMs, "ms", bench::Peer{"alone", aloneMs},
                         bench::atMost(100))
        && met;
    std::printf("bench_servesets: %s\n", met ? "every goal met" : "some goals missed");
    return 0;
}
