#include "engine/udpreplymatcher.h"

#include <algorithm>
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
    // Sends to many peers that are never answered must not pile up.
    if (m_sends.size() >= m_sweepAt) {
        dropExpired(now);
        m_sweepAt = std::max<qsizetype>(64, m_sends.size() * 2);
    }
    const qint64 wait = std::chrono::duration_cast<std::chrono::nanoseconds>(m_wait).count();
    m_sends.insert(peerOf(address, port), Send{sentId, sentAtNs, sentAtNs + wait});
    m_lastDeadlineNs = std::max(m_lastDeadlineNs, sentAtNs + wait);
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
        return std::nullopt;
    }
    const auto it = m_sends.find(peerOf(address, port));
    if (it == m_sends.end())
        return std::nullopt;
    if (now > it->deadlineNs) {
        m_sends.erase(it);
        return std::nullopt;
    }
    return ReplyLink{it->id, double(now - it->sentNs) / 1e6};
}

void UdpReplyMatcher::dropExpired(qint64 nowNs)
{
    for (auto it = m_sends.begin(); it != m_sends.end();) {
        if (nowNs > it->deadlineNs)
            it = m_sends.erase(it);
        else
            ++it;
    }
}
