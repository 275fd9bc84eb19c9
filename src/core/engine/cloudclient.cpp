#include "engine/cloudclient.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <string>

namespace {

constexpr int answerCapMs = 5000;
constexpr int transferTimeoutMs = 60000;

const QString mustBeHttps = QStringLiteral("Error:URL must be https");
const QString invalidUrl = QStringLiteral("Error:Invalid URL");
const QString connectionTimeout = QStringLiteral("Error:Connection Timeout");
const QString noData = QStringLiteral("Error:No data was returned");

// One manager per thread, deleted when its thread ends. The application thread's goes
// while the application object still exists: its network thread shuts down TLS sockets,
// which needs the application.
struct ThreadManager {
    QNetworkAccessManager *manager = nullptr;
    ~ThreadManager() { delete manager; }
};

thread_local ThreadManager t_holder;

void deleteApplicationThreadManager()
{
    delete t_holder.manager;
    t_holder.manager = nullptr;
}

QNetworkAccessManager &threadManager()
{
    if (!t_holder.manager) {
        t_holder.manager = new QNetworkAccessManager;
        const QCoreApplication *app = QCoreApplication::instance();
        if (app && app->thread() == QThread::currentThread())
            qAddPostRoutine(deleteApplicationThreadManager);
    }
    return *t_holder.manager;
}

// Failures below HTTP itself (connection, TLS, proxy, malformed response): whatever bytes
// arrived are not an answer of the service.
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    const int code = int(error);
    return (code >= 1 && code < 200) || (code >= 300 && code < 400);
}

QByteArray formValue(const QString &value)
{
    // Fully encoded: a literal "+" in a form body reads back as a space.
    return QUrl::toPercentEncoding(value);
}

struct Result {
    QString error;
    QList<PacketJSONSet> sets;
};

// "HTTP 404 Not Found": the status line of the answer, for the causes below.
QString httpStatus(const QNetworkReply &reply)
{
    const QVariant code = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!code.isValid())
        return QStringLiteral("no HTTP status");
    QString status = QStringLiteral("HTTP ") + QString::number(code.toInt());
    const QString reason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    if (!reason.isEmpty())
        status += u' ' + reason;
    return status;
}

// The answer was no packet sets: "Error:No data was returned", then why.
QString noDataBecause(const QString &cause)
{
    return noData + QStringLiteral(": ") + cause;
}

Result interpretAnswer(QNetworkReply &reply, const QStringList &tlsErrors)
{
    if (isTransportFailure(reply.error())) {
        // Qt's text of a failed handshake names the first error only; every one is said.
        if (reply.error() == QNetworkReply::SslHandshakeFailedError && !tlsErrors.isEmpty())
            return {noDataBecause(QStringLiteral("TLS handshake failed: ") + tlsErrors.join(QStringLiteral("; "))), {}};
        return {noDataBecause(reply.errorString()), {}};
    }
    const QByteArray body = reply.readAll();
    if (body.isEmpty())
        return {noDataBecause(httpStatus(reply) + QStringLiteral(", with an empty answer")), {}};

    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(body);
    if (utf8.hasError())
        return {QStringLiteral("Error:The answer is not valid UTF-8 text"), {}};
    if (text.startsWith(QLatin1String("Error:")))
        return {text, {}};

    // A page that is no JSON at all (a proxy's or a web server's error page) says what it was.
    QJsonParseError parseError;
    QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        QString cause = httpStatus(reply);
        const QString type = reply.header(QNetworkRequest::ContentTypeHeader).toString().section(u';', 0, 0).trimmed();
        if (!type.isEmpty())
            cause += QStringLiteral(", a %1 page").arg(type);
        return {noDataBecause(cause + QStringLiteral(" that is not JSON")), {}};
    }
    Decoded<PacketJSONSet> decoded = decodePacketSetArray(body);
    if (!decoded.ok())
        return {QStringLiteral("Error:") + decoded.error, {}};
    return {QString(), std::move(decoded.values)};
}

} // namespace

QString cloudBaseURL()
{
    const QString fromEnvironment = qEnvironmentVariable("WIRELARK_CLOUD_URL");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStringLiteral(WIRELARK_CLOUD_BASE_URL);
}

QString sanitizedUsername(const QString &username)
{
    // Code points, not UTF-16 units, so letters outside the BMP survive.
    std::u32string kept;
    for (const uint c : username.toUcs4()) {
        if (QChar::isLetterOrNumber(char32_t(c)) || QChar::isMark(char32_t(c)))
            kept.push_back(char32_t(c));
    }
    return QString::fromUcs4(kept.data(), qsizetype(kept.size())).toLower();
}

void fetchPacketSets(const QString &url, const QString &username, const QString &password,
                     const FetchCompletion &completion)
{
    fetchPacketSets(threadManager(), url, username, password, completion);
}

void fetchPacketSets(QNetworkAccessManager &manager, const QString &url, const QString &username,
                     const QString &password, const FetchCompletion &completion)
{
    // The suffix looks at the name as typed, the method at its reduced form.
    QString text = url;
    if (username.isEmpty() && !text.endsWith(QLatin1String("json"))) {
        if (!text.endsWith(u'/'))
            text += u'/';
        text += QLatin1String("json");
    }
    if (!text.toLower().startsWith(QLatin1String("https://"))) {
        completion(mustBeHttps, {});
        return;
    }
    const QUrl target(text, QUrl::StrictMode);
    if (!target.isValid() || target.host().isEmpty()) {
        completion(invalidUrl, {});
        return;
    }

    const QString reducedName = sanitizedUsername(username);
    QNetworkRequest request(target);
    request.setTransferTimeout(transferTimeoutMs);

    QNetworkReply *reply = nullptr;
    if (!reducedName.isEmpty()) {
        const QString encodedPassword = QString::fromLatin1(password.toUtf8().toBase64());
        QUrlQuery form;
        form.addQueryItem(QStringLiteral("un"), QString::fromLatin1(formValue(reducedName)));
        form.addQueryItem(QStringLiteral("pw64"), QString::fromLatin1(formValue(encodedPassword)));
        // Qt would send this type anyway, with a warning; it is what the body is.
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QStringLiteral("application/x-www-form-urlencoded"));
        reply = manager.post(request, form.query(QUrl::FullyEncoded).toUtf8());
    } else {
        reply = manager.get(request);
    }

    QStringList tlsErrors;
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [&tlsErrors](const QList<QSslError> &errors) {
        for (const QSslError &error : errors)
            tlsErrors << error.errorString();
    });

    QEventLoop loop;
    QTimer cap;
    cap.setSingleShot(true);
    // A coarse timer may fire a quarter of a second late; the cap is a promise to the screen.
    cap.setTimerType(Qt::PreciseTimer);
    QObject::connect(&cap, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    cap.start(answerCapMs);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    if (!reply->isFinished()) {
        // Too late: nothing the reply does from now on may reach the caller. Abort before
        // disconnecting, since the abort itself travels through the reply's signals.
        reply->abort();
        reply->disconnect();
        reply->deleteLater();
        completion(connectionTimeout, {});
        return;
    }

    const Result result = interpretAnswer(*reply, tlsErrors);
    reply->deleteLater();
    completion(result.error, result.sets);
}
