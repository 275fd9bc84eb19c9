#pragma once

#include "packet/packet.h"
#include "engine/udpreplymatcher.h"

#include <QHostAddress>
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
class UdpListener : public QObject
{
    Q_OBJECT
public:
    explicit UdpListener(TrafficRecorder &recorder, QObject *parent = nullptr);
    ~UdpListener() override;

    /// Binds the server to `port` on all interfaces (0: the system chooses); the error's
    /// description on failure, the socket then closed.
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
    /// How long after a send a datagram from its destination is recorded as its reply.
    void setReplyWait(std::chrono::milliseconds wait) { m_replies.setWait(wait); }

private:
    void drain();
    void write(const Packet &packet, const QByteArray &bytes, const QHostAddress &address);

    TrafficRecorder &m_recorder;
    UdpReplyMatcher m_replies;
    std::unique_ptr<QUdpSocket> m_socket;
    bool m_listening = false;
    int m_pendingLookups = 0;
    QByteArray m_buffer; ///< one datagram as read, reused across reads
    QHostAddress m_lastSender;
    QString m_lastSenderText;
};
