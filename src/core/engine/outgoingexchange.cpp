#include "engine/outgoingexchange.h"

#include "packet/payload.h"
#include "engine/tlspeer.h"
#include "engine/trafficrecorder.h"

#include <QSslCipher>
#include <QSslError>
#include <QSslSocket>

namespace {
// Bounds what one unanswered read can buffer; "one read" is whatever arrived up to this.
constexpr qint64 kMaxRead = 1 << 20;

/// A connect request that could not even start. A refusal, or a name that does not resolve,
/// is the connection's outcome, even when Qt reports it before connectToHost returns: such an
/// exchange is watched and retired as "Failed to connect".
bool rejectedAtOnce(const QAbstractSocket &socket)
{
    if (socket.state() != QAbstractSocket::UnconnectedState)
        return false;
    switch (socket.error()) {
    case QAbstractSocket::UnknownSocketError:
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::NetworkError:
        return false;
    default:
        return true;
    }
}
} // namespace

OutgoingExchange::OutgoingExchange(const Packet &packet, TrafficRecorder &recorder, Timeouts timeouts,
                                   QObject *parent)
    : QObject(parent), m_packet(packet), m_recorder(recorder), m_socket(new QSslSocket(this))
{
    m_secure = methodWords(packet.tcporudp).streamIsSecure();
    m_payload = hexToData(packet.hexstring);
    // Precise, as the watch's timer is: a time-out must fire before the watch ends the exchange.
    m_replyTimer.setTimerType(Qt::PreciseTimer);
    m_handshakeTimer.setTimerType(Qt::PreciseTimer);
    m_replyTimer.setSingleShot(true);
    m_replyTimer.setInterval(timeouts.reply);
    connect(&m_replyTimer, &QTimer::timeout, this, [this] {
        m_readDone = true;
        settleIfOver();
    });
    m_handshakeTimer.setSingleShot(true);
    m_handshakeTimer.setInterval(timeouts.handshake);
    if (timeouts.connect.count() > 0) {
        m_connectTimer.setTimerType(Qt::PreciseTimer);
        m_connectTimer.setSingleShot(true);
        m_connectTimer.setInterval(timeouts.connect);
        connect(&m_connectTimer, &QTimer::timeout, this, [this] {
            if (m_connected)
                return;
            // The peer never answered the connect: the exchange is over, and its retirement
            // records the failure with how long it was given.
            m_connectTimedOut = true;
            m_closed = true;
            m_socket->abort();
            settleIfOver();
        });
    }
    connect(&m_handshakeTimer, &QTimer::timeout, this, &OutgoingExchange::onHandshakeTimeout);

    QSslSocket *socket = m_socket;
    socket->setReadBufferSize(kMaxRead);
    connect(socket, &QSslSocket::connected, this, &OutgoingExchange::onConnected);
    connect(socket, &QSslSocket::encrypted, this, &OutgoingExchange::onEncrypted);
    connect(socket, &QSslSocket::bytesWritten, this, &OutgoingExchange::onBytesWritten);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, [this](qint64) { onBytesWritten(0); });
    connect(socket, &QSslSocket::readyRead, this, &OutgoingExchange::onReplyReady);
    connect(socket, &QSslSocket::sslErrors, this, &OutgoingExchange::onSslErrors);
    connect(socket, &QSslSocket::handshakeInterruptedOnError, this,
            [this](const QSslError &error) { onTlsFailure(error.errorString()); });
    connect(socket, &QSslSocket::errorOccurred, this, &OutgoingExchange::onError);
    connect(socket, &QSslSocket::disconnected, this, [this] {
        m_closed = true;
        settleIfOver();
    });
}

OutgoingExchange::~OutgoingExchange()
{
    m_socket->disconnect(this);
    m_socket->abort();
}

bool OutgoingExchange::start()
{
    const auto port = quint16(m_packet.port);
    if (m_secure) {
        const TlsOptions &tls = m_packet.tls;
        if (!tls.isDefault()) {
            QSslConfiguration configuration = m_socket->sslConfiguration();
            if (const auto error = applyTlsOptions(tls, configuration)) {
                qCInfo(lcNetwork).noquote() << *error;
                m_socket->disconnect(this);
                m_recorder.recordFailure(m_packet, QStringLiteral("TLS not started: ") + *error);
                return false;
            }
            m_socket->setSslConfiguration(configuration);
        }
        if (tls.serverName.isEmpty())
            m_socket->connectToHostEncrypted(m_packet.toip, port);
        else
            m_socket->connectToHostEncrypted(m_packet.toip, port, tls.serverName);
    } else
        m_socket->connectToHost(m_packet.toip, port);
    if (rejectedAtOnce(*m_socket)) {
        qCInfo(lcNetwork).noquote() << m_socket->errorString();
        m_socket->disconnect(this);
        return false;
    }
    if (m_connectTimer.interval() > 0 && !m_connected)
        m_connectTimer.start();
    return true;
}

void OutgoingExchange::onConnected()
{
    m_connected = true;
    m_connectTimer.stop();
    m_connectedClock.start();
    m_peerHost = hostText(m_socket->peerAddress());
    m_peerPort = m_socket->peerPort();
    m_localPort = m_socket->localPort();
    qCInfo(lcNetwork).noquote()
        << QStringLiteral("Connected to host %1, port %2").arg(m_peerHost, QString::number(m_peerPort));
    // TLS is started by connectToHostEncrypted; the write and the read wait for the handshake,
    // which gets a time-out of its own: a peer that accepts and never answers must end.
    if (m_secure)
        m_handshakeTimer.start();
    else
        begin();
}

void OutgoingExchange::onSslErrors(const QList<QSslError> &errors)
{
    if (errors.isEmpty())
        return;
    m_peerCertificate = handshakePeerCertificate(*m_socket, errors);
    if (const auto refusal = tlsErrorsRefusal(m_packet.tls, m_peerCertificate, errors)) {
        onTlsFailure(*refusal);
        return;
    }
    for (const QSslError &error : errors)
        m_ignoredErrors << error.errorString();
    m_socket->ignoreSslErrors();
}

void OutgoingExchange::onEncrypted()
{
    m_handshakeTimer.stop();
    m_peerCertificate = m_socket->peerCertificate();
    if (const auto refusal = pinRefusal(m_packet.tls, m_peerCertificate)) {
        onTlsFailure(*refusal);
        m_socket->abort();
        return;
    }
    m_secured = true;
    begin();
}

TlsDetails OutgoingExchange::tlsDetails(bool verified, const QString &verification) const
{
    return connectionTlsDetails(*m_socket, m_peerCertificate, m_secured, verified, verification);
}

TlsDetails OutgoingExchange::securedDetails() const
{
    return securedTlsDetails(m_packet.tls, *m_socket, m_peerCertificate, m_ignoredErrors);
}

void OutgoingExchange::begin()
{
    if (m_begun)
        return;
    m_begun = true;
    m_replyTimer.start();
    if (!m_payload.isEmpty())
        m_socket->write(m_payload);
    onBytesWritten(0);
    // Bytes that came with the handshake or the connection are the reply already.
    if (m_socket->bytesAvailable() > 0)
        onReplyReady();
}

void OutgoingExchange::onBytesWritten(qint64 bytes)
{
    if (!m_begun || m_writeDone)
        return;
    m_written += bytes;
    // Written means on its way to the peer: every byte handed over and nothing left in Qt's
    // buffers (for TLS, the encrypted buffer too).
    if (m_written < m_payload.size() || m_socket->bytesToWrite() > 0 || m_socket->encryptedBytesToWrite() > 0)
        return;
    m_writeDone = true;
    // The round trip starts here, before the record is made: making it may commit a group.
    m_sentClock.start();
    m_sentId = m_secured ? m_recorder.recordSent(m_packet, securedDetails()) : m_recorder.recordSent(m_packet);
    settleIfOver();
}

void OutgoingExchange::onReplyReady()
{
    if (!m_begun || m_readDone)
        return;
    const QByteArray bytes = m_socket->readAll();
    if (bytes.isEmpty())
        return;
    // Bytes that came before the payload was out in full (a greeting) answer no send.
    std::optional<ReplyLink> answers;
    if (!m_sentId.isNull())
        answers = ReplyLink{m_sentId, double(m_sentClock.nsecsElapsed()) / 1e6};
    m_readDone = true;
    m_replyTimer.stop();
    QString host = m_peerHost;
    quint16 port = m_peerPort;
    if (m_socket->state() == QAbstractSocket::ConnectedState) {
        host = hostText(m_socket->peerAddress());
        port = m_socket->peerPort();
    } else if (host.isEmpty()) {
        host = m_packet.toip;
        port = quint16(m_packet.port);
    }
    const bool secured = m_secured || m_socket->isEncrypted();
    m_recorder.recordDataRead(host, port, m_localPort, bytes, secured, answers,
                              secured ? std::optional<TlsDetails>(securedDetails()) : std::nullopt);
    settleIfOver();
}

void OutgoingExchange::onError()
{
    // Any error between the TCP connection and the end of the handshake (the peer closing on
    // the client hello, say) is the handshake's failure too.
    const bool handshaking = m_secure && !m_secured && m_connected;
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error == QAbstractSocket::SslHandshakeFailedError || handshaking) {
        onTlsFailure(m_socket->errorString());
    } else if (m_secured && !m_readDone && !m_tlsFailureRecorded
               && (error == QAbstractSocket::SslInternalError || error == QAbstractSocket::SslInvalidUserDataError)) {
        // The peer refused the session after the handshake (a TLS 1.3 server that wanted a
        // client certificate says so only now): the send did not reach its application. Once
        // its answer was read, how the peer then ends the connection is no failure of the send.
        m_tlsFailureRecorded = true;
        const QString cause = QStringLiteral("TLS failed after the handshake: ")
            + withClientCertificateHint(m_packet.tls, m_socket->errorString());
        m_recorder.recordFailure(m_packet, cause, tlsDetails(false, QStringLiteral("failed: ") + m_socket->errorString()));
    }
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        m_closed = true;
    settleIfOver();
}

void OutgoingExchange::onTlsFailure(const QString &reported)
{
    if (m_tlsFailureRecorded)
        return;
    const QString description = withClientCertificateHint(m_packet.tls, reported);
    m_tlsFailureRecorded = true;
    m_handshakeTimer.stop();
    m_closed = true;
    // The peer answered at TCP level; the failure is the handshake's, not the connection's.
    m_connected = true;
    m_recorder.recordFailure(m_packet, QStringLiteral("TLS handshake failed: ") + description,
                             tlsDetails(false, QStringLiteral("failed: ") + description));
    settleIfOver();
}

void OutgoingExchange::onHandshakeTimeout()
{
    if (m_secured)
        return;
    const double seconds = double(m_handshakeTimer.interval()) / 1000.0;
    onTlsFailure(QStringLiteral("no answer to the handshake within %1 s").arg(seconds));
    m_socket->abort();
}

void OutgoingExchange::settleIfOver()
{
    if (m_settled)
        return;
    const bool over = m_closed || (m_readDone && (m_writeDone || !m_begun));
    if (!over)
        return;
    m_settled = true;
    Q_EMIT settled();
}

QString OutgoingExchange::unsentCause() const
{
    if (!m_connected && m_connectTimedOut)
        return QStringLiteral("Failed to connect within %1 s").arg(double(m_connectTimer.interval()) / 1000.0);
    if (!m_connected)
        return QStringLiteral("Failed to connect");
    // The watch ends a handshake its own time-out has not ended yet: the record says how long
    // the peer was given.
    const QString seconds = QString::number(double(m_connectedClock.elapsed()) / 1000.0, 'f', 1);
    if (m_secure && !m_secured)
        return QStringLiteral("TLS handshake failed: no answer to the handshake within %1 s").arg(seconds);
    if (m_closed && m_socket->error() != QAbstractSocket::UnknownSocketError)
        return QStringLiteral("Connection closed before the payload was written: ") + m_socket->errorString();
    return QStringLiteral("Payload not written in full within %1 s").arg(seconds);
}

void OutgoingExchange::retire()
{
    // An exchange whose payload never went out leaves a failure record with its cause, unless
    // its failure was recorded already (a TLS failure or the handshake's own time-out).
    if (!m_writeDone && !m_tlsFailureRecorded) {
        const QString cause = unsentCause();
        if (!m_connected) {
            qCInfo(lcNetwork).noquote()
                << QStringLiteral("Failed to connect: %1:%2").arg(m_packet.toip, QString::number(m_packet.port));
        } else {
            qCInfo(lcNetwork).noquote() << QStringLiteral("Not sent to %1:%2: %3")
                                               .arg(m_packet.toip, QString::number(m_packet.port), cause);
        }
        if (m_secure && m_connected)
            m_recorder.recordFailure(m_packet, cause, tlsDetails(false, QStringLiteral("failed: ") + cause));
        else
            m_recorder.recordFailure(m_packet, cause);
    }
    qCInfo(lcNetwork).noquote() << QStringLiteral("Removing connection to %1").arg(m_packet.toip);
    m_replyTimer.stop();
    m_handshakeTimer.stop();
    m_connectTimer.stop();
    m_socket->disconnect(this);
}
