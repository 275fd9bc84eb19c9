#pragma once

#include "engine/trafficrecorder.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QUuid>

#include <array>
#include <chrono>
#include <optional>

/// Which UDP send a received datagram answers: the newest send to the datagram's sender
/// (its address and port), while that send's wait lasts. Addresses compare as addresses:
/// an IPv4 sender and its v4-mapped IPv6 form are one peer, and a send to a host name is
/// kept under the address it was written to. Times come from a monotonic clock.
class UdpReplyMatcher
{
public:
    /// As long as a TCP or SSL exchange waits for its reply.
    static constexpr std::chrono::milliseconds kDefaultWait{5000};

    UdpReplyMatcher();

    /// How long after a send a datagram from its destination still answers it; applies to
    /// sends noted from now on.
    void setWait(std::chrono::milliseconds wait) { m_wait = wait; }
    std::chrono::milliseconds wait() const { return m_wait; }

    /// The matcher's clock, in nanoseconds.
    qint64 now() const { return m_clock.nsecsElapsed(); }
    /// A datagram to `address`:`port` went out at `sentAtNs` (now()) and was recorded as
    /// `sentId`; it replaces any earlier send to that peer.
    void noteSent(const QHostAddress &address, quint16 port, const QUuid &sentId, qint64 sentAtNs);
    /// The send that a datagram from `address`:`port`, read just now, answers, with the time
    /// since that send; nothing when no send to that peer is waiting. Every datagram within
    /// the wait answers the same send.
    std::optional<ReplyLink> match(const QHostAddress &address, quint16 port);
    /// No send waits for a reply (the cheap test before match()).
    bool isEmpty() const { return m_sends.isEmpty(); }

private:
    struct Peer {
        std::array<quint8, 16> address{}; ///< the IPv6 form; IPv4 as ::ffff:a.b.c.d
        quint16 port = 0;
        friend bool operator==(const Peer &, const Peer &) = default;
        friend size_t qHash(const Peer &peer, size_t seed = 0) noexcept
        {
            return qHashMulti(seed, qHashBits(peer.address.data(), peer.address.size()), peer.port);
        }
    };
    struct Send {
        QUuid id;
        qint64 sentNs = 0;
        qint64 deadlineNs = 0;
    };
    static Peer peerOf(const QHostAddress &address, quint16 port);
    void dropExpired(qint64 nowNs);

    QHash<Peer, Send> m_sends;
    QElapsedTimer m_clock;
    std::chrono::milliseconds m_wait = kDefaultWait;
    qint64 m_lastDeadlineNs = 0; ///< the latest deadline of any send in the book
    qsizetype m_sweepAt = 64;
};
