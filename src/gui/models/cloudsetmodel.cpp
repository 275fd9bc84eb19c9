/*
 * Presents fetched packet sets as list rows and imports a chosen one into the store. setSets()
 * replaces all rows at once, and data() builds the display texts from each set on demand. Before
 * an import, replacementNote() decodes the row's packets and tells which stored ones would give
 * way; importSet() then does the work and answers with a signal. Both need a view context and a
 * valid row, and otherwise do nothing or return empty text.
 */
#include "models/cloudsetmodel.h"

#include "store/packetimport.h"
#include "store/persistence.h"

QString replacementNote(const QList<PacketEntityRef> &replaced)
{
    if (replaced.isEmpty())
        return CloudSetModel::tr("Replaces no stored packet.");
    QStringList names;
    for (const PacketEntityRef &record : replaced) {
        const QString name = record->name().value_or(QString());
        if (!names.contains(name))
            names << name;
    }
    // Packets and names are counted apart. Eight records with seven distinct names read "Replaces
    // 8 stored packets: A, B, C, D, E and 2 more", where the 2 are names.
    constexpr int shown = 5;
    QString list = names.mid(0, shown).join(QStringLiteral(", "));
    if (names.size() > shown)
        list = CloudSetModel::tr("%1 and %2 more").arg(list).arg(names.size() - shown);
    return replaced.size() == 1 ? CloudSetModel::tr("Replaces 1 stored packet: %1").arg(list)
                                : CloudSetModel::tr("Replaces %1 stored packets: %2").arg(replaced.size()).arg(list);
}

CloudSetModel::CloudSetModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

void CloudSetModel::setViewContext(ViewContext *context)
{
    if (m_viewContext == context)
        return;
    m_viewContext = context;
    Q_EMIT viewContextChanged();
}

QString CloudSetModel::title() const
{
    return count() == 1 ? tr("Found 1 set") : tr("Found %1 sets").arg(count());
}

void CloudSetModel::setSets(const QList<PacketJSONSet> &sets)
{
    // Taken before the sets change, so that countChanged, which also renews the title, goes out
    // only for a different number of rows.
    const int before = count();
    beginResetModel();
    m_sets = sets;
    endResetModel();
    if (count() != before)
        Q_EMIT countChanged();
}

int CloudSetModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children, so a valid parent gets 0.
    return parent.isValid() ? 0 : count();
}

QVariant CloudSetModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const PacketJSONSet &set = m_sets.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return set.name;
    case CountRole:
        return set.count;
    // The count is the service's text: a set of "1" reads in the singular.
    case CountTextRole:
        return set.count == u"1" ? tr("1 packet") : tr("%1 packets").arg(set.count);
    case DescriptionRole:
        return set.description;
    case ConfirmationRole:
        return set.count == u"1" ? tr("Import 1 packet") : tr("Import %1 packets").arg(set.count);
    default:
        return {};
    }
}

QHash<int, QByteArray> CloudSetModel::roleNames() const
{
    return {
        {NameRole, "name"},
        {CountRole, "count"},
        {CountTextRole, "countText"},
        {DescriptionRole, "description"},
        {ConfirmationRole, "confirmation"},
    };
}

void CloudSetModel::importSet(int row)
{
    if (!m_viewContext || row < 0 || row >= count())
        return;
    // A copy rather than a reference, so the name is still there for imported() even if setSets()
    // replaces the list in the meantime.
    const PacketJSONSet set = m_sets.at(row);
    // The leading :: is needed: inside the class, the member of the same name hides the free
    // function.
    const QString error = ::importSet(*m_viewContext, set);
    if (!error.isEmpty()) {
        Q_EMIT importFailed(error);
        return;
    }
    Q_EMIT imported(set.name);
}

QString CloudSetModel::replacementNote(int row) const
{
    if (!m_viewContext || row < 0 || row >= count())
        return QString();
    const Decoded<PacketJSON> decoded = decodePackets(m_sets.at(row));
    // Packets that do not decode give no note here; importSet() is what reports the reason.
    if (!decoded.ok())
        return QString();
    return ::replacementNote(storedPacketsReplacedBy(*m_viewContext, decoded.values));
}
