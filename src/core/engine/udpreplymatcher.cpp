#include "engine/udpreplymatcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>

UdpReplyMatcher::UdpReplyMatcher()
{
    m_clock.start();
}

UdpReplyMatcher::Peer UdpReplyMatcher::peerOf(const QHostAddress &address, quint16 port)
{
    // toIPv6Address() gives an IPv4 address in its v4-mapped form, so both spellings of one
    // IPv4 peer meet in one key. The scope of a link-local address is left out: the datagram
    // comes back on the interface it left by.
    Peer peer;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(peer.address.data(), bytes.c, peer.address.size());
    peer.port = port;
    return peer;
}

void UdpReplyMatcher::setSequenced(const QHostAddress &address, quint16 port, bool sequenced)
{
    if (address.isNull())
        return;
    const Peer peer = peerOf(address, port);
    if (sequenced) {
        // A sequence that begins replaces the sends made before it, those of an earlier
        // sequence too, with its first send.
        if (++m_sequenced[peer] == 1) {
            if (const auto queue = m_sends.find(peer); queue != m_sends.end()) {
                for (Send &send : queue->sends)
                    send.inSequence = false;
            }
        }
        return;
    }
    const auto it = m_sequenced.find(peer);
    if (it != m_sequenced.end() && --*it <= 0)
        m_sequenced.erase(it);
}

bool UdpReplyMatcher::isSequenced(const QHostAddress &address, quint16 port) const
{
    return !address.isNull() && m_sequenced.contains(peerOf(address, port));
}

void UdpReplyMatcher::noteSent(const QHostAddress &address, quint16 port, const QUuid &sentId, qint64 sentAtNs)
{
    if (sentId.isNull() || address.isNull() || m_wait.count() <= 0)
        return;
    const qint64 now = m_clock.nsecsElapsed();
    // Sends to many peers, or many sends that are never answered, must not pile up.
    if (m_waiting >= m_sweepAt) {
        dropExpired(now);
        m_sweepAt = std::max<qsizetype>(64, m_waiting * 2);
    }
    const qint64 wait = std::chrono::duration_cast<std::chrono::nanoseconds>(m_wait).count();
    const Peer peer = peerOf(address, port);
    const bool sequenced = m_sequenced.contains(peer);
    Queue &queue = m_sends[peer];
    const qsizetype before = queue.size();
    if (sequenced) {
        trimFront(queue, now);
        // The sends made before the sequence began are replaced, as the newest send
        // replaces them outside a sequence; they stand at the front.
        while (!queue.empty() && !queue.sends.front().inSequence)
            queue.sends.pop_front();
    } else {
        // The send before stays, for a datagram that arrived before this one went out but is
        // read after it: that one cannot answer this send.
        while (queue.size() > 1)
            queue.sends.pop_front();
    }
    m_waiting -= before - queue.size();
    queue.sends.push_back(Send{sentId, sentAtNs, sentAtNs + wait, false, sequenced});
    ++m_waiting;
    m_lastDeadlineNs = std::max(m_lastDeadlineNs, sentAtNs + wait);
}

void UdpReplyMatcher::trimFront(Queue &queue, qint64 nowNs)
{
    while (!queue.sends.empty()) {
        const Send &front = queue.sends.front();
        const bool expired = nowNs > front.deadlineNs;
        if (!expired && !(front.answered && queue.sends.size() > 1))
            return;
        queue.sends.pop_front();
    }
}

std::optional<ReplyLink> UdpReplyMatcher::match(const QHostAddress &address, quint16 port, qint64 arrivedNs)
{
    if (m_sends.isEmpty())
        return std::nullopt;
    const qint64 now = arrivedNs;
    // Once every wait is over the book empties, so a flood from anywhere goes back to the
    // one test of isEmpty().
    if (now > m_lastDeadlineNs) {
        m_sends.clear();
        m_waiting = 0;
        return std::nullopt;
    }
    const Peer peer = peerOf(address, port);
    const auto it = m_sends.find(peer);
    if (it == m_sends.end())
        return std::nullopt;
    Queue &queue = *it;
    if (!m_sequenced.contains(peer)) {
        // The newest send that had gone out when the datagram arrived answers while its wait
        // lasts; the ones before it (left from a sequence that has ended) answer nothing any
        // more.
        if (now > queue.sends.back().deadlineNs) {
            m_waiting -= queue.size();
            m_sends.erase(it);
            return std::nullopt;
        }
        for (auto send = queue.sends.crbegin(); send != queue.sends.crend(); ++send) {
            if (send->sentNs <= now)
                return now > send->deadlineNs ? std::nullopt : std::optional(ReplyLink{send->id, double(now - send->sentNs) / 1e6});
        }
        return std::nullopt;
    }
    const qsizetype before = queue.size();
    trimFront(queue, now);
    m_waiting -= before - queue.size();
    if (queue.empty()) {
        m_sends.erase(it);
        return std::nullopt;
    }
    // A datagram that arrived before the oldest send waiting went out answers none of them.
    if (queue.sends.front().sentNs > now)
        return std::nullopt;
    return matchInOrder(queue, now);
}

ReplyLink UdpReplyMatcher::matchInOrder(Queue &queue, qint64 nowNs)
{
    // After the trim the front is the oldest send not answered yet, or, when every send is
    // answered, the newest one. Ages fall along the queue, so the distance to the round trip
    // falls until the nearest send and grows after it; of sends made in one burst (equally
    // near) the oldest is taken.
    std::deque<Send> &sends = queue.sends;
    size_t chosen = 0;
    const double marginNs = std::max(4 * queue.rttVariationNs, double(std::chrono::nanoseconds(kLateMargin).count()));
    if (!sends.front().answered && queue.rttFloorNs >= 0 && double(nowNs - sends.front().sentNs) > queue.rttFloorNs + marginNs) {
        auto distance = [&](size_t i) { return std::abs(double(nowNs - sends[i].sentNs) - queue.rttFloorNs); };
        // Only the sends that had gone out when the datagram arrived.
        while (chosen + 1 < sends.size() && sends[chosen + 1].sentNs <= nowNs && distance(chosen + 1) < distance(chosen))
            ++chosen;
        // A later send answers only when it explains the round trip clearly better than the
        // oldest: of sends made close together (a late tick sends all that came due) a slow
        // reply fits each about as well, and the order decides.
        if (distance(0) - distance(chosen) < marginNs)
            chosen = 0;
    }
    // The sends before the one answered can answer nothing any more.
    sends.erase(sends.begin(), sends.begin() + qsizetype(chosen));
    m_waiting -= qsizetype(chosen);
    Send &send = sends.front();
    const double rttNs = double(nowNs - send.sentNs);
    if (!send.answered) {
        if (queue.smoothedRttNs < 0) {
            queue.smoothedRttNs = rttNs;
            queue.rttFloorNs = rttNs;
        } else {
            queue.rttVariationNs += (std::abs(queue.smoothedRttNs - rttNs) - queue.rttVariationNs) / 4;
            queue.smoothedRttNs += (rttNs - queue.smoothedRttNs) / 8;
            // Down at once, up slowly: a path that got slower for good raises it in a few
            // dozen replies.
            queue.rttFloorNs = rttNs < queue.rttFloorNs ? rttNs : queue.rttFloorNs + (rttNs - queue.rttFloorNs) / 32;
        }
    }
    send.answered = true;
    return ReplyLink{send.id, rttNs / 1e6};
}

void UdpReplyMatcher::dropExpired(qint64 nowNs)
{
    for (auto it = m_sends.begin(); it != m_sends.end();) {
        const qsizetype before = qsizetype(it->size());
        trimFront(*it, nowNs);
        m_waiting -= before - qsizetype(it->size());
        if (it->empty())
            it = m_sends.erase(it);
        else
            ++it;
    }
}
