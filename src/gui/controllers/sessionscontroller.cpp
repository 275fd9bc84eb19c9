/*
 * Shows the engine's open stream sessions to QML as a list of ready-made texts and carries out the
 * user's actions on them. Rows are not cached: sessions() rebuilds them from the engine on each
 * read, so sessionsChanged is all that is needed to refresh the view. That signal comes from the
 * engine, from each watched session and from a one-second tick that keeps idle times moving.
 * Outcomes of actions and the ends of sessions both go through setMessage(), which holds one
 * message at a time.
 */
#include "controllers/sessionscontroller.h"

#include "engine/packetnetwork.h"
#include "store/viewcontext.h"

#include <QLocale>

namespace {

// Traditional format counts in steps of 1024 with the familiar unit names: 1536 gives "1.5 kB" in
// an English locale.
QString byteCount(qint64 bytes)
{
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

// Rounds down to whole seconds and changes form at one minute: 59999 ms gives "59 s", 125000 ms
// gives "2 min 5 s".
QString idleText(qint64 ms)
{
    const qint64 seconds = ms / 1000;
    if (seconds < 60)
        return SessionsController::tr("%1 s").arg(seconds);
    return SessionsController::tr("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
}

} // namespace

SessionsController::SessionsController(QObject *parent)
    : QObject(parent)
{
    // Only set up here; the engine's sessionsChanged handler in setNetwork() starts and stops it.
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &SessionsController::sessionsChanged);
}

void SessionsController::setNetwork(PacketNetwork *network)
{
    if (m_network == network)
        return;
    if (m_network)
        m_network->disconnect(this);
    m_network = network;
    if (m_network) {
        // New sessions are watched before the signal goes on, so by the time QML rereads the list
        // their later changes are already followed.
        connect(m_network, &PacketNetwork::sessionsChanged, this, [this] {
            for (StreamSession *session : m_network->sessions())
                watch(session);
            if (count() > 0)
                m_tick.start();
            else
                m_tick.stop();
            Q_EMIT sessionsChanged();
        });
        // Sessions opened before this engine was set need watching too, without waiting for its
        // next sessionsChanged.
        for (StreamSession *session : m_network->sessions())
            watch(session);
    }
    Q_EMIT networkChanged();
    Q_EMIT sessionsChanged();
}

void SessionsController::setViewContext(ViewContext *context)
{
    if (m_viewContext == context)
        return;
    m_viewContext = context;
    Q_EMIT viewContextChanged();
}

void SessionsController::watch(StreamSession *session)
{
    // Once per session: a second connection would report every change twice.
    if (m_watched.contains(session))
        return;
    m_watched.insert(session);
    // Drops the pointer with its object; otherwise a later session at the same address would count
    // as watched and never be connected. The pointer serves only as a key here.
    connect(session, &QObject::destroyed, this, [this, session] { m_watched.remove(session); });
    connect(session, &StreamSession::changed, this, &SessionsController::sessionsChanged);
    // A failure is tested first, so its reason wins over whoever closed the session; only that
    // case is marked as failed.
    connect(session, &StreamSession::finished, this, [this, session] {
        const QString peer = session->method() + QStringLiteral(" · ") + session->peerText();
        if (!session->failure().isEmpty())
            setMessage(tr("The session to %1 failed: %2").arg(peer, session->failure()), true);
        else if (session->closedBy() == SessionMark::Closer::Peer)
            setMessage(tr("%1 closed the session").arg(peer));
        else if (session->closedBy() == SessionMark::Closer::Idle)
            setMessage(tr("The session to %1 closed after its idle time").arg(peer));
        else
            setMessage(tr("The session to %1 is closed").arg(peer));
    });
}

QVariantList SessionsController::sessions() const
{
    QVariantList list;
    if (!m_network)
        return list;
    for (const StreamSession *session : m_network->sessions()) {
        QVariantMap row;
        // An invalid opening time gives an empty text, which also leaves "since" out of the
        // summary below.
        const QString opened = session->openedAt().isValid()
            ? QLocale().toString(session->openedAt().time(), QStringLiteral("HH:mm:ss"))
            : QString();
        // Whatever is neither Open nor Connecting is shown as Closing.
        const QString state = session->state() == StreamSession::State::Open ? tr("Open")
            : session->state() == StreamSession::State::Connecting            ? tr("Connecting")
                                                                               : tr("Closing");
        row[QStringLiteral("id")] = session->id();
        row[QStringLiteral("shortId")] = session->id().left(8);
        row[QStringLiteral("peer")] = session->peerText();
        row[QStringLiteral("method")] = session->method();
        row[QStringLiteral("state")] = state;
        row[QStringLiteral("opened")] = opened;
        row[QStringLiteral("bytesIn")] = byteCount(session->bytesIn());
        row[QStringLiteral("bytesOut")] = byteCount(session->bytesOut());
        row[QStringLiteral("idle")] = idleText(session->idleMs());
        // One arg() call fills all the places in a single pass, so a "%" sequence inside a peer
        // text is not replaced again. The fourth value brings its own leading space, or is empty.
        row[QStringLiteral("summary")] =
            tr("%1 session to %2, %3%4, %5 in, %6 out, idle %7")
                .arg(session->method(), session->peerText(), state,
                     opened.isEmpty() ? QString() : tr(" since %1").arg(opened), byteCount(session->bytesIn()),
                     byteCount(session->bytesOut()), idleText(session->idleMs()));
        // True while still connecting as well; only Closing rules sending out.
        row[QStringLiteral("canSend")] = session->state() != StreamSession::State::Closing;
        row[QStringLiteral("closeName")] = tr("Close the session to %1").arg(session->peerText());
        list << row;
    }
    return list;
}

int SessionsController::count() const
{
    return m_network ? int(m_network->sessions().size()) : 0;
}

QString SessionsController::openSession(const QVariant &value)
{
    if (!m_network || !value.canConvert<Packet>())
        return {};
    const Packet packet = value.value<Packet>();
    // Refused before the engine is asked, with a message that names the packet and its method.
    if (!methodWords(packet.tcporudp).sendsStream()) {
        setMessage(tr("A session needs TCP or SSL; “%1” goes by %2.").arg(packet.name, packet.tcporudp), true);
        return {};
    }
    // The traffic sink is set before the session opens, so it is in place when the session starts.
    if (m_viewContext)
        m_network->setTrafficSink(m_viewContext);
    StreamSession *session = m_network->openSession(packet, true);
    if (!session)
        return {};
    // Harmless if the engine's sessionsChanged already led here, since watch() skips known
    // sessions.
    watch(session);
    setMessage(tr("Opening a session to %1 · %2").arg(session->method(), session->peerText()));
    return session->id();
}

bool SessionsController::sendInSession(const QString &id, const QVariant &value)
{
    if (!m_network || !value.canConvert<Packet>())
        return false;
    StreamSession *session = m_network->session(id);
    // An unknown id and a send the session refuses end in the same message.
    if (!session || !session->send(value.value<Packet>())) {
        setMessage(tr("That session is no longer open."), true);
        return false;
    }
    setMessage(tr("Sent through the session to %1 · %2").arg(session->method(), session->peerText()));
    return true;
}

void SessionsController::closeSession(const QString &id)
{
    if (!m_network)
        return;
    // An unknown id is ignored. No message is set here: the finished handler in watch() reports
    // the end.
    if (StreamSession *session = m_network->session(id))
        session->close();
}

QString SessionsController::sessionLabel(const QString &id) const
{
    const StreamSession *session = m_network ? m_network->session(id) : nullptr;
    return session ? session->method() + QStringLiteral(" · ") + session->peerText() : QString();
}

void SessionsController::dismissMessage()
{
    setMessage(QString());
}

void SessionsController::setMessage(const QString &message, bool failed)
{
    // Set before any messageChanged, since both properties share that signal and QML may read them
    // together.
    m_messageFailed = failed;
    // The same text again is said anew.
    if (m_message == message && !message.isEmpty()) {
        // Passing through the empty text makes bindings see a change when the same message
        // repeats. An empty message is exempt, as there is nothing to say again.
        m_message.clear();
        Q_EMIT messageChanged();
    }
    m_message = message;
    Q_EMIT messageChanged();
}
