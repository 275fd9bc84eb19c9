#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

class PacketNetwork;
class QLocalServer;
class QLocalSocket;
class QTimer;
class ViewContext;

/// How `wirelark reply` reaches the process that holds a client's connection (a serve, or
/// the window): every such process over a store listens on a local socket of its own in a
/// folder that only the user can enter ($XDG_RUNTIME_DIR/wirelark, or /tmp/wirelark-UID
/// without a runtime folder; mode 0700 and the user's own, else refused), named by the
/// store file and the process id ("<store hash>-<pid>.sock"). The command asks each of
/// the store's sockets in turn until one has sent the reply.
///
/// One request and one answer per connection, each a line of JSON:
///   request  {"id": record id, "key": its row key, "time": its timestamp in ms, "hex": payload}
///   answer   {"ok": true, "sent": id of the sent record}
///            {"ok": false, "reason": "gone"|"not-held"|"refused"|"failed"|"busy", "error": text}
/// "not-held": this process knows nothing of the record's connection (ask the next one);
/// "gone": it held the connection, which has ended; "refused": the request does not read
/// or names no received record of the store; "failed": the system refused the send.
namespace ReplyChannel {

/// The folder of the sockets, made (0700) when missing; nothing, with `error`, when it
/// cannot be made or is not the user's alone.
std::optional<QString> directory(QString *error);
/// The start of the socket names of the processes over `storePath`.
QString socketPrefix(const QString &storePath);

/// A request's fields.
struct Request {
    QUuid id;
    qint64 storeKey = 0;
    qint64 timestampMs = 0;
    QByteArray payload;
};
QByteArray encodeRequest(const Request &request);
/// Nothing for a line that is no request.
std::optional<Request> decodeRequest(const QByteArray &line);

/// An answer's fields; `reason` empty for success.
struct Answer {
    QString reason;
    QString error;
    QUuid sentId;
    bool ok() const { return reason.isEmpty(); }
};
QByteArray encodeAnswer(const Answer &answer);
std::optional<Answer> decodeAnswer(const QByteArray &line);

/// The longest request line: a payload of the largest reply, in hex, and its fields.
constexpr qsizetype kMaxRequestBytes = 2 * (1 << 20) + 4096;

/// Asks the processes over `storePath` to send the request, one after the other, each
/// within `timeoutMs`: the first success, else the most telling failure ("gone" before
/// "failed", "refused" and "busy"), else "not-held" when no process holds the connection
/// (or none runs). Blocks; meant for the command line. Sockets left by processes that
/// are gone are removed on the way.
Answer ask(const QString &storePath, const Request &request, int timeoutMs = 5000);

} // namespace ReplyChannel

/// The holder's side: listens on this process's socket and answers each request through the
/// engine (PacketNetwork::replyTo), after checking it: a line of JSON no longer than
/// kMaxRequestBytes, naming a received record of the store by its id, row key and time (an
/// indexed read), with a payload the reply can carry. A client has kRequestTimeoutMs for its
/// request; kMaxClients are served at once and the ones beyond are told "busy". Nothing a
/// client sends or fails to send holds the event loop: reads are asynchronous and bounded.
class ReplyHolder : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxClients = 8;
    static constexpr int kRequestTimeoutMs = 5000;

    ReplyHolder(PacketNetwork &network, ViewContext &context, const QString &storePath, QObject *parent = nullptr);
    ~ReplyHolder() override;

    /// Starts listening; false, with `error`, when the folder or the socket cannot be had.
    bool listen(QString *error);
    /// The socket's path while listening.
    QString socketPath() const;

private:
    void accept();
    void readFrom(QLocalSocket *socket);
    void finish(QLocalSocket *socket, const ReplyChannel::Answer &answer);
    ReplyChannel::Answer handle(const ReplyChannel::Request &request);

    PacketNetwork &m_network;
    QPointer<ViewContext> m_context;
    QString m_storePath;
    std::unique_ptr<QLocalServer> m_server;
    struct Client {
        QByteArray buffer;
        QTimer *deadline = nullptr;
    };
    QHash<QLocalSocket *, Client> m_clients;
};
