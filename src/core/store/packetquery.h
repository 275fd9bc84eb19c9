#pragma once

#include "store/packetentity.h"

#include <QByteArray>

/// The two live queries of the program.
enum class PacketQuery {
    StoredPackets, ///< traffic == 0, by name ascending
    Traffic,       ///< traffic > 0, by timestamp descending (newest first)
};

/// The one home of the queries' order: which rows a query holds and how they sort. Every
/// ORDER BY, keyset comparison and count of rows before a key in the store is built from
/// this, and so is sortsBefore(), which live models use to place rows between two reads.
///
/// A query sorts its rows by one attribute, in one direction, ties broken by the row key in
/// the same direction. An absent attribute is the smallest value, as SQL's NULL is: stored
/// packets (ascending) list nameless ones first, the traffic log (descending) its untimed
/// records last. Names compare by the bytes of their UTF-8 text (the file's BINARY
/// collation: code points, case-sensitive).
class QueryOrder
{
public:
    static const QueryOrder &of(PacketQuery query);

    /// Whether a row with this key belongs to the query.
    bool holds(const PacketEntity::SortKey &key) const;
    /// True when `a` comes before `b` in the query's order.
    bool sortsBefore(const PacketEntity::SortKey &a, const PacketEntity::SortKey &b) const;
    /// Whether the key has the attribute that the query sorts by.
    bool hasAttribute(const PacketEntity::SortKey &key) const;
    /// Rows without the attribute come first (otherwise last).
    bool absentFirst() const { return !m_descending; }

    // SQL, over PacketEntity; `alias` ("e.") qualifies every column when given.

    /// The condition of the query's rows ("traffic > 0").
    QByteArray rows(const char *alias = "") const;
    /// The sort attribute's column ("timestamp").
    QByteArray attribute(const char *alias = "") const;
    /// "ORDER BY" terms in the query's order, or against it when `reversed`.
    QByteArray orderBy(const char *alias = "", bool reversed = false) const;
    /// The row-key term alone, for the rows without the attribute.
    QByteArray keyOrderBy(const char *alias = "", bool reversed = false) const;
    /// Rows that follow the key (attribute `value`, row key `key`, both SQL parameters) in
    /// the query's order (or precede it when `reversed`); `inclusive` takes the key's own row.
    /// Rows without the attribute are never among them.
    QByteArray follows(const char *value, const char *key, const char *alias = "", bool reversed = false,
                       bool inclusive = false) const;
    /// Rows without the attribute that follow the row key `key` in the query's order.
    QByteArray absentFollows(const char *key, const char *alias = "") const;
    /// A query of one value: how many of the query's rows sort before a key whose attribute
    /// is the parameter `value` (or absent, when `value` is null) and whose row key is `key`.
    QByteArray countBefore(const char *value, const char *key) const;

private:
    QueryOrder(const char *rows, const char *attribute, bool descending)
        : m_rows(rows)
        , m_attribute(attribute)
        , m_descending(descending)
    {
    }
    // The comparison that says "comes before" in the query's order.
    const char *before() const { return m_descending ? ">" : "<"; }
    const char *after() const { return m_descending ? "<" : ">"; }
    int compareAttributes(const PacketEntity::SortKey &a, const PacketEntity::SortKey &b) const;

    const char *m_rows;
    const char *m_attribute;
    bool m_descending;
};
