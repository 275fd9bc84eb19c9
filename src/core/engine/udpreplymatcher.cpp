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
    Queue &queue = m_sends[peerOf(address, port)];
    const qsizetype before = qsizetype(queue.size());
    trimFront(queue, now);
    m_waiting -= before - qsizetype(queue.size());
    queue.sends.push_back(Send{sentId, sentAtNs, sentAtNs + wait});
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

std::optional<ReplyLink> UdpReplyMatcher::match(const QHostAddress &address, quint16 port)
{
    if (m_sends.isEmpty())
        return std::nullopt;
    const qint64 now = m_clock.nsecsElapsed();
    // Once every wait is over the book empties, so a flood from anywhere goes back to the
    // one test of isEmpty().
    if (now > m_lastDeadlineNs) {
        m_sends.clear();
        m_waiting = 0;
        return std::nullopt;
    }
    const auto it = m_sends.find(peerOf(address, port));
    if (it == m_sends.end())
        return std::nullopt;
    Queue &queue = *it;
    const qsizetype before = qsizetype(queue.size());
    trimFront(queue, now);
    m_waiting -= before - qsizetype(queue.size());
    if (queue.empty()) {
        m_sends.erase(it);
        return std::nullopt;
    }
    // After the trim the front is the oldest send not answered yet, or, when every send is
    // answered, the newest one. Ages fall along the queue, so the distance to the round trip
    // falls until the nearest send and grows after it; of sends made in one burst (equally
    // near) the oldest is taken.
    std::deque<Send> &sends = queue.sends;
    size_t chosen = 0;
    const double lateNs = queue.rttFloorNs
        + std::max(4 * queue.rttVariationNs, double(std::chrono::nanoseconds(kLateMargin).count()));
    if (!sends.front().answered && queue.rttFloorNs >= 0 && double(now - sends.front().sentNs) > lateNs) {
        auto distance = [&](size_t i) { return std::abs(double(now - sends[i].sentNs) - queue.rttFloorNs); };
        while (chosen + 1 < sends.size() && distance(chosen + 1) < distance(chosen))
            ++chosen;
    }
    // The sends before the one answered can answer nothing any more.
    sends.erase(sends.begin(), sends.begin() + qsizetype(chosen));
    m_waiting -= qsizetype(chosen);
    Send &send = sends.front();
    const double rttNs = double(now - send.sentNs);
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
