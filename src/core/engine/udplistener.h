#pragma once

#include "packet/delivery.h"
#include "packet/packet.h"
#include "engine/udpreplymatcher.h"

#include <QHostAddress>
#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <memory>
#include <optional>

class QUdpSocket;
class TrafficRecorder;

/// The UDP server and the UDP sender: one socket, so that while the server is on datagrams
/// leave from its port and the replies to them arrive at it and are recorded. With the
/// server off a datagram leaves from a port the system chooses and no reply is heard. A
/// datagram from a peer that was sent to within the reply wait is recorded as the reply to
/// the newest such send (UdpReplyMatcher).
///
/// The server can join multicast groups. A datagram to a group is recorded with the group;
/// to tell it from one to this host the destination of each datagram is read from the
/// packet information that the socket receives anyway (Qt turns it on for every UDP socket),
/// in the same system call, so the read path gains no system call. Without a group the
/// plain read stays, which skips that parsing and the datagram object.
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
    void setSequenced(const QHostAddress &address, quint16 port, bool on) { m_replies.setSequenced(address, port, on); }

private:
    void drain();
    void drainWithDestinations();
    void joinGroups();
    std::optional<QString> applyMulticastTtl();
    void write(const Packet &packet, const QByteArray &bytes, const QHostAddress &address);

    TrafficRecorder &m_recorder;
    UdpReplyMatcher m_replies;
    std::unique_ptr<QUdpSocket> m_socket;
    bool m_listening = false;
    int m_pendingLookups = 0;
    QByteArray m_buffer; ///< one datagram as read, reused across reads
    QHostAddress m_lastSender;
    QString m_lastSenderText;

    QList<MulticastJoin> m_groups;
    QList<MulticastJoin> m_joined;
    QStringList m_joinErrors;
    std::optional<int> m_multicastTtl;
    // The TTL set on the socket, -1 for the system's default; set again only when it changes.
    int m_appliedTtl = -1;
    QHostAddress m_lastGroup;
    QString m_lastGroupText;
    QList<quint32> m_broadcasts;
    QElapsedTimer m_broadcastsRead;
};
