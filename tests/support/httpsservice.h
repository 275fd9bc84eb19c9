#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QString>

class QSslSocket;

/// A minimal HTTPS/1.1 service for tests: parses the request line, the headers and a
/// Content-Length body, answers each path with a canned response and records every request.
/// One request per connection; the connection closes after the answer.
class HttpsService : public QObject
{
    Q_OBJECT
public:
    struct Response {
        enum class Kind {
            Answer,            ///< status line, headers and body
            CloseWithoutBody,  ///< the connection is closed without a byte of answer
            NeverAnswer,       ///< the connection is held open and never answered
        };
        Kind kind = Kind::Answer;
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body;
    };
    /// An answer with this body, status and content type.
    static Response reply(const QByteArray &body, int status = 200, const QByteArray &contentType = "application/json");

    struct Request {
        QByteArray method;
        QByteArray path; ///< with its query, as sent
        QHash<QByteArray, QByteArray> headers; ///< names lower-cased
        QByteArray body;
        /// The body read as a standard form decoder reads it ("+" is a space, %XX a byte,
        /// UTF-8), in order.
        QList<QPair<QString, QString>> form;
    };

    explicit HttpsService(QObject *parent = nullptr);
    ~HttpsService() override;

    /// Serves TLS with `certificate` on `address`, any free port.
    bool listen(const QSslCertificate &certificate, const QSslKey &key,
                const QHostAddress &address = QHostAddress::LocalHost);
    quint16 port() const { return m_server.serverPort(); }
    /// "https://localhost:<port>"
    QString baseUrl() const;

    /// The response for a path (query included); unknown paths get a 404 page.
    void setResponse(const QByteArray &path, const Response &response);

    const QList<Request> &requests() const { return m_requests; }
    /// TCP connections accepted so far, whether or not TLS then succeeded.
    int connectionCount() const { return m_connections; }
    /// Connections currently open (held ones included).
    int openConnections() const { return m_open; }

    static QList<QPair<QString, QString>> decodeForm(const QByteArray &body);

private:
    void accept();
    void readFrom(QSslSocket *socket);
    void answer(QSslSocket *socket, const Request &request);

    QHash<QByteArray, Response> m_responses;
    QHash<QSslSocket *, QByteArray> m_buffers;
    QList<Request> m_requests;
    int m_connections = 0;
    int m_open = 0;
    // Last, so its sockets go while the bookkeeping above still exists.
    QSslServer m_server;
};
