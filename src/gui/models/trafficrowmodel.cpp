/*
 * Adds display columns and per-row state on top of a record list, which is either the whole log or
 * the result of a search. Row numbers pass through unchanged, so data() fetches the record behind
 * a row with recordAt() and derives text, length or flags from it on each read. Nothing derived is
 * cached. Expanded, copied and resent marks are kept as sets of store keys rather than row
 * numbers, so inserts above a row or a switch between log and search leave them with their record.
 */
#include "models/trafficrowmodel.h"

#include "packet/payload.h"
#include "packet/trafficlines.h"
#include "store/packetactions.h"
#include "models/packetlistmodel.h"
#include "models/trafficsearchmodel.h"
#include "store/trafficsearchrules.h"

namespace {

// The other end of a record: its sender for a received one, its destination otherwise; an
// IPv6 address in brackets, so that its port stands apart.
QString peerOf(const PacketEntity &record, bool received)
{
    const QString host = (received ? record.fromip() : record.toip()).value_or(QString());
    // The port comes from the same end as the host. A record without a host still gives its port,
    // as in ":9999".
    const qint64 port = received ? record.fromport() : record.port();
    const QString shown = host.contains(u':') ? u'[' + host + u']' : host;
    return shown + u':' + QString::number(port);
}

// The start of a payload on one line: line ends and other control characters show as "·".
QString oneLine(const QString &payload)
{
    // Cutting before the loop bounds the work for a huge payload. Each control character, tabs
    // included, is replaced one for one, so "a", CR, LF, "b" becomes "a··b".
    QString line = payload.left(TrafficRowModel::kPayloadStartLength);
    for (QChar &c : line) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QChar(0xb7);
    }
    return line;
}

} // namespace

TrafficRowModel::TrafficRowModel(PacketListModel *source, QObject *parent)
    : QIdentityProxyModel(parent)
    , m_source(source)
{
    setSourceModel(source);
}

void TrafficRowModel::setRenderMode(std::optional<RenderMode> mode)
{
    if (m_renderMode == mode)
        return;
    m_renderMode = mode;
    // An empty model has no last row to name, so nothing is emitted. Only the two roles that
    // depend on the mode are listed; the length is counted from the bytes and stays the same.
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, 0), {PayloadRole, PayloadStartRole});
}

void TrafficRowModel::setSearch(TrafficSearchModel *search)
{
    if (m_search == search)
        return;
    // Set before the source is switched, because the reset makes views read rows again and
    // recordAt() must by then look in the same list that rowCount() counts. The search is not
    // owned: it has to stay alive until another one or nullptr is set here.
    m_search = search;
    if (search)
        setSourceModel(search);
    else
        setSourceModel(m_source);
}

PacketEntityRef TrafficRowModel::recordAt(int row) const
{
    return m_search ? m_search->entityAt(row) : m_source->entityAt(row);
}

qint64 TrafficRowModel::recordKey(int row) const
{
    const PacketEntityRef record = recordAt(row);
    // 0 stands for no record. The methods that mark rows refuse it, so it never enters a set and a
    // lookup with it is false.
    return record ? record->storeKey() : 0;
}

std::optional<QString> TrafficRowModel::payloadAt(int row) const
{
    const PacketEntityRef record = recordAt(row);
    if (!record || !m_renderMode)
        return std::nullopt;
    // As fromEntity reads it: a nameless record is a default packet, with no payload.
    if (!record->name())
        return payloadText(QString(), QString(), *m_renderMode);
    // An empty result here is still a value, unlike nullopt, which means no record or no mode.
    // data() shows both as an empty string.
    return payloadText(record->asciistring().value_or(QString()), record->hexstring().value_or(QString()),
                       *m_renderMode);
}

QByteArray TrafficRowModel::bytesAt(int row) const
{
    const PacketEntityRef record = recordAt(row);
    // As payloadAt reads it: a nameless record carries no payload.
    if (!record || !record->name())
        return {};
    return hexToData(record->hexstring().value_or(QString()));
}

QVariant TrafficRowModel::data(const QModelIndex &index, int role) const
{
    switch (role) {
    case PayloadRole:
        if (!checkIndex(index, CheckIndexOption::IndexIsValid))
            return {};
        return payloadAt(index.row()).value_or(QString());
    case ExpandedRole:
        return checkIndex(index, CheckIndexOption::IndexIsValid) && m_expanded.contains(recordKey(index.row()));
    case CopiedRole:
        return checkIndex(index, CheckIndexOption::IndexIsValid) && m_copied.contains(recordKey(index.row()));
    case SendableRole: {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid))
            return false;
        const PacketEntityRef record = recordAt(index.row());
        return record && !isReceivedRecord(*record);
    }
    case ResentRole:
        return checkIndex(index, CheckIndexOption::IndexIsValid) && m_resent.contains(recordKey(index.row()));
    case DirectionTextRole:
    case PeerRole: {
        const PacketEntityRef record = checkIndex(index, CheckIndexOption::IndexIsValid) ? recordAt(index.row()) : nullptr;
        if (!record)
            return QString();
        const bool received = isReceivedRecord(*record);
        if (role == PeerRole)
            return peerOf(*record, received);
        if (received)
            return tr("Received");
        // Reached only for records that were not received, so the choice left is between a failed
        // send and a sent one.
        return trafficDirection(record->toip(), record->errorstring()) == TrafficFilter::Failed ? tr("Failed")
                                                                                               : tr("Sent");
    }
    case LengthRole:
        return checkIndex(index, CheckIndexOption::IndexIsValid) ? int(bytesAt(index.row()).size()) : 0;
    case RttTextRole: {
        const PacketEntityRef record = checkIndex(index, CheckIndexOption::IndexIsValid) ? recordAt(index.row()) : nullptr;
        if (!record || !record->rttMs())
            return QString();
        // One decimal is kept: 12.34 becomes "12.3 ms".
        return QString::number(*record->rttMs(), 'f', 1) + QStringLiteral(" ms");
    }
    case PayloadStartRole:
        if (!checkIndex(index, CheckIndexOption::IndexIsValid))
            return QString();
        return oneLine(payloadAt(index.row()).value_or(QString()));
    default:
        // All other roles are answered by the current source model for the same row.
        return QIdentityProxyModel::data(index, role);
    }
}

QHash<int, QByteArray> TrafficRowModel::roleNames() const
{
    // The source's names are kept and these are added. Role starts at UserRole + 100, clear of the
    // source's roles, which count up from UserRole + 1.
    QHash<int, QByteArray> names = QIdentityProxyModel::roleNames();
    names.insert({{PayloadRole, "payload"}, {ExpandedRole, "expanded"}, {CopiedRole, "copied"},
                  {SendableRole, "sendable"}, {ResentRole, "resent"}, {DirectionTextRole, "directionText"},
                  {PeerRole, "peer"}, {LengthRole, "length"}, {RttTextRole, "rttText"},
                  {PayloadStartRole, "payloadStart"}});
    return names;
}

void TrafficRowModel::toggleExpanded(int row)
{
    const qint64 key = recordKey(row);
    if (key == 0)
        return;
    // remove() returns true if the key was there, so one call collapses an expanded row and the
    // insert expands a collapsed one.
    if (!m_expanded.remove(key))
        m_expanded.insert(key);
    Q_EMIT dataChanged(index(row, 0), index(row, 0), {ExpandedRole});
}

void TrafficRowModel::markCopied(int row)
{
    const qint64 key = recordKey(row);
    // A mark is only ever added here, so a repeated copy changes nothing and emits nothing.
    if (key == 0 || m_copied.contains(key))
        return;
    m_copied.insert(key);
    Q_EMIT dataChanged(index(row, 0), index(row, 0), {CopiedRole});
}

void TrafficRowModel::markResent(int row)
{
    const qint64 key = recordKey(row);
    if (key == 0 || m_resent.contains(key))
        return;
    m_resent.insert(key);
    Q_EMIT dataChanged(index(row, 0), index(row, 0), {ResentRole});
}

void TrafficRowModel::forgetRowState()
{
    // No dataChanged goes out, so this call alone does not redraw rows that are still shown.
    m_expanded.clear();
    m_copied.clear();
    m_resent.clear();
}
