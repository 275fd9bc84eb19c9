#pragma once

#include "packet/delivery.h"
#include "packet/packet.h"
#include "engine/udpreplymatcher.h"

#include <QHostAddress>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

class QSocketNotifier;
class QUdpSocket;
class Responder;
class TrafficRecorder;

/// The UDP server and the UDP sender: one socket, so that while the server is on datagrams
/// leave from its port and the replies to them arrive at it and are recorded. With the
/// server off a datagram leaves from a port the system chooses and no reply is heard. A
/// datagram from a peer that was sent to within the reply wait is recorded as the reply to
/// the newest such send (UdpReplyMatcher).
///
/// The server reads by itself, on a socket of its own (IPv6 taking IPv4 too, or IPv4 alone
/// where the system has no IPv6): up to kBatch datagrams in one system call, each into a
/// slot of the largest size a datagram can have, so none is ever cut short. Sends while the
/// server is on leave from that socket (writeDatagram()); with the server off, from a
/// QUdpSocket bound to a port the system chooses.
///
/// While the recorder is behind with its commits (TrafficRecorder::isBehind()) the server
/// stops reading, and reads again once it has caught up (caughtUp()): a flood beyond what
/// the store can commit stays in the socket's buffer, and what overflows it the system drops,
/// instead of piling up in memory.
///
/// The server can join multicast groups. A datagram to a group is recorded with the group;
/// to tell it from one to this host the destination of each datagram is read from the
/// packet information the socket asks for, in the same system call. Without a group that
/// information is not parsed.
class UdpListener : public QObject
{
    Q_OBJECT
public:
    explicit UdpListener(TrafficRecorder &recorder, QObject *parent = nullptr);
    ~UdpListener() override;

    /// Binds the server to `port` on all interfaces (0: the system chooses); the error's
    /// description on failure, the socket then closed.
    /// Joins the groups of setMulticastGroups(); a join that fails leaves the server running
    /// and is told by joinErrors().
    std::optional<QString> start(quint16 port);
    void stop();
    /// The bound port, 0 while the server is off.
    quint16 localPort() const;

    /// Sends the packet's bytes to its destination and records the outcome: a sent record
    /// once the datagram was handed to the network, or, instead, a failed-send record with
    /// the reason (a name that does not resolve, a datagram the system refuses).
    void send(const Packet &packet);
    /// A reply to a client of the server: `bytes` to `address` and `port` from the server's
    /// own socket, so it leaves from the port the client wrote to. Records nothing; why not
    /// when the server is off or the system refuses the datagram.
    std::optional<QString> sendFromServer(const QByteArray &bytes, const QHostAddress &address, quint16 port);
    /// Sends still waiting for their destination's name to resolve.
    int pendingLookups() const { return m_pendingLookups; }
    /// The groups the server joins at its next start().
    void setMulticastGroups(const QList<MulticastJoin> &groups) { m_groups = groups; }
    /// The groups the running server has joined.
    const QList<MulticastJoin> &joinedGroups() const { return m_joined; }
    /// One line per group the last start() could not join: the group and the system's reason.
    const QStringList &joinErrors() const { return m_joinErrors; }
    /// The TTL (IPv4) or hop limit (IPv6) of datagrams sent to a multicast group, 1 to 255;
    /// nothing for the system's default (1: the group's members on this link).
    void setMulticastTtl(std::optional<int> ttl) { m_multicastTtl = ttl; }
    /// Whether `address` is the limited broadcast or the broadcast address of one of this
    /// machine's IPv4 networks (127.255.255.255 included). The networks are read again when
    /// the last reading is older than two seconds.
    bool isBroadcastAddress(const QHostAddress &address);
    /// How long after a send a datagram from its destination is recorded as its reply.
    void setReplyWait(std::chrono::milliseconds wait) { m_replies.setWait(wait); }
    /// The rules that answer received datagrams, from this socket to their sender; none
    /// answer without one.
    void setResponder(Responder *responder) { m_responder = responder; }

    /// Sends `bytes` to `address`:`port` from the server's socket while the server is on,
    /// otherwise from a socket on a port the system chooses; the bytes written, or -1 with
    /// the reason in `error`.
    qint64 writeDatagram(const QByteArray &bytes, const QHostAddress &address, quint16 port, QString *error);

    /// Datagrams one read takes at most.
    static constexpr int kBatch = 64;
    void setSequenced(const QHostAddress &address, quint16 port, bool on) { m_replies.setSequenced(address, port, on); }

private:
    struct Slots;
    void drain();
    // The sending socket's replies while the server is off: read and dropped.
    void dropUnheard();
    void joinGroups();
    // The socket that sends: the server's while it is on, otherwise the sender's (bound here
    // when it is not yet); -1 with `error` set when it cannot be bound.
    int sendingDescriptor(QString *error);
    std::optional<QString> applyMulticastTtl();
    void write(const Packet &packet, const QByteArray &bytes, const QHostAddress &address);
    void respond(const QHostAddress &peer, quint16 peerPort, QByteArrayView payload, const QUuid &recordId);

    TrafficRecorder &m_recorder;
    QPointer<Responder> m_responder;
    UdpReplyMatcher m_replies;
    std::unique_ptr<QUdpSocket> m_socket; ///< sends while the server is off
    int m_fd = -1;                       ///< the server's socket
    bool m_v6 = false;                   ///< whether it is an IPv6 socket
    quint16 m_port = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<Slots> m_slots;
    bool m_listening = false;
    // Reading stopped while the recorder is behind (TrafficRecorder::isBehind()).
    bool m_held = false;
    int m_pendingLookups = 0;
    // A burst mostly comes from one peer: its address and text are made once.
    QByteArray m_lastSenderRaw;
    QHostAddress m_lastSender;
    QString m_lastSenderText;

    QList<MulticastJoin> m_groups;
    QList<MulticastJoin> m_joined;
    QStringList m_joinErrors;
    std::optional<int> m_multicastTtl;
    // The TTL set on the sending socket `m_ttlDescriptor`, -1 for the system's default; set
    // again only when it or the socket changes.
    int m_appliedTtl = -1;
    int m_ttlDescriptor = -1;
    QHostAddress m_lastGroup;
    QString m_lastGroupText;
    QList<quint32> m_broadcasts;
    QElapsedTimer m_broadcastsRead;
};
