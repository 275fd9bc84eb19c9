#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

/// One HTTP/1.1 request as the packet-set service reads it.
struct HttpRequest {
    QByteArray method;
    QByteArray target; ///< as sent: the path with its query
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers; ///< names lower-cased, values trimmed
    QByteArray body;

    /// The value of the header `name` (lower case), or an empty array.
    QByteArray header(const QByteArray &name) const;
};

/// A strict, incremental reader of one HTTP/1.1 request: a request line, header lines
/// ending in CRLF, and a body of exactly Content-Length bytes (a Transfer-Encoding header of
/// any value is refused). It never holds more than
/// kMaxRequestBytes: a request that would be larger is refused as soon as that is known
/// (a long header section at the limit, a large Content-Length before its body arrives).
class HttpRequestReader
{
public:
    static constexpr qsizetype kMaxRequestBytes = 1024 * 1024;

    enum class State { Incomplete, Complete, Failed };

    /// Takes the next bytes of the connection. Once Complete or Failed, takes no more.
    State feed(const QByteArray &bytes);
    State state() const { return m_state; }
    /// How many more bytes feed() may take at most: a caller reads no more than this from
    /// its socket, so nothing beyond the limit is ever read.
    qsizetype room() const;

    const HttpRequest &request() const { return m_request; }
    /// The HTTP status and the reason of a failure.
    int errorStatus() const { return m_errorStatus; }
    QString errorText() const { return m_errorText; }

private:
    State fail(int status, const QString &text);
    State parseHead(qsizetype headEnd);

    State m_state = State::Incomplete;
    QByteArray m_buffer;
    qsizetype m_bodyStart = -1;
    qsizetype m_bodyLength = 0;
    HttpRequest m_request;
    int m_errorStatus = 0;
    QString m_errorText;
};

/// `text` with every %XX replaced by its byte; nothing when a "%" is not followed by two
/// hex digits. A "+" stays a "+": the cloud client encodes every one it sends.
std::optional<QByteArray> percentDecoded(const QByteArray &text);
