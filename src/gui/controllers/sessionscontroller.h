#pragma once

#include "packet/packet.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class PacketNetwork;
class StreamSession;
class ViewContext;

/// The sessions that stay open, for the traffic screen's pane and the "Send in session"
/// actions of the packet list and the editor: which sessions are open and their state (peer,
/// method, opened, bytes in and out, idle time), opening one for a packet, sending a packet
/// through one, closing one. Works with whatever it has been given so far: without an engine
/// there are no sessions and the actions do nothing.
class SessionsController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("application/qmltypes.h")
    Q_PROPERTY(PacketNetwork *network READ network WRITE setNetwork NOTIFY networkChanged)
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY viewContextChanged)
    /// One map per open session, oldest first: id, shortId, peer, method, state, opened
    /// ("14:05:09"), bytesIn, bytesOut, idle ("12 s"), summary (all of it in one line, for a
    /// screen reader), canSend (not closing yet), closeName (the Close button's accessible name).
    Q_PROPERTY(QVariantList sessions READ sessions NOTIFY sessionsChanged)
    Q_PROPERTY(int count READ count NOTIFY sessionsChanged)
    /// What the last action did ("Session to 127.0.0.1:7000 opened", "The session to … has
    /// closed"), for a banner; empty until then.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    /// The message tells of a failure (it stays until dismissed).
    Q_PROPERTY(bool messageFailed READ messageFailed NOTIFY messageChanged)

public:
    explicit SessionsController(QObject *parent = nullptr);

    PacketNetwork *network() const { return m_network; }
    void setNetwork(PacketNetwork *network);
    ViewContext *viewContext() const { return m_viewContext; }
    void setViewContext(ViewContext *context);

    QVariantList sessions() const;
    int count() const;
    QString message() const { return m_message; }
    bool messageFailed() const { return m_messageFailed; }

    /// Opens a session to `packet`'s destination (a Packet value) and sends its payload
    /// through it once open. The session's id, empty when nothing was opened (no engine,
    /// or the packet is not TCP or SSL: the message says so).
    Q_INVOKABLE QString openSession(const QVariant &packet);
    /// Sends `packet`'s payload through the open session `id`. False when it is not open.
    Q_INVOKABLE bool sendInSession(const QString &id, const QVariant &packet);
    /// Closes the session `id` by the user.
    Q_INVOKABLE void closeSession(const QString &id);
    /// "SSL · 127.0.0.1:8883": how the actions name a session.
    Q_INVOKABLE QString sessionLabel(const QString &id) const;
    Q_INVOKABLE void dismissMessage();

Q_SIGNALS:
    void networkChanged();
    void viewContextChanged();
    void sessionsChanged();
    void messageChanged();

private:
    void watch(StreamSession *session);
    void setMessage(const QString &message, bool failed = false);

    QPointer<PacketNetwork> m_network;
    QPointer<ViewContext> m_viewContext;
    // Refreshes the idle times once a second while a session is open.
    QTimer m_tick;
    QString m_message;
    bool m_messageFailed = false;
    // The sessions whose changes are followed.
    QSet<const QObject *> m_watched;
};
