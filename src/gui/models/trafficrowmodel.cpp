#include "models/trafficrowmodel.h"

#include "packet/trafficlines.h"
#include "store/packetactions.h"
#include "models/packetlistmodel.h"
#include "models/trafficsearchmodel.h"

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
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, 0), {PayloadRole});
}

void TrafficRowModel::setSearch(TrafficSearchModel *search)
{
    if (m_search == search)
        return;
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
    return payloadText(record->asciistring().value_or(QString()), record->hexstring().value_or(QString()),
                       *m_renderMode);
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
    default:
        return QIdentityProxyModel::data(index, role);
    }
}

QHash<int, QByteArray> TrafficRowModel::roleNames() const
{
    QHash<int, QByteArray> names = QIdentityProxyModel::roleNames();
    names.insert({{PayloadRole, "payload"}, {ExpandedRole, "expanded"}, {CopiedRole, "copied"},
                  {SendableRole, "sendable"}, {ResentRole, "resent"}});
    return names;
}

void TrafficRowModel::toggleExpanded(int row)
{
    const qint64 key = recordKey(row);
    if (key == 0)
        return;
    if (!m_expanded.remove(key))
        m_expanded.insert(key);
    Q_EMIT dataChanged(index(row, 0), index(row, 0), {ExpandedRole});
}

void TrafficRowModel::markCopied(int row)
{
    const qint64 key = recordKey(row);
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
    m_expanded.clear();
    m_copied.clear();
    m_resent.clear();
}
