#pragma once

#include "store/packetentity.h"
#include "store/trafficsearchrules.h"

#include <QList>

#include <optional>

class ContextConnection;
class IdentityMap;
class ViewContext;

/// One page of a search of the traffic log (ViewContext::searchTraffic).
struct TrafficSearchPage {
    /// The matching records, newest first.
    QList<PacketEntityRef> records;
    /// The last row read (also when it is left out as deleted but not yet saved): the next
    /// page's `after`.
    std::optional<PacketEntity::SortKey> last;
    /// No further match follows.
    bool atEnd = false;
    /// The scan budget ran out before the page was full: `last` is the last row looked at,
    /// and more matches may follow from there.
    bool partial = false;
};

/// Plans and runs a search of the traffic log on the context's connection: the newest rows
/// tested one by one first, then the index that narrows most (the trigram index for a text
/// within the filter's kinds, the direction and method index for a filter alone), or a
/// bounded scan when none does. Its statements read one snapshot of the file. What it
/// answers is documented on ViewContext::searchTraffic, which forwards to it.
class TrafficSearchPlanner
{
public:
    TrafficSearchPlanner(const ContextConnection &connection, IdentityMap &identityMap, ViewContext *context)
        : m_connection(connection)
        , m_identityMap(identityMap)
        , m_context(context)
    {
    }

    TrafficSearchPage search(const TrafficFilter &filter, const std::optional<PacketEntity::SortKey> &after,
                             qint64 limit, bool intoContext, qint64 scanBudget) const;

    /// Newest rows tested one by one before an index is asked: enough to fill a page at once
    /// for any text or filter that matches one record in forty, cheap (a few milliseconds)
    /// when it does not.
    static constexpr qint64 kWindow = 4096;
    /// Up to this many candidates, an index finds the newest matches faster than the rows of
    /// the log are tested one by one.
    static constexpr qint64 kCap = 20000;

private:
    const ContextConnection &m_connection;
    IdentityMap &m_identityMap;
    ViewContext *m_context;
};
