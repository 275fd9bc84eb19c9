#include "setserver/setconnection.h"

#include "engine/trafficrecorder.h"
#include "setserver/packetsetservice.h"

#include <QSslSocket>

namespace {

// Once answered, a connection may stay this long for the client to read and close.
constexpr int kCloseGraceMs = 5000;
// What a refused request may still send (a large body on its way) is read and dropped, up
// to this much, so the client sees the answer instead of a reset connection.
constexpr qint64 kDiscardLimit = 4 * 1024 * 1024;
constexpr qint64 kReadChunk = 64 * 1024;
constexpr qsizetype kLoggedTargetLength = 200;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

// A target as it may appear in a log line: printable, and not endless.
QString loggedTarget(const QByteArray &target)
{
    QString text;
    for (const char c : target.left(kLoggedTargetLength)) {
        const auto u = static_cast<unsigned char>(c);
        text += (u < 0x21 || u > 0x7e) ? QChar(u'?') : QChar(u);
    }
    if (target.size() > kLoggedTargetLength)
        text += QStringLiteral("...");
    return text.isEmpty() ? QStringLiteral("-") : text;
}

} // namespace

SetConnection::SetConnection(quint64 id, QSslSocket *socket, int handshakeTimeoutMs, int timeoutMs,
                             PacketSetService &service)
    : m_id(id)
    , m_socket(socket)
    , m_service(service)
    , m_peer(hostText(socket->peerAddress()))
    , m_timeoutMs(timeoutMs)
{
    m_socket->setParent(this);
    // Bytes a client sends while its request is being answered wait here, not without end.
    m_socket->setReadBufferSize(kReadChunk);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &SetConnection::timedOut);
    connect(m_socket, &QSslSocket::encrypted, this, &SetConnection::encrypted);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &SetConnection::socketFailed);
    connect(m_socket, &QAbstractSocket::disconnected, this, &SetConnection::finish);
    // The handshake has its time-out, and then the request has the request's.
    m_deadline.start(handshakeTimeoutMs);
    m_since.start();
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        QMetaObject::invokeMethod(this, &SetConnection::finish, Qt::QueuedConnection);
        return;
    }
    // The TLS handshake starts with the client's first bytes: until then the connection is
    // silent, and a silent one is what makes room for a new one when all slots are taken.
    connect(m_socket, &QIODevice::readyRead, this, &SetConnection::firstBytes);
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &SetConnection::firstBytes, Qt::QueuedConnection);
}

void SetConnection::firstBytes()
{
    if (m_phase != Phase::Silent || m_finished)
        return;
    disconnect(m_socket, &QIODevice::readyRead, this, &SetConnection::firstBytes);
    m_phase = Phase::Handshake;
    m_since.start();
    // The bytes wait unread in the socket: the handshake reads them as the client's hello.
    m_socket->startServerEncryption();
}

void SetConnection::drop()
{
    m_dropLogged = true;
    m_socket->abort();
    finish();
}

void SetConnection::encrypted()
{
    m_encrypted = true;
    m_phase = Phase::Encrypted;
    connect(m_socket, &QIODevice::readyRead, this, &SetConnection::readRequest);
    m_deadline.start(m_timeoutMs);
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &SetConnection::readRequest, Qt::QueuedConnection);
}

void SetConnection::socketFailed(QAbstractSocket::SocketError error)
{
    // Once encrypted, a failing socket disconnects and the request's own log line tells.
    // Before, a client that closes is counted when the connection ends; any other failure
    // (a client that does not trust the certificate, plain HTTP on this port) is logged and
    // the connection dropped unanswered.
    if (m_encrypted || error == QAbstractSocket::RemoteHostClosedError)
        return;
    if (!m_dropLogged) {
        m_dropLogged = true;
        qCInfo(lcSets).noquote() << QStringLiteral("%1 TLS handshake failed: %2").arg(m_peer, m_socket->errorString());
    }
    m_socket->abort();
    finish();
}

SetConnection::~SetConnection() = default;

void SetConnection::readRequest()
{
    if (m_answered) {
        while (m_socket->bytesAvailable() > 0)
            m_discarded += m_socket->read(kReadChunk).size();
        if (m_discarded > kDiscardLimit) {
            m_socket->abort();
            finish();
        }
        return;
    }
    while (m_reader.state() == HttpRequestReader::State::Incomplete && m_socket->bytesAvailable() > 0) {
        const QByteArray chunk = m_socket->read(std::min<qint64>(kReadChunk, m_reader.room()));
        if (chunk.isEmpty())
            break;
        m_received += chunk.size();
        m_reader.feed(chunk);
    }
    switch (m_reader.state()) {
    case HttpRequestReader::State::Incomplete:
        return;
    case HttpRequestReader::State::Failed:
        answer(ServiceAnswer::error(m_reader.errorStatus(), m_reader.errorText()));
        return;
    case HttpRequestReader::State::Complete:
        // Nothing more is read until the answer is written. The request has the time-out
        // again to be answered: one that waits that long for a thread is told to come back.
        disconnect(m_socket, &QIODevice::readyRead, this, &SetConnection::readRequest);
        m_deadline.start(m_timeoutMs);
        m_cancelled = std::make_shared<std::atomic_bool>(false);
        m_service.dispatch(m_id, m_reader.request(), m_socket->peerAddress(), m_cancelled);
        return;
    }
}

void SetConnection::answer(const ServiceAnswer &answer)
{
    if (m_answered)
        return;
    m_answered = true;
    if (m_cancelled)
        m_cancelled->store(true);
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status)
        + "\r\nContent-Type: " + answer.contentType + "\r\nContent-Length: " + QByteArray::number(answer.body.size())
        + "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    if (answer.retryAfterSeconds > 0)
        head += "Retry-After: " + QByteArray::number(answer.retryAfterSeconds) + "\r\n";
    head += "\r\n";
    m_socket->write(head);
    m_socket->write(answer.body);
    logLine(answer.status, answer.note);

    // The grace is for a client that stops reading, not for a long answer: every part of it
    // the client takes gives it the grace again.
    m_deadline.start(kCloseGraceMs);
    connect(m_socket, &QSslSocket::encryptedBytesWritten, &m_deadline, [this] { m_deadline.start(kCloseGraceMs); });
    if (m_reader.state() == HttpRequestReader::State::Complete) {
        m_socket->disconnectFromHost();
        return;
    }
    // A refused request may still be arriving: it is read and dropped until the client,
    // having its answer, closes, so closing first does not reset the answer away.
    connect(m_socket, &QIODevice::readyRead, this, &SetConnection::readRequest, Qt::UniqueConnection);
    readRequest();
}

void SetConnection::timedOut()
{
    if (!m_encrypted) {
        m_dropLogged = true;
        qCInfo(lcSets).noquote() << QStringLiteral("%1 TLS handshake timed out after %2 s%3")
                                        .arg(m_peer, QString::number(m_deadline.interval() / 1000.0),
                                             m_phase == Phase::Silent ? QStringLiteral(" (nothing was sent)")
                                                                      : QString());
        m_socket->abort();
        finish();
        return;
    }
    if (!m_answered && m_cancelled) {
        ServiceAnswer busy = ServiceAnswer::error(503, QStringLiteral("The service is busy; try again shortly."),
                                                  QStringLiteral("not answered within %1 s")
                                                      .arg(QString::number(m_timeoutMs / 1000.0)));
        busy.retryAfterSeconds = PacketSetService::kBusyRetryAfterSeconds;
        answer(busy);
        return;
    }
    if (!m_answered) {
        answer(ServiceAnswer::error(408, QStringLiteral("The request took too long.")));
        return;
    }
    m_socket->abort();
    finish();
}

void SetConnection::logLine(int status, const QString &note) const
{
    const HttpRequest &request = m_reader.request();
    const QByteArray method = request.method.isEmpty() ? QByteArray("-") : request.method.left(16);
    // Joined, not arg()-ed: a target may itself hold "%1".
    QString line = m_peer + u' ' + QString::fromLatin1(method) + u' ' + loggedTarget(request.target) + u' '
        + (status > 0 ? QString::number(status) : QStringLiteral("-"));
    if (!note.isEmpty())
        line += QStringLiteral(" (%1)").arg(note);
    qCInfo(lcSets).noquote() << line;
}

void SetConnection::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_cancelled)
        m_cancelled->store(true);
    if (!m_encrypted && !m_dropLogged)
        m_service.noteDrop(PacketSetService::Drop::ClosedInHandshake, m_peer);
    else if (!m_answered && m_reader.state() == HttpRequestReader::State::Complete)
        logLine(0, QStringLiteral("closed by the client before the answer"));
    else if (!m_answered && m_received > 0)
        logLine(0, QStringLiteral("closed by the client within its request"));
    m_deadline.stop();
    m_service.forget(m_id);
    deleteLater();
}
