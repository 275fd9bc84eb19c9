/*
 * Accepts TLS connections, passes their requests to worker threads and brings the answers back.
 * acceptConnection gives each socket to a SetConnection under a growing id; dispatch runs a login
 * on one pool and any other request on the second; the result is posted back to the service's own
 * thread, where deliver looks the connection up by id. The connection map, the login counts and
 * the drop counts are changed on that thread alone, so they need no lock. Pool work only reads the
 * options, the library and the dummy hash, which stay as the constructor set them.
 */
#include "setserver/packetsetservice.h"

#include "packet/packetjson.h"
#include "engine/cloudclient.h"
#include "engine/trafficrecorder.h"
#include "setserver/httprequestreader.h"
#include "setserver/setconnection.h"
#include "setserver/userfile.h"

#include <QEventLoop>
#include <QTimer>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QStringDecoder>

#include <algorithm>
#include <array>

Q_LOGGING_CATEGORY(lcSets, "wirelark.sets")

namespace {

// One text for both causes, so the client cannot tell an unknown name from a wrong password; the
// note keeps them apart for the log.
const QString kRefusedLogin = QStringLiteral("Unknown user or wrong password");

// The items after percent-decoding, with pw64 still in Base64. An item sent empty, as in "un=",
// has a value; an absent one has none.
struct LoginForm {
    std::optional<QByteArray> un;
    std::optional<QByteArray> pw64;
};

// The login items of a form body; an item given twice counts as not given.
std::optional<LoginForm> parseLoginForm(const QByteArray &body)
{
    LoginForm form;
    bool twice = false;
    for (const QByteArray &pair : body.split('&')) {
        // Only the first "=" separates, so the padding of a Base64 value survives: "pw64=YQ=="
        // gives the value "YQ==".
        const qsizetype eq = pair.indexOf('=');
        const std::optional<QByteArray> key = percentDecoded(eq < 0 ? pair : pair.left(eq));
        const std::optional<QByteArray> value = percentDecoded(eq < 0 ? QByteArray() : pair.mid(eq + 1));
        // One malformed escape refuses the whole form, even in an item that would be ignored
        // below.
        if (!key || !value)
            return std::nullopt;
        std::optional<QByteArray> *slot = *key == "un" ? &form.un : *key == "pw64" ? &form.pw64 : nullptr;
        if (!slot)
            continue;
        twice = twice || slot->has_value();
        *slot = *value;
    }
    if (twice || !form.un || !form.pw64)
        return std::nullopt;
    return form;
}

// What TLS 1.2 is offered with: forward-secret key exchange (ECDHE) and an AEAD cipher
// (AES-GCM, ChaCha20-Poly1305), as current server guidance has it; no CBC suite, no RSA key
// exchange. TLS 1.3's suites are all AEAD and stay as they are.
QList<QSslCipher> offeredCiphers()
{
    QList<QSslCipher> ciphers;
    for (const QSslCipher &cipher : QSslConfiguration::supportedCiphers()) {
        const QString name = cipher.name();
        const bool aead = name.contains(QLatin1StringView("-GCM-")) || name.contains(QLatin1StringView("CHACHA20-POLY1305"));
        // TLS 1.3 suite names carry no key exchange, so they are admitted by protocol. Of the
        // older ones, ECDHE-RSA-AES128-GCM-SHA256 passes, while AES128-GCM-SHA256 lacks the prefix
        // and ECDHE-RSA-AES128-SHA256 the AEAD mode.
        if (cipher.protocol() == QSsl::TlsV1_3 || (name.startsWith(QLatin1StringView("ECDHE-")) && aead))
            ciphers << cipher;
    }
    return ciphers;
}

} // namespace

PacketSetService::PacketSetService(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_library(m_options.root)
{
    // Random bytes stand in for a real user's salt and digest. The iteration count set here is
    // used only while the user file lists nobody; otherwise login() replaces it in its own copy.
    m_dummy.salt = randomBytes(PasswordHashing::kSaltBytes);
    m_dummy.hash = randomBytes(PasswordHashing::kHashBytes);
    m_dummy.iterations = PasswordHashing::kDefaultIterations;
    m_filePool.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
    m_loginPool.setMaxThreadCount(loginThreadCount());

    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(m_options.certificates);
    config.setPrivateKey(m_options.key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setCiphers(offeredCiphers());
    m_tls = config;
    // Must be set before listen(): SetListener calls it for each descriptor without testing
    // whether it is empty.
    m_server.onIncoming = [this](qintptr descriptor) { acceptConnection(descriptor); };
    m_dropLog.setSingleShot(true);
    m_dropLog.setInterval(1000);
    connect(&m_dropLog, &QTimer::timeout, this, &PacketSetService::logDrops);
}

PacketSetService::~PacketSetService()
{
    // The order matters: first no new connections, then no waiting work, then the running tasks
    // are waited for, since they still use this object. Only after that are the connections
    // deleted.
    m_server.close();
    // What waits is for clients that will not be answered now.
    m_loginPool.clear();
    m_filePool.clear();
    m_loginPool.waitForDone();
    m_filePool.waitForDone();
    // The map is moved out first, so a forget() call made while a connection is being deleted
    // finds an empty map and cannot disturb the loop below.
    const std::map<quint64, SetConnection *> open = std::move(m_connections);
    m_connections.clear();
    for (const auto &[id, connection] : open)
        delete connection;
    // Drops counted since the last log line would be lost otherwise, as the timer will not fire
    // again.
    logDrops();
}

QString PacketSetService::checkCertificate() const
{
    // A key that does not belong to the certificate fails every client's handshake, and
    // Qt cannot compare the two; one handshake with itself on loopback shows it at start.
    QSslServer probe;
    probe.setSslConfiguration(m_tls);
    // Port 0 lets the system pick a free port, so the probe cannot collide with the configured
    // one.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return QString(); // no loopback to try on: the clients will tell
    QString failure;
    QEventLoop loop;
    QTimer cap;
    cap.setSingleShot(true);
    // Without this limit a handshake that neither succeeds nor fails would keep the loop, and so
    // the start of the service, waiting forever.
    QObject::connect(&cap, &QTimer::timeout, &loop, [&] {
        failure = QStringLiteral("no TLS handshake with itself within 10 seconds");
        loop.quit();
    });
    QObject::connect(&probe, &QSslServer::errorOccurred, &loop, [&](QSslSocket *socket, QAbstractSocket::SocketError) {
        failure = socket->errorString();
        loop.quit();
    });
    QSslSocket client;
    // Only the match of key and certificate is on trial, so a self-signed certificate or one for
    // another host name passes here.
    client.setPeerVerifyMode(QSslSocket::VerifyNone);
    QObject::connect(&client, &QSslSocket::encrypted, &loop, &QEventLoop::quit);
    QObject::connect(&client, &QAbstractSocket::errorOccurred, &loop, [&] {
        // A reason already reported by the server side is kept. If the client gets encrypted
        // first, failure stays empty, which means success.
        if (failure.isEmpty())
            failure = client.errorString();
        loop.quit();
    });
    cap.start(10'000);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), probe.serverPort());
    loop.exec();
    return failure;
}

bool PacketSetService::listen(QString *error)
{
    if (m_library.root().isEmpty()) {
        *error = QStringLiteral("%1 is not a folder.").arg(m_options.root);
        return false;
    }
    // Tried before the port is taken, so a mismatched pair stops the start instead of failing each
    // client in turn.
    if (const QString failure = checkCertificate(); !failure.isEmpty()) {
        *error = QStringLiteral("The certificate and the key do not work together (is the key the "
                                "certificate's?): %1").arg(failure);
        return false;
    }
    if (!m_server.listen(m_options.address, m_options.port)) {
        *error = QStringLiteral("Cannot listen on %1 port %2: %3")
                     .arg(m_options.address.toString())
                     .arg(m_options.port)
                     .arg(m_server.errorString());
        return false;
    }
    return true;
}

void PacketSetService::acceptConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        qCWarning(lcSets).noquote() << QStringLiteral("A connection could not be taken: %1").arg(socket->errorString());
        delete socket;
        return;
    }
    // The descriptor is taken over before this test, so that a refused connection has a peer
    // address to count and a socket to abort.
    if (m_connections.size() >= size_t(kMaxConnections) && !makeRoom()) {
        noteDrop(Drop::Refused, hostText(socket->peerAddress()));
        socket->abort();
        delete socket;
        return;
    }
    socket->setSslConfiguration(m_tls);
    // The crowd begins at 256 * 3 / 4 = 192 open connections. With the default time-out a new one
    // then gets 2000 ms instead of 10000; a configured time-out below 2000 ms stays in force.
    const int handshakeMs = m_connections.size() >= size_t(kCrowdedConnections)
        ? std::min(kShortHandshakeMs, m_options.requestTimeoutMs)
        : m_options.requestTimeoutMs;
    // Ids are not reused, so an answer that comes late for a closed connection cannot reach a
    // newer one.
    const quint64 id = m_nextId++;
    // From here on the connection object answers for the socket.
    m_connections.emplace(id, new SetConnection(id, socket, handshakeMs, m_options.requestTimeoutMs, *this));
}

// Silent connections go first, and stalled handshakes only when there are none. If neither kind is
// found nothing is dropped, and the caller refuses the newcomer.
bool PacketSetService::makeRoom()
{
    // The oldest first: ids grow with each connection.
    auto victim = std::find_if(m_connections.begin(), m_connections.end(),
                               [](const auto &entry) { return entry.second->isSilent(); });
    if (victim == m_connections.end())
        victim = std::find_if(m_connections.begin(), m_connections.end(),
                              [](const auto &entry) { return entry.second->handshakeStalled(kStalledHandshakeMs); });
    if (victim == m_connections.end())
        return false;
    // The id and the pointer are copied because drop() can lead to forget(), which erases the
    // entry and leaves victim invalid.
    const quint64 id = victim->first;
    SetConnection *connection = victim->second;
    noteDrop(Drop::MadeRoom, connection->peer());
    connection->drop();
    m_connections.erase(id); // already forgotten by drop(), unless it had finished before
    return true;
}

void PacketSetService::noteDrop(Drop why, const QString &peer)
{
    DropCount &drop = m_drops[why];
    ++drop.count;
    drop.lastPeer = peer;
    // A running timer is not restarted; otherwise a steady flood would push the log line back
    // again and again.
    if (!m_dropLog.isActive())
        m_dropLog.start();
}

void PacketSetService::logDrops()
{
    for (const auto &[why, drop] : m_drops) {
        const QString many = drop.count == 1 ? QStringLiteral("connection") : QStringLiteral("connections");
        const QString their = drop.count == 1 ? QStringLiteral("its") : QStringLiteral("their");
        switch (why) {
        case Drop::ClosedInHandshake:
            qCInfo(lcSets).noquote() << QStringLiteral("%1 %2 closed by the client before %3 TLS handshake (the last from %4)")
                                            .arg(drop.count).arg(many, their, drop.lastPeer);
            break;
        case Drop::MadeRoom:
            qCInfo(lcSets).noquote() << QStringLiteral("%1 silent %2 dropped to make room: %3 connections were open (the last from %4)")
                                            .arg(drop.count).arg(many).arg(kMaxConnections).arg(drop.lastPeer);
            break;
        case Drop::Refused:
            qCInfo(lcSets).noquote() << QStringLiteral("%1 %2 refused: %3 connections were open (the last from %4)")
                                            .arg(drop.count).arg(many).arg(kMaxConnections).arg(drop.lastPeer);
            break;
        }
    }
    m_drops.clear();
}

int PacketSetService::loginThreadCount()
{
    // Half the cores, but from 2 to 8: 4 cores give 2 threads, 12 give 6 and 32 give 8.
    return std::clamp(QThread::idealThreadCount() / 2, 2, 8);
}

QString PacketSetService::loginKey(const QHostAddress &peer)
{
    // An IPv4-mapped IPv6 address converts as well, so a client gets the same key whichever form
    // the socket reports.
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    Q_IPV6ADDR v6 = peer.toIPv6Address();
    // One host is usually given a whole /64.
    std::fill(std::begin(v6.c) + 8, std::end(v6.c), quint8(0));
    return QHostAddress(v6).toString() + QStringLiteral("/64");
}

void PacketSetService::dispatch(quint64 id, const HttpRequest &request, const QHostAddress &peer,
                                const std::shared_ptr<std::atomic_bool> &cancelled)
{
    // Methods other than GET go this way too and receive their 405 from respond().
    if (request.method != "POST") {
        m_filePool.start([this, id, request, cancelled] {
            if (cancelled->load())
                return;
            const ServiceAnswer answer = respond(request);
            // The answer crosses back as a queued call, so deliver() and the connection map stay
            // on the service's thread.
            QMetaObject::invokeMethod(this, [this, id, answer] { deliver(id, answer); }, Qt::QueuedConnection);
        });
        return;
    }
    const QString key = loginKey(peer);
    int &inFlight = m_loginsInFlight[key];
    // Waiting logins count as well as running ones. With four under way, the fifth is answered at
    // once and takes no place in the pool.
    if (inFlight >= kLoginsPerAddress) {
        ServiceAnswer tooMany = ServiceAnswer::error(
            429, QStringLiteral("Too many logins from this address at once; try again in a moment."),
            QStringLiteral("%1 logins of this address are under way").arg(inFlight));
        tooMany.retryAfterSeconds = kLoginRetryAfterSeconds;
        deliver(id, tooMany);
        return;
    }
    ++inFlight;
    m_loginPool.start([this, id, request, key, cancelled] {
        // A login whose client has gone, or has been told to come back, costs nothing.
        std::optional<ServiceAnswer> answer;
        if (!cancelled->load())
            answer = login(request);
        QMetaObject::invokeMethod(
            this,
            [this, id, key, answer] {
                // This runs for a cancelled login too; if it did not, the address would lose one
                // of its places for good. An entry that reaches zero is removed, so the hash does
                // not grow with each address seen.
                if (--m_loginsInFlight[key] <= 0)
                    m_loginsInFlight.remove(key);
                if (answer)
                    deliver(id, *answer);
            },
            Qt::QueuedConnection);
    });
}

void PacketSetService::deliver(quint64 id, const ServiceAnswer &answer)
{
    // The connection may have closed while the work ran; its answer is then dropped.
    if (const auto found = m_connections.find(id); found != m_connections.end())
        found->second->answer(answer);
}

void PacketSetService::forget(quint64 id)
{
    m_connections.erase(id);
}

ServiceAnswer PacketSetService::respond(const HttpRequest &request) const
{
    if (request.method == "GET")
        return m_library.setAt(request.target);
    if (request.method == "POST")
        return login(request);
    return ServiceAnswer::error(405, QStringLiteral("Only GET (a set) and POST (a login) are answered here."));
}

// Runs on a login pool thread. The form is checked before the user file is read, so a malformed
// request costs no password check.
ServiceAnswer PacketSetService::login(const HttpRequest &request) const
{
    // Parameters after ";" and letter case do not matter, so "Application/X-WWW-Form-Urlencoded;
    // charset=UTF-8" is accepted. A missing header ends in the 415.
    const QByteArray type = request.header("content-type").split(';').first().trimmed().toLower();
    if (type != "application/x-www-form-urlencoded")
        return ServiceAnswer::error(415, QStringLiteral("A login is a form (application/x-www-form-urlencoded)."));
    const std::optional<LoginForm> form = parseLoginForm(request.body);
    if (!form)
        return ServiceAnswer::error(400, QStringLiteral("A login needs the form items un and pw64, once each."));
    const std::optional<QByteArray> password = strictBase64(*form->pw64);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    // Passing the result on as a QString is what runs the decoder, so hasError() is asked only
    // afterwards.
    const QString name = sanitizedUsername(utf8(*form->un));
    if (!password || utf8.hasError())
        return ServiceAnswer::error(400, QStringLiteral("The login's un is not UTF-8 or its pw64 is not Base64."));

    // Read for every login, so a user added while the service runs can log in at once.
    const UserFile users = readUserFile(m_options.usersFile);
    if (!users.ok())
        return ServiceAnswer::error(503, QStringLiteral("Logins are unavailable: the service's user file is damaged."),
                                    users.error);
    const ServiceUser *user = users.find(name);
    // The dummy costs what the users' digests cost, the dearest of them if they differ.
    PasswordHash dummy = m_dummy;
    if (!users.users.isEmpty()) {
        // Starting from zero makes the result the highest count among the users, even when that is
        // below the default.
        dummy.iterations = 0;
        for (const ServiceUser &known : users.users)
            dummy.iterations = std::max(dummy.iterations, known.password.iterations);
    }
    // The same work whether or not the name is known: the answer's timing tells nothing.
    // A user of fewer rounds than the dearest is padded to them, as an unknown name costs
    // the dearest.
    const bool matches = verifyPassword(user ? user->password : dummy, *password);
    // With users at 100000 and 300000 rounds, an unknown name costs 300000, and the cheaper user
    // 100000 in the check plus 200000 here. The difference is not negative, as dummy holds the
    // maximum over the users.
    if (user)
        spendIterations(dummy.iterations - user->password.iterations);
    // An unknown name is not logged: it may be a password typed into the wrong field.
    if (!user || !matches)
        return ServiceAnswer::error(403, kRefusedLogin,
                                    user ? QStringLiteral("wrong password for %1").arg(name)
                                         : QStringLiteral("unknown user"));
    // name is the sanitized form that also found the user, so the folder listed is the one of the
    // account whose password matched.
    ServiceAnswer answer = m_library.setsOf(name);
    answer.note = QStringLiteral("user %1; %2").arg(name, answer.note);
    return answer;
}
