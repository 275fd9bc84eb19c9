#pragma once

#include "repeat/rttstatistics.h"
#include "store/packetentity.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QUuid>

#include <optional>

/// The figures of a run (RttSummary) for a stretch of the traffic log, per destination: every
/// send stamped within [since, until] counts, answered when a received record names it as
/// replyTo (the engine linked it within its wait), with the round trip of its first reply;
/// lost otherwise. Records can come in any order: the log is walked newest first, so replies
/// come before their sends.
class TrafficStatistics
{
public:
    /// An invalid `until` is open.
    TrafficStatistics(const QDateTime &since, const QDateTime &until);

    /// Only sends to `host` (as the record names it) and, when given, `port`.
    void setDestinationFilter(const QString &host, std::optional<qint64> port);

    void add(const PacketEntity &record);

    struct Destination {
        QString method;
        QString host;
        qint64 port = 0;
        RttSummary summary;
    };
    /// One entry per method, host and port that was sent to, in that order.
    QList<Destination> destinations() const;
    /// All destinations together.
    RttSummary total() const;

    bool inRange(const QDateTime &stamp) const;

private:
    struct Key {
        QString method;
        QString host;
        qint64 port = 0;
        friend bool operator==(const Key &, const Key &) = default;
        friend size_t qHash(const Key &key, size_t seed = 0) noexcept
        {
            return qHashMulti(seed, key.method, key.host, key.port);
        }
    };
    struct Send {
        Key key;
        bool failed = false;
    };
    RttStatistics statisticsOf(const std::optional<Key> &only) const;

    QDateTime m_since;
    QDateTime m_until;
    std::optional<QString> m_host;
    std::optional<qint64> m_port;
    QHash<QUuid, Send> m_sends;
    QHash<QUuid, double> m_firstReplyMs; ///< by the id of the send answered
    QList<Key> m_keys;
};
