/*
 * Gathers log records into sends and first replies, and joins the two only when figures are asked
 * for. add() files a reply under the id of the send it answers and a send under its own id, so
 * neither has to come first. destinations() and total() then walk the stored sends through
 * statisticsOf().
 */
#include "repeat/trafficstatistics.h"

#include "packet/packet.h"

#include <algorithm>

TrafficStatistics::TrafficStatistics(const QDateTime &since, const QDateTime &until)
    : m_since(since)
    , m_until(until)
{
}

void TrafficStatistics::setDestinationFilter(const QString &host, std::optional<qint64> port)
{
    m_host = host;
    m_port = port;
}

// Both ends belong to the range. A record without a valid time stamp is outside it, even when both
// ends are open.
bool TrafficStatistics::inRange(const QDateTime &stamp) const
{
    if (!stamp.isValid())
        return false;
    if (m_since.isValid() && stamp < m_since)
        return false;
    return !m_until.isValid() || stamp <= m_until;
}

void TrafficStatistics::add(const PacketEntity &record)
{
    if (record.traffic() <= 0)
        return;
    const std::optional<QUuid> id = record.id();
    if (!id)
        return;
    // Replies are kept before the range and destination tests, since their send may not have been
    // read yet. One whose send is left out is simply never looked up.
    if (isReceivedAddress(record.toip().value_or(QString()))) {
        if (const std::optional<QUuid> answers = record.replyTo()) {
            const double rtt = record.rttMs().value_or(0.0);
            const auto it = m_firstReplyMs.find(*answers);
            if (it == m_firstReplyMs.end())
                m_firstReplyMs.insert(*answers, rtt);
            else
                *it = std::min(*it, rtt);
        }
        return;
    }
    if (!inRange(record.timestamp().value_or(QDateTime())))
        return;
    Key key{record.tcporudp().value_or(QString()).toUpper(), record.toip().value_or(QString()), record.port()};
    if (m_host && key.host.compare(*m_host, Qt::CaseInsensitive) != 0)
        return;
    if (m_port && key.port != *m_port)
        return;
    if (!m_keys.contains(key))
        m_keys << key;
    // Stored by id, so a record added twice still counts as one send.
    m_sends.insert(*id, Send{key, !record.errorstring().value_or(QString()).isEmpty()});
}

// Without a key, the stored sends are counted together. A send that failed counts as failed even
// if a reply names it.
RttStatistics TrafficStatistics::statisticsOf(const std::optional<Key> &only) const
{
    RttStatistics statistics;
    for (auto it = m_sends.cbegin(); it != m_sends.cend(); ++it) {
        if (only && !(it->key == *only))
            continue;
        if (it->failed) {
            statistics.addFailed();
            continue;
        }
        const auto reply = m_firstReplyMs.constFind(it.key());
        if (reply != m_firstReplyMs.cend())
            statistics.addAnswered(*reply);
        else
            statistics.addLost();
    }
    return statistics;
}

QList<TrafficStatistics::Destination> TrafficStatistics::destinations() const
{
    // A copy is sorted, because m_keys holds the destinations in the order they were first met.
    QList<Key> keys = m_keys;
    std::sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        return std::tie(a.method, a.host, a.port) < std::tie(b.method, b.host, b.port);
    });
    QList<Destination> list;
    for (const Key &key : keys)
        list << Destination{key.method, key.host, key.port, statisticsOf(key).summary()};
    return list;
}

RttSummary TrafficStatistics::total() const
{
    return statisticsOf(std::nullopt).summary();
}
