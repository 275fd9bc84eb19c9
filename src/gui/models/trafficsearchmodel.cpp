#include "models/trafficsearchmodel.h"

#include "common/fatal.h"
#include "models/packetlistmodel.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <climits>

TrafficSearchModel::TrafficSearchModel(ViewContext *context, const TrafficFilter &filter, QObject *parent)
    : QAbstractListModel(parent)
    , m_context(context)
    , m_filter(filter)
{
    if (!context)
        return;
    connect(context, &ViewContext::saved, this, [this](const SaveChanges &changes) { applySave(changes); });
    connect(context, &ViewContext::externalChangesDetected, this, [this] { applyExternalChanges(); });
    noteLogState();
    m_atEnd = false;
    m_pageEnd = kPageSize;
    loadPage();
    startCount();
}

TrafficSearchModel::~TrafficSearchModel() = default;

int TrafficSearchModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(std::min<size_t>(m_rows.size(), INT_MAX));
}

int TrafficSearchModel::count() const
{
    return rowCount();
}

QVariant TrafficSearchModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return PacketListModel::recordData(*m_rows[size_t(index.row())], role);
}

QHash<int, QByteArray> TrafficSearchModel::roleNames() const
{
    return PacketListModel::recordRoleNames();
}

bool TrafficSearchModel::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && !m_atEnd && !m_busy && m_context;
}

void TrafficSearchModel::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent))
        return;
    m_pageEnd = count() + kPageSize;
    loadPage();
}

PacketEntityRef TrafficSearchModel::entityAt(int row) const
{
    return row >= 0 && size_t(row) < m_rows.size() ? m_rows[size_t(row)] : nullptr;
}

// Appends matches up to m_pageEnd rows, as one row insert. Where the log is tested row by
// row, a call looks at a bounded number of rows and the rest follows on the next turns of
// the event loop, so the window keeps painting while a rare short text is looked for.
void TrafficSearchModel::loadPage()
{
    const qint64 wanted = std::max<qint64>(1, m_pageEnd - count());
    TrafficSearchPage page = m_context->searchTraffic(m_filter, m_next, wanted, true, kScanBudget);
    if (page.last)
        m_next = page.last;
    m_atEnd = page.atEnd;
    if (!page.records.isEmpty()) {
        const int first = int(m_rows.size());
        beginInsertRows({}, first, first + int(page.records.size()) - 1);
        m_rows.insert(m_rows.end(), page.records.begin(), page.records.end());
        endInsertRows();
        Q_EMIT countChanged();
    }
    const bool more = page.partial && count() < m_pageEnd;
    setBusy(more);
    if (more) {
        const quint64 generation = m_generation;
        QTimer::singleShot(0, this, [this, generation] {
            if (generation == m_generation && m_busy)
                loadPage();
        });
    }
}

void TrafficSearchModel::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

void TrafficSearchModel::noteLogState()
{
    m_seenLastKey = m_context->lastStoreKey();
    m_seenTraffic = m_context->count(PacketQuery::Traffic);
}

void TrafficSearchModel::applyExternalChanges()
{
    // Another connection committed. The search index's own writer (in this process, off the
    // main thread) commits every few milliseconds while it catches up, and changes no record:
    // the rows are read afresh only when records were added, removed or changed in place.
    if (!m_context->externalChangesTouchedLoadedRecords() && m_context->lastStoreKey() == m_seenLastKey
        && m_context->count(PacketQuery::Traffic) == m_seenTraffic)
        return;
    // Another process wrote: what it wrote may match anywhere.
    reload();
}

void TrafficSearchModel::reload()
{
    ++m_generation;
    m_counting = false;
    beginResetModel();
    m_rows.clear();
    m_next.reset();
    m_atEnd = !m_context;
    endResetModel();
    setBusy(false);
    if (m_context) {
        noteLogState();
        m_pageEnd = kPageSize;
        loadPage();
        startCount();
    }
    Q_EMIT countChanged();
}

size_t TrafficSearchModel::positionOf(const PacketEntity::SortKey &key) const
{
    const auto at = std::lower_bound(m_rows.begin(), m_rows.end(), key,
                                     [](const PacketEntityRef &row, const PacketEntity::SortKey &k) {
                                         return ViewContext::sortsBefore(PacketQuery::Traffic, row->storedSortKey(), k);
                                     });
    return size_t(at - m_rows.begin());
}

void TrafficSearchModel::applySave(const SaveChanges &changes)
{
    const int before = count();
    const bool cleared = changes.cleared.contains(PacketQuery::Traffic);
    if (cleared) {
        if (!m_rows.empty()) {
            beginRemoveRows({}, 0, count() - 1);
            m_rows.clear();
            endRemoveRows();
        }
        m_next.reset();
        m_atEnd = true;
        setBusy(false);
        ++m_generation;
        m_counting = false;
        m_countDelta = 0;
        m_matchCount = 0;
        Q_EMIT matchCountChanged();
    }
    // A traffic record changed in place is rare (nothing in the program does it); it may
    // move into or out of the matches anywhere, so the search starts afresh.
    const bool trafficUpdated = std::any_of(changes.updated.cbegin(), changes.updated.cend(),
                                            [](const PacketEntityRef &r) { return r->traffic() > 0; })
        || std::any_of(changes.updatedBefore.cbegin(), changes.updatedBefore.cend(),
                       [](const PacketEntity::SortKey &k) { return k.traffic > 0; });
    if (trafficUpdated) {
        reload();
        return;
    }

    qint64 matchDelta = 0;
    for (qsizetype i = 0; !cleared && i < changes.deleted.size(); ++i) {
        const PacketEntity::SortKey &key = changes.deletedBefore[i];
        if (key.traffic <= 0)
            continue;
        if (matchesTraffic(m_filter, *changes.deleted[i]))
            --matchDelta;
        const size_t at = positionOf(key);
        if (at < m_rows.size() && m_rows[at]->storeKey() == key.storeKey) {
            beginRemoveRows({}, int(at), int(at));
            m_rows.erase(m_rows.begin() + qsizetype(at));
            endRemoveRows();
        }
    }

    std::vector<PacketEntityRef> arrived;
    for (const PacketEntityRef &record : changes.inserted) {
        if (matchesTraffic(m_filter, *record))
            arrived.push_back(record);
    }
    matchDelta += qint64(arrived.size());
    std::sort(arrived.begin(), arrived.end(), [](const PacketEntityRef &a, const PacketEntityRef &b) {
        return ViewContext::sortsBefore(PacketQuery::Traffic, a->storedSortKey(), b->storedSortKey());
    });
    // New records that sort together go in as one range; those below the last row read come
    // with a later page.
    for (size_t i = 0; i < arrived.size();) {
        const size_t at = positionOf(arrived[i]->storedSortKey());
        size_t end = i + 1;
        while (end < arrived.size() && positionOf(arrived[end]->storedSortKey()) == at)
            ++end;
        // A record the read has already walked past goes in now, or it would never show.
        const bool walkedPast = m_next && ViewContext::sortsBefore(PacketQuery::Traffic, arrived[i]->storedSortKey(), *m_next);
        if (at < m_rows.size() || m_atEnd || walkedPast) {
            beginInsertRows({}, int(at), int(at + end - i) - 1);
            m_rows.insert(m_rows.begin() + qsizetype(at), arrived.begin() + qsizetype(i),
                          arrived.begin() + qsizetype(end));
            endInsertRows();
        }
        i = end;
    }
    if (matchDelta != 0)
        adjustMatchCount(matchDelta);
    if (!changes.inserted.isEmpty() || !changes.deleted.isEmpty() || cleared)
        noteLogState();
    if (count() != before)
        Q_EMIT countChanged();
}

void TrafficSearchModel::adjustMatchCount(qint64 delta)
{
    if (m_counting) {
        m_countDelta += delta;
        return;
    }
    if (m_matchCount < 0)
        return;
    m_matchCount += delta;
    Q_EMIT matchCountChanged();
}

void TrafficSearchModel::startCount()
{
    const qint64 previous = m_matchCount;
    m_matchCount = -1;
    m_countDelta = 0;
    if (previous != -1)
        Q_EMIT matchCountChanged();
    if (!m_context || !QCoreApplication::instance())
        return;
    // The snapshot is taken here, on the main thread: every save from now on is in the
    // delta, and none before it is.
    std::optional<StoreError> failure;
    std::shared_ptr<TrafficSnapshot> snapshot = TrafficSnapshot::open(m_context->filePath(), &failure);
    if (!snapshot)
        fatalError(failure->message());
    m_counting = true;
    auto self = std::make_shared<QPointer<TrafficSearchModel>>(this);
    const quint64 generation = m_generation;
    const TrafficFilter filter = m_filter;
    QThreadPool::globalInstance()->start([self, generation, filter, snapshot] {
        std::optional<StoreError> failure;
        const std::optional<qint64> count = snapshot->countMatches(filter, &failure);
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(app, [self, generation, count, failure] {
            // A log that cannot be read to the end stops the program, as every failed read does.
            if (!count)
                fatalError(failure ? failure->message() : QStringLiteral("The store could not be read"));
            TrafficSearchModel *model = *self;
            if (!model || model->m_generation != generation)
                return;
            model->m_counting = false;
            model->m_matchCount = *count + model->m_countDelta;
            model->m_countDelta = 0;
            Q_EMIT model->matchCountChanged();
        }, Qt::QueuedConnection);
    });
}

#include "moc_trafficsearchmodel.cpp"
