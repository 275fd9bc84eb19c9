/*
 * Drives one QSslSocket, plain or encrypted, from the connect request to a single end, and writes
 * a traffic record at each stage. Socket signals move the state from Connecting through
 * becomeOpen() to Open; sends wait in m_queued, pass to the socket and m_pending, and are recorded
 * once the byte counters show them written. Both ways to finish, fail() and finishClosed(), write
 * their record first and then meet in end(), which sets m_ended and queues finished(). Socket
 * calls can emit signals before they return, so state is set, or the signals disconnected, before
 * the socket is told to close.
 */
#include "engine/streamsession.h"

#include "engine/tlspeer.h"
#include "engine/trafficrecorder.h"
#include "packet/payload.h"

#include <QHostAddress>
#include <QSslError>
#include <QSslSocket>

namespace {

// Bounds what one block can buffer; a block is whatever arrived up to this.
constexpr qint64 kMaxBlock = 1 << 20;

/// Marks the records made while it lives as the session's.
class SessionRecordScope
{
public:
    // The mark sits on the shared recorder, and the destructor clears it rather than restoring an
    // earlier one. Scopes must therefore not overlap, and each should enclose just the record call
    // it is for.
    SessionRecordScope(TrafficRecorder &recorder, const SessionMark &mark)
        : m_recorder(recorder)
    {
        m_recorder.setSessionMark(mark.toStoreText());
    }
    ~SessionRecordScope() { m_recorder.setSessionMark(std::nullopt); }
    SessionRecordScope(const SessionRecordScope &) = delete;
    SessionRecordScope &operator=(const SessionRecordScope &) = delete;

private:
    TrafficRecorder &m_recorder;
};

// Fractions are kept and trailing zeros are not: 1500 ms reads "1.5" and 10000 ms reads "10".
QString secondsText(std::chrono::milliseconds duration)
{
    return QString::number(double(duration.count()) / 1000.0);
}

} // namespace

StreamSession::StreamSession(const Packet &packet, TrafficRecorder &recorder, Timeouts timeouts, QObject *parent)
    : QObject(parent), m_packet(packet), m_recorder(recorder), m_timeouts(timeouts), m_socket(new QSslSocket(this))
{
    // This comes before method() on the next line, which reads m_secure to choose between "SSL"
    // and "TCP".
    m_secure = methodWords(packet.tcporudp).streamIsSecure();
    m_packet.tcporudp = method();
    if (!m_secure)
        m_packet.tls = TlsOptions();
    m_mark.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_lastTraffic.start();

    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(m_timeouts.connect);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_state != State::Connecting)
            return;
        const QString seconds = secondsText(m_timeouts.connect);
        // onConnected() stores the peer port, so a nonzero value means the TCP connection is up
        // and only the handshake was left unanswered.
        if (m_peerPort != 0)
            fail(QStringLiteral("TLS handshake failed: no answer to the handshake within %1 s").arg(seconds), true);
        else
            fail(QStringLiteral("Failed to connect: no answer within %1 s").arg(seconds), false);
    });
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] {
        // close() leaves this timer running, so it can still fire during a close; the state check
        // makes that tick harmless.
        if (m_state != State::Open)
            return;
        qCInfo(lcNetwork).noquote() << QStringLiteral("Session %1 idle for %2 s, closing")
                                           .arg(m_mark.shortId(), secondsText(m_timeouts.idle));
        // The closer and the state are set before disconnectFromHost(), because onDisconnected()
        // may run inside that call and reads both to name who closed the session.
        m_closing = SessionMark::Closer::Idle;
        m_state = State::Closing;
        Q_EMIT changed();
        m_socket->disconnectFromHost();
    });

    QSslSocket *socket = m_socket;
    socket->setReadBufferSize(kMaxBlock);
    connect(socket, &QSslSocket::connected, this, &StreamSession::onConnected);
    connect(socket, &QSslSocket::encrypted, this, &StreamSession::onEncrypted);
    connect(socket, &QSslSocket::sslErrors, this, &StreamSession::onSslErrors);
    connect(socket, &QSslSocket::handshakeInterruptedOnError, this, [this](const QSslError &error) {
        fail(QStringLiteral("TLS handshake failed: ") + withClientCertificateHint(m_packet.tls, error.errorString()),
             true);
    });
    connect(socket, &QSslSocket::readyRead, this, &StreamSession::onReadyRead);
    connect(socket, &QSslSocket::bytesWritten, this, &StreamSession::onBytesWritten);
    // Encrypted counts include TLS overhead and cannot be compared with m_handedOver, so 0 is
    // passed: this signal only repeats the check for empty buffers.
    connect(socket, &QSslSocket::encryptedBytesWritten, this, [this](qint64) { onBytesWritten(0); });
    connect(socket, &QSslSocket::errorOccurred, this, &StreamSession::onError);
    connect(socket, &QSslSocket::disconnected, this, &StreamSession::onDisconnected);
}

StreamSession::~StreamSession()
{
    // abort() can emit disconnected(), which would write a record and emit signals from an object
    // being destroyed. Destruction itself records no closing; closeNow() does.
    m_socket->disconnect(this);
    m_socket->abort();
}

QString StreamSession::stateText() const
{
    switch (m_state) {
    case State::Connecting:
        return QStringLiteral("Connecting");
    case State::Open:
        return QStringLiteral("Open");
    case State::Closing:
        return QStringLiteral("Closing");
    case State::Closed:
        break;
    }
    return QStringLiteral("Closed");
}

QString StreamSession::peerText() const
{
    // A colon marks an IPv6 address: "::1" with port 443 becomes "[::1]:443", which keeps the port
    // distinguishable.
    const QString host = m_packet.toip.contains(u':') ? u'[' + m_packet.toip + u']' : m_packet.toip;
    return host + u':' + QString::number(m_packet.port);
}

SessionMark StreamSession::markFor(SessionMark::Event event) const
{
    SessionMark mark = m_mark;
    mark.event = event;
    return mark;
}

// The name and payload texts come from `named`, while destination, method and TLS options are the
// session's, so a send cannot be recorded under another destination.
Packet StreamSession::recordPacket(const Packet &named) const
{
    Packet packet = named;
    packet.toip = m_packet.toip;
    packet.port = m_packet.port;
    packet.tcporudp = m_packet.tcporudp;
    packet.tls = m_packet.tls;
    return packet;
}

bool StreamSession::start()
{
    const auto port = quint16(m_packet.port);
    qCInfo(lcNetwork).noquote() << QStringLiteral("Session %1: connecting to %2 (%3)")
                                       .arg(m_mark.shortId(), peerText(), method());
    // The timer starts ahead of the checks below; if one of them fails, end() stops it again.
    m_connectTimer.start();
    if (!m_packet.hasSendablePort()) {
        fail(QStringLiteral("Port out of range"), false);
        return false;
    }
    if (m_secure) {
        const TlsOptions &tls = m_packet.tls;
        // Options that are all default leave the socket's configuration untouched.
        if (!tls.isDefault()) {
            QSslConfiguration configuration = m_socket->sslConfiguration();
            if (const auto error = applyTlsOptions(tls, configuration)) {
                fail(QStringLiteral("TLS not started: ") + *error, false);
                return false;
            }
            m_socket->setSslConfiguration(configuration);
        }
        // A server name replaces the host as the name the peer's certificate is verified against;
        // the connection still goes to toip.
        if (tls.serverName.isEmpty())
            m_socket->connectToHostEncrypted(m_packet.toip, port);
        else
            m_socket->connectToHostEncrypted(m_packet.toip, port, tls.serverName);
    } else {
        m_socket->connectToHost(m_packet.toip, port);
    }
    // The socket may report an error within the connect call; fail() has then already run and set
    // m_ended.
    return !m_ended;
}

void StreamSession::onConnected()
{
    m_peerHost = hostText(m_socket->peerAddress());
    m_peerPort = m_socket->peerPort();
    m_localPort = m_socket->localPort();
    // A secure session stays in Connecting here, with the connect timer still running, until
    // onEncrypted().
    if (!m_secure)
        becomeOpen();
}

void StreamSession::onSslErrors(const QList<QSslError> &errors)
{
    if (errors.isEmpty())
        return;
    // The certificate is kept before the decision, since fail() puts it into the failure record.
    m_peerCertificate = handshakePeerCertificate(*m_socket, errors);
    if (const auto refusal = tlsErrorsRefusal(m_packet.tls, m_peerCertificate, errors)) {
        fail(QStringLiteral("TLS handshake failed: ") + *refusal, true);
        return;
    }
    // Accepted errors are remembered so that the opening and the later traffic records can list
    // them.
    for (const QSslError &error : errors)
        m_ignoredErrors << error.errorString();
    // Qt honours this only while the sslErrors() signal is being handled, so the decision cannot
    // be put off to a later event.
    m_socket->ignoreSslErrors();
}

void StreamSession::onEncrypted()
{
    m_peerCertificate = m_socket->peerCertificate();
    // A handshake without certificate errors never passes through onSslErrors(), so the pin is
    // checked here before any secure session opens.
    if (const auto refusal = pinRefusal(m_packet.tls, m_peerCertificate)) {
        fail(QStringLiteral("TLS handshake failed: ") + *refusal, true);
        return;
    }
    becomeOpen();
}

void StreamSession::becomeOpen()
{
    if (m_state != State::Connecting)
        return;
    m_connectTimer.stop();
    m_state = State::Open;
    m_openedAt = QDateTime::currentDateTime();
    qCInfo(lcNetwork).noquote() << QStringLiteral("Session %1 open to %2, port %3")
                                       .arg(m_mark.shortId(), m_peerHost, QString::number(m_peerPort));
    {
        // The packet given at construction supplies only the destination and options. Its payload
        // is cleared because opening a session sends none of it.
        Packet opening = recordPacket(m_packet);
        opening.hexstring.clear();
        opening.asciistring.clear();
        const SessionRecordScope scope(m_recorder, markFor(SessionMark::Event::Opened));
        if (m_secure)
            m_recorder.recordSent(opening, securedTlsDetails(m_packet.tls, *m_socket, m_peerCertificate, m_ignoredErrors));
        else
            m_recorder.recordSent(opening);
    }
    touch();
    // A slot that calls send() here finds the state Open and flushes the queue with its own bytes
    // last, so earlier sends keep their place.
    Q_EMIT opened();
    writeQueued();
    // Bytes that came with the handshake or the connection are the first block.
    if (m_socket->bytesAvailable() > 0)
        onReadyRead();
}

bool StreamSession::send(const Packet &packet)
{
    return send(hexToData(packet.hexstring), packet);
}

// Both states take the same path through m_queued, which keeps sends in order; while connecting
// they simply stay there until becomeOpen().
bool StreamSession::send(const QByteArray &bytes, const Packet &packet)
{
    if (m_state == State::Closing || m_state == State::Closed)
        return false;
    m_queued.emplace_back(bytes, packet);
    if (m_state == State::Open)
        writeQueued();
    return true;
}

void StreamSession::writeQueued()
{
    while (!m_queued.empty()) {
        auto [bytes, named] = std::move(m_queued.front());
        m_queued.pop_front();
        Packet packet = recordPacket(named);
        // Text forms that already decode to these bytes are kept as written; otherwise both are
        // rebuilt so that the record shows what was really sent.
        if (hexToData(packet.hexstring) != bytes) {
            packet.hexstring = bytesToHex(bytes);
            packet.asciistring = bytesToAscii(bytes);
        }
        if (!bytes.isEmpty())
            m_socket->write(bytes);
        // Ends are running totals over the session: sends of 5 and then 3 bytes get the ends 5 and
        // 8. An empty send shares the end of the one before it.
        m_handedOver += bytes.size();
        m_pending.push_back({m_handedOver, packet});
    }
    // An empty send causes no bytesWritten() signal, so without this call it could stay unrecorded
    // until other traffic came.
    onBytesWritten(0);
}

void StreamSession::onBytesWritten(qint64 bytes)
{
    m_written += bytes;
    // Written means on its way to the peer: nothing left in Qt's buffers (for TLS, the
    // encrypted buffer too).
    const bool flushed = m_socket->bytesToWrite() == 0 && m_socket->encryptedBytesToWrite() == 0;
    recordWrittenSends(flushed);
}

void StreamSession::recordWrittenSends(bool all)
{
    // With ends 5 and 8 and 6 bytes written, the first send is recorded and the second waits for
    // byte 8 or for empty buffers.
    while (!m_pending.empty() && (all || m_pending.front().end <= m_written)) {
        // The entry leaves the queue before anything is emitted, so a slot that sends again does
        // not meet it a second time.
        const PendingSend done = std::move(m_pending.front());
        m_pending.pop_front();
        const qint64 size = hexToData(done.packet.hexstring).size();
        // The round trip of what answers it starts here, before the record is made.
        m_lastSentClock.start();
        {
            const SessionRecordScope scope(m_recorder, markFor(SessionMark::Event::Traffic));
            m_lastSentId = m_secure ? m_recorder.recordSent(done.packet, securedTlsDetails(m_packet.tls, *m_socket,
                                                                                            m_peerCertificate,
                                                                                            m_ignoredErrors))
                                    : m_recorder.recordSent(done.packet);
        }
        m_bytesOut += size;
        touch();
        Q_EMIT sent(size);
    }
    // Empty buffers prove that everything handed over has gone, so the counter is brought level
    // with the total that later ends build on.
    if (all)
        m_written = m_handedOver;
}

void StreamSession::onReadyRead()
{
    // Bytes that arrive before the session is open stay in the socket; becomeOpen() reads them
    // after the opening record. Blocks are still taken while Closing.
    if (m_state == State::Connecting || m_state == State::Closed)
        return;
    const QByteArray bytes = m_socket->readAll();
    if (bytes.isEmpty())
        return;
    std::optional<ReplyLink> answers;
    // The id is null until a first send is recorded, and such blocks answer nothing. The clock is
    // not restarted by a block, so several blocks after one send all link to it with growing
    // times; 2,500,000 ns gives 2.5 ms.
    if (!m_lastSentId.isNull())
        answers = ReplyLink{m_lastSentId, double(m_lastSentClock.nsecsElapsed()) / 1e6};
    {
        const SessionRecordScope scope(m_recorder, markFor(SessionMark::Event::Traffic));
        m_recorder.recordDataRead(m_peerHost, m_peerPort, m_localPort, bytes, m_secure, answers,
                                  m_secure ? std::optional<TlsDetails>(securedTlsDetails(
                                                 m_packet.tls, *m_socket, m_peerCertificate, m_ignoredErrors))
                                           : std::nullopt);
    }
    m_bytesIn += bytes.size();
    touch();
    Q_EMIT received(bytes);
}

void StreamSession::onError()
{
    if (m_ended)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    if (m_state == State::Connecting) {
        // Between the TCP connection and the end of the handshake any error is the handshake's.
        if (m_secure && m_peerPort != 0)
            fail(QStringLiteral("TLS handshake failed: ")
                     + withClientCertificateHint(m_packet.tls, m_socket->errorString()),
                 true);
        else
            fail(QStringLiteral("Failed to connect: ") + m_socket->errorString(), false);
        return;
    }
    // The peer closing is the session's end, recorded once the socket says it disconnected.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    fail(QStringLiteral("Session error: ") + m_socket->errorString(), false);
}

void StreamSession::onDisconnected()
{
    if (m_ended)
        return;
    // What came with the close is the session's last block.
    if (m_socket->bytesAvailable() > 0)
        onReadyRead();
    // Only sends covered by the byte count are recorded, since bytes left in the buffers can no
    // longer go out.
    recordWrittenSends(false);
    if (!m_pending.empty()) {
        // With 100 bytes handed over and 60 written, the failure names 40 bytes.
        const qint64 unsent = m_handedOver - m_written;
        m_pending.clear();
        fail(QStringLiteral("Connection closed before %1 bytes were written").arg(unsent), false);
        return;
    }
    finishClosed(m_state == State::Closing ? m_closing : SessionMark::Closer::Peer);
}

void StreamSession::close()
{
    if (m_state == State::Closing || m_state == State::Closed)
        return;
    // Before the session opens nothing can be flushed: queued sends are dropped and the connection
    // is aborted. Disconnecting the signals first keeps onDisconnected() from recording a second
    // closing.
    if (m_state == State::Connecting) {
        m_queued.clear();
        m_socket->disconnect(this);
        m_socket->abort();
        finishClosed(SessionMark::Closer::You);
        return;
    }
    qCInfo(lcNetwork).noquote() << QStringLiteral("Session %1: closing").arg(m_mark.shortId());
    m_closing = SessionMark::Closer::You;
    m_state = State::Closing;
    Q_EMIT changed();
    // Qt writes out its buffered data before it disconnects; onDisconnected() then records the
    // closing.
    m_socket->disconnectFromHost();
}

// Unlike close(), this also cuts short a close in progress. Sends already written in full are
// recorded ahead of the closing, and abort() discards what is still buffered.
void StreamSession::closeNow()
{
    if (m_ended)
        return;
    recordWrittenSends(false);
    m_socket->disconnect(this);
    m_socket->abort();
    finishClosed(SessionMark::Closer::You);
}

void StreamSession::touch()
{
    m_lastTraffic.start();
    // A zero time-out never starts the timer, and a session that is already closing does not
    // re-arm it.
    if (m_state == State::Open && m_timeouts.idle.count() > 0)
        m_idleTimer.start(m_timeouts.idle);
    Q_EMIT changed();
}

void StreamSession::fail(const QString &cause, bool tlsFailure)
{
    if (m_ended)
        return;
    qCInfo(lcNetwork).noquote() << QStringLiteral("Session %1 to %2: %3").arg(m_mark.shortId(), peerText(), cause);
    m_failure = cause;
    {
        // The record is made while the socket is still intact, because the TLS details are read
        // from it; abort() comes after.
        Packet failed = recordPacket(m_packet);
        failed.hexstring.clear();
        failed.asciistring.clear();
        const SessionRecordScope scope(m_recorder, markFor(SessionMark::Event::Failed));
        if (tlsFailure)
            m_recorder.recordFailure(failed, cause,
                                     connectionTlsDetails(*m_socket, m_peerCertificate, false, false,
                                                          QStringLiteral("failed: ") + cause));
        else
            m_recorder.recordFailure(failed, cause);
    }
    m_socket->disconnect(this);
    m_socket->abort();
    end();
}

void StreamSession::finishClosed(SessionMark::Closer by)
{
    m_closedBy = by;
    SessionMark mark = markFor(SessionMark::Event::Closed);
    mark.by = by;
    // The idle time-out goes into the mark whoever closed the session; `by` tells whether it was
    // the cause.
    mark.idleSeconds = double(m_timeouts.idle.count()) / 1000.0;
    qCInfo(lcNetwork).noquote() << mark.line();
    {
        Packet closing = recordPacket(m_packet);
        closing.hexstring.clear();
        closing.asciistring.clear();
        const SessionRecordScope scope(m_recorder, mark);
        m_recorder.recordSent(closing);
    }
    end();
}

void StreamSession::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_state = State::Closed;
    m_connectTimer.stop();
    m_idleTimer.stop();
    m_queued.clear();
    Q_EMIT changed();
    // Queued, so that an owner deleting the session in its slot does not do so beneath a socket
    // handler or start() still on the stack.
    QMetaObject::invokeMethod(this, &StreamSession::finished, Qt::QueuedConnection);
}
