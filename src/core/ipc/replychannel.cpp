/*
 * Lets one process have another process over the same store send a reply to a recorded packet,
 * when that other process still has the connection. Each ReplyHolder listens on a local socket in
 * a per-user folder, under a name made from the store path and its process id. ask() finds those
 * sockets by the shared prefix, sends one JSON line to each in turn and reads one JSON line back,
 * until one reports a sent reply. On the holder's side control runs from accept() through
 * readFrom() and handle() to finish(), with m_clients listing the sockets still owed an answer.
 */
#include "ipc/replychannel.h"

#include "engine/packetnetwork.h"
#include "store/viewcontext.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace ReplyChannel {

namespace {

// The mildest failure: this process does not have the connection, but another may. ask() also
// starts from it, so it is the result when no socket exists.
const QString kNotHeld = QStringLiteral("not-held");

// A failure that says more beats one that says less.
int weight(const QString &reason)
{
    if (reason == u"gone")
        return 4;
    if (reason == u"failed" || reason == u"refused")
        return 3;
    if (reason == u"busy")
        return 2;
    // Not-held lands here, as does a reason this code does not know, so neither can replace an
    // earlier failure.
    return 1;
}

} // namespace

std::optional<QString> directory(QString *error)
{
    // Without a runtime folder (no login session), one of the user's own in the temporary
    // folder, as every process over the store finds it the same way. Qt would make one
    // too, with a warning each time.
    QString folder;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        // For user id 1000 and a temporary folder of /tmp this gives /tmp/wirelark-1000.
        folder = QDir::tempPath() + QStringLiteral("/wirelark-") + QString::number(::geteuid());
    } else {
        // Qt makes the runtime folder when missing and insists on its owner and mode 0700.
        const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (runtime.isEmpty()) {
            *error = QStringLiteral("There is no runtime folder for this user.");
            return std::nullopt;
        }
        folder = runtime + QStringLiteral("/wirelark");
    }
    const QByteArray path = QFile::encodeName(folder);
    // A folder that already exists is no error here; the check below decides whether it will do.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("Could not make %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    // Anyone who could enter the folder could send on the user's connections.
    struct stat info {};
    // lstat does not follow a symbolic link, so a link is refused even when it leads to a good
    // folder. Mode 0750 fails because 0750 & 077 is 050; 0700 leaves 0 and passes.
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || (info.st_mode & 077) != 0) {
        *error = QStringLiteral("%1 is not a folder of this user's alone (mode 0700).").arg(folder);
        return std::nullopt;
    }
    return folder;
}

// listen() and ask() must get the same prefix for the same store, or the asker finds no socket.
// Hence the canonical path, which makes a symbolic link and its target agree.
QString socketPrefix(const QString &storePath)
{
    const QFileInfo file(storePath);
    const QString canonical = file.canonicalFilePath();
    // The canonical path is empty while the file does not exist; the absolute path then takes its
    // place.
    const QString named = canonical.isEmpty() ? file.absoluteFilePath() : canonical;
    // Sixteen hex digits and a dash; with process id 4321 the socket is named by those digits
    // followed by "-4321.sock".
    return QString::fromLatin1(QCryptographicHash::hash(named.toUtf8(), QCryptographicHash::Sha256).toHex().left(16))
        + u'-';
}

QByteArray encodeRequest(const Request &request)
{
    QJsonObject object{{QStringLiteral("id"), request.id.toString(QUuid::WithoutBraces)},
                       {QStringLiteral("key"), request.storeKey},
                       {QStringLiteral("time"), request.timestampMs},
                       {QStringLiteral("hex"), QString::fromLatin1(request.payload.toHex())}};
    // Compact JSON escapes line breaks inside strings, so the one raw newline marks the end of the
    // message.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Gives nothing unless all four fields are present with the right type. An empty hex text is
// accepted and means an empty payload.
std::optional<Request> decodeRequest(const QByteArray &line)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue id = object.value(u"id");
    const QJsonValue key = object.value(u"key");
    const QJsonValue time = object.value(u"time");
    const QJsonValue hex = object.value(u"hex");
    if (!id.isString() || !key.isDouble() || !time.isDouble() || !hex.isString())
        return std::nullopt;
    Request request;
    request.id = QUuid::fromString(id.toString());
    request.storeKey = qint64(key.toDouble());
    request.timestampMs = qint64(time.toDouble());
    const QByteArray digits = hex.toString().toLatin1();
    // A malformed id has become a null one by now and is refused here. The digits are checked
    // because fromHex() skips characters it does not know, which would change the payload
    // silently: "4g1" must fail, not turn into other bytes.
    if (request.id.isNull() || request.storeKey <= 0 || digits.size() % 2 != 0
        || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(uchar(c)); }))
        return std::nullopt;
    request.payload = QByteArray::fromHex(digits);
    return request;
}

QByteArray encodeAnswer(const Answer &answer)
{
    QJsonObject object{{QStringLiteral("ok"), answer.ok()}};
    if (answer.ok()) {
        object.insert(QStringLiteral("sent"), answer.sentId.toString(QUuid::WithoutBraces));
    } else {
        object.insert(QStringLiteral("reason"), answer.reason);
        object.insert(QStringLiteral("error"), answer.error);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// A missing or non-boolean "ok" counts as a failure, and a failure without a reason is not an
// answer at all.
std::optional<Answer> decodeAnswer(const QByteArray &line)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    Answer answer;
    if (object.value(u"ok").toBool()) {
        answer.sentId = QUuid::fromString(object.value(u"sent").toString());
        return answer;
    }
    answer.reason = object.value(u"reason").toString();
    answer.error = object.value(u"error").toString();
    if (answer.reason.isEmpty())
        return std::nullopt;
    return answer;
}

// Blocks the calling thread. A holder answers from its event loop, so one living on this same
// thread could not answer until the wait is over. The timeout applies per socket, once for
// connecting and again for the answer.
Answer ask(const QString &storePath, const Request &request, int timeoutMs)
{
    Answer best{kNotHeld, QString(), QUuid()};
    QString error;
    const std::optional<QString> folder = directory(&error);
    if (!folder) {
        best.error = error;
        return best;
    }
    const QDir dir(*folder);
    // Sockets are listed as system files, so without QDir::System none would show up. Sorting by
    // name fixes the order in which processes are asked.
    const QStringList names =
        dir.entryList({socketPrefix(storePath) + QStringLiteral("*.sock")}, QDir::System | QDir::Files, QDir::Name);
    const QByteArray line = encodeRequest(request);
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        QLocalSocket socket;
        socket.connectToServer(path);
        if (!socket.waitForConnected(timeoutMs)) {
            // Left by a process that is gone: no one listens on it any more.
            if (socket.error() == QLocalSocket::ConnectionRefusedError || socket.error() == QLocalSocket::ServerNotFoundError)
                QFile::remove(path);
            continue;
        }
        socket.write(line);
        QDeadlineTimer deadline(timeoutMs);
        QByteArray received;
        while (!received.contains('\n') && !deadline.hasExpired()
               && socket.state() == QLocalSocket::ConnectedState) {
            // At least 1 ms is waited even if the deadline runs out between the loop's test and
            // this call.
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
                break;
            received += socket.readAll();
        }
        // The loop also ends when the holder disconnects, which it does right after answering;
        // bytes that came with the end are picked up here.
        received += socket.readAll();
        const std::optional<Answer> answer = decodeAnswer(received.left(received.indexOf('\n')));
        socket.abort();
        if (!answer)
            continue;
        if (answer->ok())
            return *answer;
        // Strictly heavier, so among equals the first stays: "refused" then "failed" (both 3)
        // keeps "refused", while a later "gone" (4) replaces it.
        if (weight(answer->reason) > weight(best.reason))
            best = *answer;
    }
    return best;
}

} // namespace ReplyChannel

using namespace ReplyChannel;

ReplyHolder::ReplyHolder(PacketNetwork &network, ViewContext &context, const QString &storePath, QObject *parent)
    : QObject(parent), m_network(network), m_context(&context), m_storePath(storePath)
{
}

ReplyHolder::~ReplyHolder()
{
    // The handlers are cut first, since a socket's disconnected signal would otherwise reach into
    // m_clients during teardown.
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->deleteLater();
    }
    if (m_server) {
        // Taken before close(), which clears the server's name.
        const QString path = m_server->fullServerName();
        m_server->close();
        QFile::remove(path);
    }
}

bool ReplyHolder::listen(QString *error)
{
    const std::optional<QString> folder = directory(error);
    if (!folder)
        return false;
    const QString path =
        *folder + u'/' + socketPrefix(m_storePath) + QString::number(QCoreApplication::applicationPid()) + QStringLiteral(".sock");
    // A socket of this name was left by an earlier process with the same id.
    QLocalServer::removeServer(path);
    m_server = std::make_unique<QLocalServer>();
    // Access options take effect only when set before listen().
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(kMaxClients);
    if (!m_server->listen(path)) {
        *error = m_server->errorString();
        // Without a server socketPath() gives an empty string, and the destructor has nothing to
        // remove.
        m_server.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &ReplyHolder::accept);
    return true;
}

QString ReplyHolder::socketPath() const
{
    return m_server ? m_server->fullServerName() : QString();
}

void ReplyHolder::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        // A pending socket belongs to the server; from here it belongs to the holder.
        socket->setParent(this);
        // A client turned away is not entered in m_clients, so it takes no place and finish() does
        // not apply to it.
        if (m_clients.size() >= kMaxClients) {
            socket->write(encodeAnswer({QStringLiteral("busy"), QStringLiteral("Too many requests at once; try again."), {}}));
            socket->disconnectFromServer();
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        // Reads stop at the longest request: a client cannot make this process buffer more.
        socket->setReadBufferSize(kMaxRequestBytes + 1);
        // Child of the socket, so it goes when the socket goes.
        auto *deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, this, [this, socket] {
            finish(socket, {QStringLiteral("refused"), QStringLiteral("The request did not arrive in time."), {}});
        });
        deadline->start(kRequestTimeoutMs);
        m_clients.insert(socket, Client{QByteArray(), deadline});
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // Covers a client that leaves before its answer; finish() removes this handler for the
        // others.
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            if (m_clients.remove(socket))
                socket->deleteLater();
        });
        // Bytes that came before readyRead was connected raise no new signal, so they are read
        // now.
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void ReplyHolder::readFrom(QLocalSocket *socket)
{
    const auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    Client &client = it.value();
    // The buffer grows to one byte past the limit at most: a request of exactly kMaxRequestBytes
    // still fits with its newline, and a full buffer without a newline proves it too long.
    client.buffer += socket->read(kMaxRequestBytes + 1 - client.buffer.size());
    const qsizetype end = client.buffer.indexOf('\n');
    if (end < 0) {
        if (client.buffer.size() > kMaxRequestBytes)
            finish(socket, {QStringLiteral("refused"), QStringLiteral("The request is too long."), {}});
        return;
    }
    // One request per connection; whatever follows the newline is ignored. finish() erases the
    // entry, so `client` must not be used after it.
    const std::optional<Request> request = decodeRequest(client.buffer.left(end));
    if (!request) {
        finish(socket, {QStringLiteral("refused"), QStringLiteral("The request does not read."), {}});
        return;
    }
    finish(socket, handle(*request));
}

Answer ReplyHolder::handle(const Request &request)
{
    if (!m_context)
        return {QStringLiteral("failed"), QStringLiteral("The store is closed."), {}};
    PacketEntity::SortKey key;
    key.storeKey = request.storeKey;
    key.traffic = 1;
    key.timestampMs = request.timestampMs;
    // Through the time index: the record at that place, if it is the one named.
    const QList<PacketEntityRef> found = m_context->fetchTrafficFrom(key, 0, 1);
    const PacketEntityRef record = found.isEmpty() ? nullptr : found.first();
    // The fetch goes by position and may return a neighbour, so both the id and the store key must
    // match.
    if (!record || record->id() != request.id || record->storeKey() != request.storeKey)
        return {QStringLiteral("refused"), QStringLiteral("No traffic record has that id."), {}};
    if (!PacketNetwork::isServerRecord(*record))
        return {QStringLiteral("refused"),
                QStringLiteral("Only what a client sent to the UDP or TCP server can be answered."), {}};
    // Tested before sending, so that the asker goes on to the next process.
    if (!m_network.knowsReplyTarget(*record))
        return {kNotHeld, QString(), {}};
    const PacketNetwork::ServerReply reply = m_network.replyTo(*record, request.payload);
    if (reply.ok())
        return {QString(), QString(), reply.sentId};
    return {reply.gone ? QStringLiteral("gone") : QStringLiteral("failed"), reply.error, {}};
}

// Answers a client once: the entry is erased here, and a later call for the same socket returns at
// the lookup.
void ReplyHolder::finish(QLocalSocket *socket, const Answer &answer)
{
    const auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    // The timer is a sender of its own, so disconnecting the socket's signals would not silence
    // it.
    it.value().deadline->stop();
    m_clients.erase(it);
    socket->disconnect(this);
    socket->write(encodeAnswer(answer));
    // The answer goes out before the end; a client that never reads it costs one small
    // buffer until the socket goes.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromServer();
    // Ends a connection whose client does not let it close. With the socket as context, the call
    // is dropped if the socket is already deleted.
    QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); socket->deleteLater(); });
}
