#pragma once

#include "engine/trafficrecorder.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QUuid>

#include <array>
#include <deque>
#include <chrono>
#include <optional>

/// Which UDP send a received datagram answers, among the sends to the datagram's sender (its
/// address and port) whose wait lasts. Replies come back in the order of their sends, but a
/// peer may answer late (after the next send went out, as a fast repeat gives) or not at all:
/// - the first reply from a peer answers its oldest send not answered yet;
/// - later ones answer the oldest unanswered send too, unless it is older than the peer's
///   round trip could explain: its floor (the least round trip seen lately) plus four times
///   its variation, at least kLateMargin more, as TCP judges its own time-out. Then the
///   unanswered send whose age is nearest that floor answers, and the sends before it are
///   given up (their replies would have come first). The floor, unlike a mean, does not
///   follow a reply taken for the wrong send, so one mistake does not shift all that follow.
/// - with every send answered, a datagram is one more of the newest send's answer.
/// So a late reply to send k is never taken for send k + 1, and a lost send does not shift
/// the replies after it onto the sends before them. Addresses compare as addresses: an IPv4
/// sender and its v4-mapped IPv6 form are one peer, and a send to a host name is kept under
/// the address it was written to. Times come from a monotonic clock.
class UdpReplyMatcher
{
public:
    /// As long as a TCP or SSL exchange waits for its reply.
    static constexpr std::chrono::milliseconds kDefaultWait{5000};
    /// How much older than the peer's usual round trip a send must be before a reply is taken
    /// for a later send: a stall of the reading thread delays every reply by about as much.
    static constexpr std::chrono::milliseconds kLateMargin{5};

    UdpReplyMatcher();

    /// How long after a send a datagram from its destination still answers it; applies to
    /// sends noted from now on.
    void setWait(std::chrono::milliseconds wait) { m_wait = wait; }
    std::chrono::milliseconds wait() const { return m_wait; }

    /// The matcher's clock, in nanoseconds.
    qint64 now() const { return m_clock.nsecsElapsed(); }
    /// A datagram to `address`:`port` went out at `sentAtNs` (now()) and was recorded as
    /// `sentId`; it waits behind any earlier send to that peer.
    void noteSent(const QHostAddress &address, quint16 port, const QUuid &sentId, qint64 sentAtNs);
    /// The send that a datagram from `address`:`port`, read just now, answers, with the time
    /// since that send, as the rules above choose it; nothing when no send to that peer is
    /// waiting.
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
        bool answered = false;
    };
    /// A peer's sends in the order they went out, and its round trip so far.
    struct Queue {
        std::deque<Send> sends;
        double smoothedRttNs = -1; ///< below 0 until the first reply
        double rttVariationNs = 0;
        double rttFloorNs = -1; ///< the least round trip, creeping up towards newer ones
        bool empty() const { return sends.empty(); }
        qsizetype size() const { return qsizetype(sends.size()); }
    };
    static Peer peerOf(const QHostAddress &address, quint16 port);
    void dropExpired(qint64 nowNs);
    /// Drops the sends at the front that can answer nothing any more: expired ones, and
    /// answered ones with a later send behind them.
    static void trimFront(Queue &queue, qint64 nowNs);

    QHash<Peer, Queue> m_sends;
    qsizetype m_waiting = 0; ///< sends in all queues
    QElapsedTimer m_clock;
    std::chrono::milliseconds m_wait = kDefaultWait;
    qint64 m_lastDeadlineNs = 0; ///< the latest deadline of any send in the book
    qsizetype m_sweepAt = 64;
};
