/*
 * Holds the two fixed sort orders and expresses each in two ways, as C++ comparisons of sort keys
 * and as SQL fragments. Both take their direction from m_descending, so a row placed in memory
 * lands where a read would return it; a change to one side must be matched in the other. The same
 * flag tells the two queries apart, descending meaning traffic.
 */
#include "store/packetquery.h"

const QueryOrder &QueryOrder::of(PacketQuery query)
{
    static const QueryOrder storedPackets("traffic = 0", "name", false);
    static const QueryOrder traffic("traffic > 0", "timestamp", true);
    return query == PacketQuery::StoredPackets ? storedPackets : traffic;
}

bool QueryOrder::holds(const PacketEntity::SortKey &key) const
{
    return m_descending ? key.traffic > 0 : key.traffic == 0;
}

bool QueryOrder::hasAttribute(const PacketEntity::SortKey &key) const
{
    return m_descending ? key.timestampMs.has_value() : key.name.has_value();
}

// The attributes as SQL compares them: absent is the smallest, names by their UTF-8 bytes.
int QueryOrder::compareAttributes(const PacketEntity::SortKey &a, const PacketEntity::SortKey &b) const
{
    if (hasAttribute(a) != hasAttribute(b))
        return hasAttribute(a) ? 1 : -1;
    if (!hasAttribute(a))
        return 0;
    if (m_descending)
        return *a.timestampMs < *b.timestampMs ? -1 : (*b.timestampMs < *a.timestampMs ? 1 : 0);
    const QByteArray ua = a.name->toUtf8();
    const QByteArray ub = b.name->toUtf8();
    return ua < ub ? -1 : (ub < ua ? 1 : 0);
}

// Compares ascending, ties included, and applies the direction once at the end. For traffic, time
// 2000 against 1000 gives c = 1, which descending takes as before; at equal times key 7 precedes
// key 5. Identical keys give 0, so neither sorts before the other.
bool QueryOrder::sortsBefore(const PacketEntity::SortKey &a, const PacketEntity::SortKey &b) const
{
    int c = compareAttributes(a, b);
    if (c == 0)
        c = a.storeKey < b.storeKey ? -1 : (b.storeKey < a.storeKey ? 1 : 0);
    return m_descending ? c > 0 : c < 0;
}

QByteArray QueryOrder::rows(const char *alias) const
{
    return alias + QByteArray(m_rows);
}

QByteArray QueryOrder::attribute(const char *alias) const
{
    return alias + QByteArray(m_attribute);
}

QByteArray QueryOrder::orderBy(const char *alias, bool reversed) const
{
    return attribute(alias) + (m_descending != reversed ? " DESC, " : ", ") + keyOrderBy(alias, reversed);
}

QByteArray QueryOrder::keyOrderBy(const char *alias, bool reversed) const
{
    return alias + QByteArray(m_descending != reversed ? "pk DESC" : "pk");
}

// The row-value comparison settles ties by pk in one condition; for traffic it reads "(timestamp,
// pk) < (value, key)". A NULL attribute makes it NULL rather than true, which is why
// absentFollows() exists.
QByteArray QueryOrder::follows(const char *value, const char *key, const char *alias, bool reversed,
                               bool inclusive) const
{
    return '(' + attribute(alias) + ", " + alias + "pk) " + (reversed ? before() : after())
        + (inclusive ? "= (" : " (") + value + ", " + key + ')';
}

QByteArray QueryOrder::absentFollows(const char *key, const char *alias) const
{
    return attribute(alias) + " IS NULL AND " + alias + "pk " + after() + ' ' + key;
}

// Adds up counts of groups that don't overlap, so no row counts twice. Stored packets with a
// value: nameless rows, smaller names, then the same name with a smaller pk. Traffic without one:
// the timed rows, then untimed rows with a larger pk.
QByteArray QueryOrder::countBefore(const char *value, const char *key) const
{
    const QByteArray absent = attribute() + " IS NULL";
    QList<QByteArray> terms;
    if (!value) {
        if (!absentFirst())
            terms << attribute() + " IS NOT NULL";
        terms << absent + " AND pk " + before() + ' ' + key;
    } else {
        if (absentFirst())
            terms << absent;
        terms << attribute() + ' ' + before() + ' ' + value;
        terms << attribute() + " = " + value + " AND pk " + before() + ' ' + key;
    }
    auto count = [this](const QByteArray &term) {
        return "SELECT count(*) FROM PacketEntity WHERE " + rows() + " AND " + term;
    };
    if (terms.size() == 1)
        return count(terms.first());
    QByteArray sql = "SELECT ";
    for (qsizetype i = 0; i < terms.size(); ++i)
        sql += (i ? " + (" : "(") + count(terms[i]) + ')';
    return sql;
}
