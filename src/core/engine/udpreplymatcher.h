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
/// address and port) whose wait lasts.
///
/// As a rule it is the newest send to that peer: a send replaces the ones before it, and every
/// datagram within its wait answers it. A user's sends come one at a time, and a reply after a
/// later send is the later send's (the device ignored the one before).
///
/// While the peer's sends are a sequence (setSequenced(): a repeat run sends to it), the sends
/// wait in a queue instead. Replies come back in the order of their sends, but a peer may
/// answer late (after the next send went out, as a fast repeat gives) or not at all:
/// - the first reply from a peer answers its oldest send not answered yet;
/// - later ones answer the oldest unanswered send too, unless it is older than the peer's
///   round trip could explain: its floor (the least round trip seen lately) plus four times
///   its variation, at least kLateMargin more, as TCP judges its own time-out. Then the
///   unanswered send whose age is nearest that floor answers, if it is nearer than the oldest
///   by that margin too, and the sends before it are given up (their replies would have come
///   first). The floor, unlike a mean, does not
///   follow a reply taken for the wrong send, so one mistake does not shift all that follow.
/// - with every send answered, a datagram is one more of the newest send's answer.
/// So a late reply to send k is never taken for send k + 1, and a lost send does not shift
/// the replies after it onto the sends before them. The first send of a sequence replaces the
/// sends made before it (an earlier sequence's too), as under the rule; once the sequence
/// ends the rule holds again.
///
/// Addresses compare as addresses: an IPv4 sender and its v4-mapped IPv6 form are one peer,
/// and a send to a host name is kept under the address it was written to. Times come from a
/// monotonic clock; a datagram's is when the system received it, so a reader that was busy
/// for a while neither lengthens round trips nor takes a reply for a send made since.
class UdpReplyMatcher
{
public:
    /// As long as a TCP or SSL exchange waits for its reply.
    static constexpr std::chrono::milliseconds kDefaultWait{5000};
    /// How much older than the peer's usual round trip a send must be before a reply is taken
    /// for a later send: the peer's own stalls delay its replies by about as much.
    static constexpr std::chrono::milliseconds kLateMargin{5};

    UdpReplyMatcher();

    /// How long after a send a datagram from its destination still answers it; applies to
    /// sends noted from now on.
    void setWait(std::chrono::milliseconds wait) { m_wait = wait; }
    std::chrono::milliseconds wait() const { return m_wait; }

    /// The matcher's clock, in nanoseconds.
    qint64 now() const { return m_clock.nsecsElapsed(); }
    /// A datagram to `address`:`port` went out at `sentAtNs` (now()) and was recorded as
    /// `sentId`; it replaces any earlier send to that peer, or, while the peer's sends are a
    /// sequence, waits behind them.
    void noteSent(const QHostAddress &address, quint16 port, const QUuid &sentId, qint64 sentAtNs);
    /// The send that a datagram from `address`:`port`, read just now, answers, with the time
    /// since that send, as the rules above choose it; nothing when no send to that peer is
    /// waiting.
    std::optional<ReplyLink> match(const QHostAddress &address, quint16 port) { return match(address, port, now()); }
    /// The same for a datagram that arrived at `arrivedNs` (now(), taken as the system
    /// received it, which may be well before a busy reader got to it): its round trip ends
    /// there, and its wait is judged there.
    std::optional<ReplyLink> match(const QHostAddress &address, quint16 port, qint64 arrivedNs);
    /// Whether the sends to `address`:`port` are a sequence, matched by order; calls nest (a
    /// peer stays sequenced until every `true` has had its `false`), and a `false` too many
    /// is ignored.
    void setSequenced(const QHostAddress &address, quint16 port, bool sequenced);
    bool isSequenced(const QHostAddress &address, quint16 port) const;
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
        bool inSequence = false; ///< noted during the peer's current sequence
    };
    /// A peer's sends in the order they went out (only the newest while the peer is not
    /// sequenced), and its round trip so far.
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
    /// The order rule of a sequenced peer; the queue is trimmed and not empty.
    ReplyLink matchInOrder(Queue &queue, qint64 nowNs);

    QHash<Peer, Queue> m_sends;
    QHash<Peer, int> m_sequenced; ///< how many sequences run to each sequenced peer
    qsizetype m_waiting = 0; ///< sends in all queues
    QElapsedTimer m_clock;
    std::chrono::milliseconds m_wait = kDefaultWait;
    qint64 m_lastDeadlineNs = 0; ///< the latest deadline of any send in the book
    qsizetype m_sweepAt = 64;
};
