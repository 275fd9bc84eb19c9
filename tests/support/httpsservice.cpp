/*
 * Serves canned HTTPS answers from a QSslServer, driven by signals, so the owning thread needs a
 * running event loop. A connection is counted when its TLS handshake starts, gets a buffer in
 * m_buffers once accept() takes it, and goes through readFrom() as bytes arrive until the headers
 * and body are complete. The finished request is then recorded and answer() looks its path up in
 * m_responses.
 */
#include "httpsservice.h"

#include <QSslConfiguration>
#include <QSslSocket>

namespace {

// Bounds both the bytes buffered for a connection and the length a client may declare: 1 << 20 is
// 1048576 bytes.
constexpr qsizetype maxRequestBytes = 1 << 20;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

HttpsService::HttpsService(QObject *parent)
    : QObject(parent)
{
    // This signal comes before the connection is pending, so a client that goes on to reject the
    // certificate is still counted.
    connect(&m_server, &QSslServer::startedEncryptionHandshake, this, [this](QSslSocket *socket) {
        ++m_connections;
        ++m_open;
        // When destroyed() fires the QSslSocket part is already gone, so the pointer may serve
        // only as a hash key here. m_open therefore falls when the socket is deleted, slightly
        // after it disconnects.
        connect(socket, &QObject::destroyed, this, [this, socket] {
            --m_open;
            m_buffers.remove(socket);
        });
        // The signal is emitted from inside the socket's own code, so deletion has to wait for the
        // event loop.
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    });
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, &HttpsService::accept);
}

HttpsService::Response HttpsService::reply(const QByteArray &body, int status, const QByteArray &contentType)
{
    Response response;
    response.status = status;
    response.contentType = contentType;
    response.body = body;
    return response;
}

HttpsService::~HttpsService()
{
    m_server.close();
}

bool HttpsService::listen(const QSslCertificate &certificate, const QSslKey &key, const QHostAddress &address)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(certificate);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(config);
    // Port 0 lets the system choose, so port() and baseUrl() are meaningful only after this has
    // succeeded.
    return m_server.listen(address, 0);
}

QString HttpsService::baseUrl() const
{
    // A client that checks host names needs a certificate issued for "localhost", not just for the
    // IP address.
    return QStringLiteral("https://localhost:%1").arg(port());
}

void HttpsService::setResponse(const QByteArray &path, const Response &response)
{
    m_responses.insert(path, response);
}

void HttpsService::accept()
{
    // One signal may stand for several waiting connections, so the queue is drained.
    while (m_server.hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(m_server.nextPendingConnection());
        if (!socket)
            continue;
        m_buffers.insert(socket, {});
        connect(socket, &QIODevice::readyRead, this, [this, socket] { readFrom(socket); });
        // Bytes that came before readyRead was connected may not be announced again, so they are
        // read now.
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void HttpsService::readFrom(QSslSocket *socket)
{
    // No entry means the request was already taken, so further bytes on this connection are
    // ignored.
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end())
        return;
    QByteArray &buffer = it.value();
    buffer += socket->readAll();
    if (buffer.size() > maxRequestBytes) {
        socket->abort();
        return;
    }
    // Without the blank line the headers are incomplete; the buffer keeps what came and the next
    // readyRead tries again from the start.
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;

    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3) {
        socket->abort();
        return;
    }
    Request request;
    request.method = requestLine[0];
    request.path = requestLine[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // A line without a name before the colon is skipped, and a repeated header keeps its last
        // value.
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    bool lengthOk = true;
    // A missing header counts as an empty body; text that is not a number clears lengthOk.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong(&lengthOk);
    if (!lengthOk || length < 0 || length > maxRequestBytes) {
        socket->abort();
        return;
    }
    // The 4 skips the blank line's "\r\n\r\n": with headerEnd 40 and length 10, the body starts at
    // 44 and the buffer needs 54 bytes.
    const qsizetype bodyStart = headerEnd + 4;
    if (buffer.size() - bodyStart < length)
        return;
    request.body = buffer.mid(bodyStart, length);
    request.form = decodeForm(request.body);
    // This ends the life of `buffer`, a reference into the hash, so it must follow the last use of
    // it.
    m_buffers.remove(socket);
    m_requests.append(request);
    answer(socket, request);
}

void HttpsService::answer(QSslSocket *socket, const Request &request)
{
    Response response;
    if (const auto found = m_responses.constFind(request.path); found != m_responses.constEnd()) {
        response = found.value();
    } else {
        response.status = 404;
        response.contentType = "text/html";
        response.body = "<html><body>Not Found</body></html>";
    }
    switch (response.kind) {
    case Response::Kind::NeverAnswer:
        // The socket stays open and counted in m_open until the client closes it or the server
        // goes.
        return;
    case Response::Kind::CloseWithoutBody:
        socket->disconnectFromHost();
        return;
    case Response::Kind::Answer:
        break;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status)
        + "\r\nContent-Type: " + response.contentType
        + "\r\nContent-Length: " + QByteArray::number(response.body.size())
        + "\r\nConnection: close\r\n\r\n" + response.body;
    socket->write(out);
    // Closing waits until the written bytes are sent, so the answer is not cut short.
    socket->disconnectFromHost();
}

QList<QPair<QString, QString>> HttpsService::decodeForm(const QByteArray &body)
{
    QList<QPair<QString, QString>> items;
    if (body.isEmpty())
        return items;
    // "+" must be replaced before percent-decoding, or an encoded plus would become a space:
    // "a%2Bb+c" gives "a+b c".
    const auto decode = [](QByteArray part) {
        part.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
    };
    for (const QByteArray &pair : body.split('&')) {
        // Only the first "=" separates, so "a=1=2&b" gives ("a", "1=2") and "b" with a null value.
        const qsizetype eq = pair.indexOf('=');
        if (eq < 0)
            items.append({decode(pair), QString()});
        else
            items.append({decode(pair.left(eq)), decode(pair.mid(eq + 1))});
    }
    return items;
}
