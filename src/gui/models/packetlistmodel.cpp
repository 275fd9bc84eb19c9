#include "models/packetlistmodel.h"

#include "common/fatal.h"
#include "packet/trafficlines.h"

#include <QCoreApplication>
#include <QHash>
#include <QThreadPool>

#include <algorithm>
#include <climits>
#include <vector>

namespace {

constexpr qint64 kPageSize = 64;
constexpr int kMaxPages = 16;
// Above this many removed rows in one save, their positions are not worked out one by one:
// a clear of the whole query removes one range, anything else resets. New rows are always
// inserted exactly.
constexpr size_t kExactLimit = 1024;
// A traffic log longer than this gets a position index, built off the main thread: without
// it, a jump far down counts every row from the top (about 70 ms at half a million).
constexpr qint64 kIndexedFrom = 50000;
constexpr qint64 kIndexSpacing = 4096;

struct Change {
    PacketEntity::SortKey key;
    PacketEntityRef record;
    qint64 position = 0;
};

// Row `i` of a list with rows missing at the sorted positions `holes` of the full list:
// its position in the full list.
qint64 skipHoles(qint64 i, const std::vector<qint64> &holes)
{
    for (qint64 hole : holes) {
        if (hole <= i)
            ++i;
        else
            break;
    }
    return i;
}

} // namespace

struct PacketListModel::Private {
    QPointer<ViewContext> context;
    PacketQuery query;

    // Rows in the file; pages are cached by their distance from the last row, so a new newest
    // traffic record at row 0 leaves every cached page where it is.
    qint64 rows = 0;
    // Rows the views have been told about; differs from `rows` only while a save is applied.
    qint64 shown = 0;
    qint64 lastKey = 0;

    struct Page {
        std::vector<PacketEntityRef> records;
        quint64 used = 0;
    };
    QHash<qint64, Page> pages;
    quint64 clock = 0;

    // The keys at every kIndexSpacing-th row counted from the oldest; those positions hold
    // while records only arrive at the top. Anything else that moves rows bumps the
    // generation, which drops the index and any index still being built.
    std::vector<PacketEntity::SortKey> positionIndex;
    quint64 generation = 0;
    bool indexing = false;
    // The last build for this generation gave nothing (records without a time): not again.
    bool indexUnavailable = false;
    // The key of the first row in the file, while it is known without reading: new rows that
    // all sort before it are placed at the top without counting rows in the file.
    std::optional<PacketEntity::SortKey> firstKey;

    void dropPositionIndex()
    {
        positionIndex.clear();
        indexUnavailable = false;
        ++generation;
        firstKey.reset();
    }

    // The key of the first row of the `rows` rows in the file, from what is at hand (never
    // read: while a save is applied the file holds more rows than `rows`).
    std::optional<PacketEntity::SortKey> knownFirstKey() const
    {
        if (firstKey || rows == 0)
            return firstKey;
        const qint64 fromEnd = rows - 1;
        const auto page = pages.constFind(fromEnd / kPageSize);
        const size_t slot = size_t(fromEnd % kPageSize);
        if (page == pages.cend() || slot >= page->records.size() || !page->records[slot])
            return std::nullopt;
        return page->records[slot]->storedSortKey();
    }

    // While a save is being applied step by step: the rows still to be removed (by their
    // position among the rows shown), the positions of all and of the still missing new rows.
    enum class Phase { Idle, Removing, Inserting } phase = Phase::Idle;
    std::vector<Change> pendingRemove;
    std::vector<qint64> allInserted;
    std::vector<qint64> pendingInserted;

    // Next to a cached page, the rows are found from its edge record through the index; a
    // jump far away skips rows by offset.
    QList<PacketEntityRef> fetchPage(qint64 pageIndex, qint64 wanted, qint64 offset)
    {
        const auto newer = pages.constFind(pageIndex + 1);
        if (newer != pages.cend() && !newer->records.empty() && newer->records.front()) {
            auto found = context->fetchAfter(query, newer->records.front()->storedSortKey(), wanted);
            if (found.size() == wanted)
                return found;
        }
        const auto older = pages.constFind(pageIndex - 1);
        if (older != pages.cend() && qint64(older->records.size()) == kPageSize && older->records.back()) {
            auto found = context->fetchBefore(query, older->records.back()->storedSortKey(), wanted);
            if (found.size() == wanted)
                return found;
        }
        // From the nearest indexed row at or below the page, toward the newest.
        const qint64 low = pageIndex * kPageSize;
        const size_t slot = size_t(low / kIndexSpacing);
        if (slot < positionIndex.size()) {
            auto found = context->fetchTrafficFrom(positionIndex[slot], low - qint64(slot) * kIndexSpacing, wanted);
            if (found.size() == wanted)
                return found;
        }
        return context->fetch(query, wanted, offset);
    }

    PacketEntityRef recordInFile(qint64 position)
    {
        if (!context || position < 0 || position >= rows)
            return nullptr;
        const qint64 fromEnd = rows - 1 - position;
        const qint64 pageIndex = fromEnd / kPageSize;
        auto it = pages.find(pageIndex);
        if (it == pages.end()) {
            const qint64 low = pageIndex * kPageSize;
            const qint64 high = std::min(low + kPageSize, rows) - 1;
            const qint64 wanted = high - low + 1;
            const auto fetched = fetchPage(pageIndex, wanted, rows - 1 - high);
            Page page;
            page.records.resize(size_t(high - low + 1));
            for (qsizetype k = 0; k < fetched.size() && k <= high - low; ++k)
                page.records[size_t(high - low - k)] = fetched[k];
            if (pages.size() >= kMaxPages) {
                auto oldest = std::min_element(pages.begin(), pages.end(),
                                               [](const Page &a, const Page &b) { return a.used < b.used; });
                pages.erase(oldest);
            }
            it = pages.insert(pageIndex, std::move(page));
        }
        it->used = ++clock;
        const size_t slot = size_t(fromEnd - pageIndex * kPageSize);
        return slot < it->records.size() ? it->records[slot] : nullptr;
    }

    PacketEntityRef recordShown(qint64 row)
    {
        if (row < 0 || row >= shown)
            return nullptr;
        switch (phase) {
        case Phase::Idle:
            return recordInFile(row);
        case Phase::Removing: {
            qint64 before = 0;
            for (const Change &change : pendingRemove) {
                if (change.position == row)
                    return change.record;
                if (change.position < row)
                    ++before;
            }
            return recordInFile(skipHoles(row - before, allInserted));
        }
        case Phase::Inserting:
            return recordInFile(skipHoles(row, pendingInserted));
        }
        return nullptr;
    }

    // Puts records that just became rows 0..n-1 into the cached pages where they fit.
    void cacheNewTopRows(const std::vector<Change> &top)
    {
        for (auto it = top.rbegin(); it != top.rend(); ++it) {
            const qint64 fromEnd = rows - 1 - it->position;
            const qint64 pageIndex = fromEnd / kPageSize;
            auto page = pages.find(pageIndex);
            if (page == pages.end())
                continue;
            if (qint64(page->records.size()) == fromEnd - pageIndex * kPageSize)
                page->records.push_back(it->record);
            else
                pages.erase(page);
        }
    }
};

PacketListModel::PacketListModel(ViewContext *context, PacketQuery query, QObject *parent)
    : QAbstractListModel(parent)
    , d(std::make_unique<Private>())
{
    d->context = context;
    d->query = query;
    if (!context)
        return;
    // The key first: a row that lands between the two reads makes the next external check
    // reset rather than miss it.
    d->lastKey = context->lastStoreKey();
    d->rows = d->shown = context->count(query);

    connect(context, &ViewContext::saved, this, [this](const SaveChanges &changes) { applySave(changes); });
    connect(context, &ViewContext::externalChangesDetected, this, [this] { applyExternalChanges(); });
    buildPositionIndex();
}

bool PacketListModel::hasPositionIndex() const
{
    return !d->positionIndex.empty();
}

void PacketListModel::buildPositionIndex()
{
    if (d->query != PacketQuery::Traffic || d->indexing || d->indexUnavailable || !d->positionIndex.empty()
        || d->rows < kIndexedFrom || !d->context || !QCoreApplication::instance())
        return;
    d->indexing = true;
    // Only the main thread ever reads the pointer; the worker just carries it back.
    auto self = std::make_shared<QPointer<PacketListModel>>(this);
    const quint64 generation = d->generation;
    const QString path = d->context->filePath();
    QThreadPool::globalInstance()->start([self, generation, path] {
        std::optional<StoreError> failure;
        auto keys = trafficPositionIndex(path, kIndexSpacing, &failure);
        QCoreApplication *app = QCoreApplication::instance();
        if (!app) // the program is ending
            return;
        QMetaObject::invokeMethod(app, [self, generation, keys = std::move(keys), failure]() mutable {
            // A log that cannot be read to the end stops the program, as every failed read does.
            if (failure)
                fatalError(failure->message());
            PacketListModel *model = *self;
            if (!model)
                return;
            model->d->indexing = false;
            if (generation == model->d->generation) {
                model->d->indexUnavailable = keys.empty();
                model->d->positionIndex = std::move(keys);
            } else {
                model->buildPositionIndex();
            }
        }, Qt::QueuedConnection);
    });
}

PacketListModel::~PacketListModel() = default;

int PacketListModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return int(std::min<qint64>(d->shown, INT_MAX));
}

int PacketListModel::count() const
{
    return rowCount();
}

QVariant PacketListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const PacketEntityRef record = d->recordShown(index.row());
    return record ? recordData(*record, role) : QVariant();
}

QVariant PacketListModel::recordData(const PacketEntity &r, int role)
{
    // Absent texts show as empty text, so bindings in the screens never see undefined.
    auto text = [](const std::optional<QString> &value) { return value.value_or(QString()); };
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return text(r.name());
    case IdRole:
        return r.id() ? r.id()->toString(QUuid::WithoutBraces) : QString();
    case AsciistringRole:
        return text(r.asciistring());
    case ErrorstringRole:
        return text(r.errorstring());
    case FromipRole:
        return text(r.fromip());
    case FromportRole:
        return r.fromport();
    case HexstringRole:
        return text(r.hexstring());
    case PortRole:
        return r.port();
    case RequestpathRole:
        return text(r.requestpath());
    case TcporudpRole:
        return text(r.tcporudp());
    case TimestampRole:
        return r.timestamp().value_or(QDateTime());
    case ToipRole:
        return text(r.toip());
    case TrafficRole:
        return int(r.traffic());
    case TrafficImageRole:
        // As fromEntity would read it, without building a whole Packet per painted row.
        if (!r.name())
            return trafficImage(QString(), QString());
        return trafficImage(text(r.toip()), r.tcporudp().value_or(QStringLiteral("tcp")));
    case DirectionLineRole:
        return directionLine(r);
    case TimeLineRole:
        return timeLine(r);
    case ReplyToRole:
        return r.replyTo() ? r.replyTo()->toString(QUuid::WithoutBraces) : QString();
    case RttMsRole:
        return r.rttMs() ? QVariant(*r.rttMs()) : QVariant();
    case ReplyLineRole:
        return replyLine(r.rttMs());
    default:
        return {};
    }
}

QHash<int, QByteArray> PacketListModel::roleNames() const
{
    return recordRoleNames();
}

QHash<int, QByteArray> PacketListModel::recordRoleNames()
{
    // QAbstractItemModel's own roles first, as its roleNames() gives them.
    QHash<int, QByteArray> names = {{Qt::DisplayRole, "display"},   {Qt::DecorationRole, "decoration"},
                                    {Qt::EditRole, "edit"},         {Qt::ToolTipRole, "toolTip"},
                                    {Qt::StatusTipRole, "statusTip"}, {Qt::WhatsThisRole, "whatsThis"}};
    names.insert({
        {IdRole, "id"},
        {NameRole, "name"},
        {AsciistringRole, "asciistring"},
        {ErrorstringRole, "errorstring"},
        {FromipRole, "fromip"},
        {FromportRole, "fromport"},
        {HexstringRole, "hexstring"},
        {PortRole, "port"},
        {RequestpathRole, "requestpath"},
        {TcporudpRole, "tcporudp"},
        {TimestampRole, "timestamp"},
        {ToipRole, "toip"},
        {TrafficRole, "traffic"},
        {TrafficImageRole, "trafficImage"},
        {DirectionLineRole, "directionLine"},
        {TimeLineRole, "timeLine"},
        {ReplyToRole, "replyTo"},
        {RttMsRole, "rttMs"},
        {ReplyLineRole, "replyLine"},
    });
    return names;
}

PacketEntityRef PacketListModel::entityAt(int row) const
{
    return d->recordShown(row);
}

Packet PacketListModel::packetAt(int row) const
{
    const PacketEntityRef record = entityAt(row);
    return record ? fromEntity(*record) : Packet();
}

void PacketListModel::reload()
{
    d->dropPositionIndex();
    beginResetModel();
    d->pages.clear();
    d->phase = Private::Phase::Idle;
    d->lastKey = d->context ? d->context->lastStoreKey() : 0;
    d->rows = d->shown = d->context ? d->context->count(d->query) : 0;
    endResetModel();
    buildPositionIndex();
}

void PacketListModel::applySave(const SaveChanges &changes)
{
    const PacketQuery query = d->query;
    if (changes.cleared.contains(query)) {
        applyClear(changes);
        return;
    }
    std::vector<Change> removed, inserted, changedInPlace;
    for (const auto &record : changes.inserted) {
        const auto key = record->storedSortKey();
        if (ViewContext::matches(query, key))
            inserted.push_back({key, record});
        d->lastKey = std::max(d->lastKey, key.storeKey);
    }
    for (qsizetype i = 0; i < changes.updated.size(); ++i) {
        const auto &before = changes.updatedBefore[i];
        const auto now = changes.updated[i]->storedSortKey();
        const bool wasIn = ViewContext::matches(query, before);
        const bool isIn = ViewContext::matches(query, now);
        if (wasIn && isIn && !ViewContext::sortsBefore(query, before, now)
            && !ViewContext::sortsBefore(query, now, before)) {
            changedInPlace.push_back({now, changes.updated[i]});
            continue;
        }
        if (wasIn)
            removed.push_back({before, changes.updated[i]});
        if (isIn)
            inserted.push_back({now, changes.updated[i]});
    }
    for (qsizetype i = 0; i < changes.deleted.size(); ++i) {
        if (ViewContext::matches(query, changes.deletedBefore[i]))
            removed.push_back({changes.deletedBefore[i], changes.deleted[i]});
    }
    if (removed.empty() && inserted.empty() && changedInPlace.empty())
        return;

    const qint64 oldShown = d->shown;
    const qint64 rowsNow = d->context->count(query);
    if (removed.size() > kExactLimit) {
        if (rowsNow == 0 && inserted.empty() && oldShown > 0) {
            beginRemoveRows({}, 0, int(std::min<qint64>(oldShown, INT_MAX)) - 1);
            d->pages.clear();
            d->firstKey.reset();
            d->rows = d->shown = 0;
            endRemoveRows();
            Q_EMIT countChanged();
        } else {
            reload();
            Q_EMIT countChanged();
        }
        return;
    }
    // Another process wrote as well, and its rows are not accounted for: start afresh.
    if (oldShown - qint64(removed.size()) + qint64(inserted.size()) != rowsNow) {
        reload();
        Q_EMIT countChanged();
        return;
    }

    std::sort(inserted.begin(), inserted.end(),
              [query](const Change &a, const Change &b) { return ViewContext::sortsBefore(query, a.key, b.key); });
    // New records, the usual case: traffic that sorts before every row there was. Then each
    // one's row is its place among the new ones, with no count of the rows in the file: the
    // last new one before the first old row says so, or else one count for it alone.
    bool allOnTop = removed.empty() && changedInPlace.empty() && !inserted.empty();
    if (allOnTop && d->rows > 0) {
        const std::optional<PacketEntity::SortKey> first = d->knownFirstKey();
        allOnTop = first ? ViewContext::sortsBefore(query, inserted.back().key, *first)
                         : d->context->countBefore(query, inserted.back().key) == qint64(inserted.size()) - 1;
    }
    if (allOnTop) {
        for (size_t i = 0; i < inserted.size(); ++i)
            inserted[i].position = qint64(i);
    } else {
        for (Change &change : inserted)
            change.position = d->context->countBefore(query, change.key);
        std::sort(inserted.begin(), inserted.end(),
                  [](const Change &a, const Change &b) { return a.position < b.position; });
    }
    if (allOnTop) {
        beginInsertRows({}, 0, int(inserted.size()) - 1);
        d->rows = d->shown = rowsNow;
        d->firstKey = inserted.front().key;
        d->cacheNewTopRows(inserted);
        endInsertRows();
        Q_EMIT countChanged();
        // A log that grew long while shown gets its index too.
        buildPositionIndex();
        return;
    }

    // Rows moved other than by arriving at the top.
    d->dropPositionIndex();
    d->pages.clear();
    d->rows = rowsNow;
    // Where each removed row stood: its place among the rows in the file now, less the new
    // rows before it, plus the other removed rows before it.
    for (Change &change : removed) {
        qint64 position = d->context->countBefore(query, change.key);
        for (const Change &other : inserted)
            position -= ViewContext::sortsBefore(query, other.key, change.key) ? 1 : 0;
        for (const Change &other : removed)
            position += ViewContext::sortsBefore(query, other.key, change.key) ? 1 : 0;
        change.position = position;
    }
    std::sort(removed.begin(), removed.end(),
              [](const Change &a, const Change &b) { return a.position < b.position; });
    d->allInserted.clear();
    for (const Change &change : inserted)
        d->allInserted.push_back(change.position);

    // Removes from the last row up, so the rows still to go keep their positions; inserts
    // from the first row down, so each new row's position is already its final one.
    d->phase = Private::Phase::Removing;
    d->pendingRemove = removed;
    while (!d->pendingRemove.empty()) {
        size_t first = d->pendingRemove.size() - 1;
        while (first > 0 && d->pendingRemove[first - 1].position == d->pendingRemove[first].position - 1)
            --first;
        const qint64 start = d->pendingRemove[first].position;
        const qint64 end = d->pendingRemove.back().position;
        beginRemoveRows({}, int(start), int(end));
        d->pendingRemove.resize(first);
        d->shown -= end - start + 1;
        endRemoveRows();
    }
    d->phase = Private::Phase::Inserting;
    d->pendingInserted = d->allInserted;
    while (!d->pendingInserted.empty()) {
        size_t last = 0;
        while (last + 1 < d->pendingInserted.size() && d->pendingInserted[last + 1] == d->pendingInserted[last] + 1)
            ++last;
        const qint64 start = d->pendingInserted.front();
        const qint64 end = d->pendingInserted[last];
        beginInsertRows({}, int(start), int(end));
        d->pendingInserted.erase(d->pendingInserted.begin(), d->pendingInserted.begin() + qsizetype(last) + 1);
        d->shown += end - start + 1;
        endInsertRows();
    }
    d->phase = Private::Phase::Idle;
    d->allInserted.clear();

    for (const Change &change : changedInPlace) {
        const QModelIndex at = index(int(d->context->countBefore(query, change.key)));
        Q_EMIT dataChanged(at, at);
    }
    if (d->shown != oldShown)
        Q_EMIT countChanged();
    buildPositionIndex();
}

// The query was emptied as a whole: every row shown goes in one range, and whatever the
// same save then wrote into the query is new.
void PacketListModel::applyClear(const SaveChanges &changes)
{
    d->dropPositionIndex();
    for (const auto &record : changes.inserted)
        d->lastKey = std::max(d->lastKey, record->storeKey());
    const qint64 oldShown = d->shown;
    d->pages.clear();
    if (oldShown > 0) {
        beginRemoveRows({}, 0, int(std::min<qint64>(oldShown, INT_MAX)) - 1);
        d->rows = d->shown = 0;
        endRemoveRows();
    }
    const qint64 rowsNow = d->context->count(d->query);
    if (rowsNow > 0) {
        beginInsertRows({}, 0, int(std::min<qint64>(rowsNow, INT_MAX)) - 1);
        d->rows = d->shown = rowsNow;
        endInsertRows();
    }
    if (d->shown != oldShown)
        Q_EMIT countChanged();
}

void PacketListModel::applyExternalChanges()
{
    ViewContext *context = d->context;
    const qint64 lastKey = context->lastStoreKey();
    const qint64 rowsNow = context->count(d->query);
    const qint64 added = context->countAfterKey(d->query, d->lastKey);
    // The cheap and usual case: other processes only added rows, and they all sort first
    // (new traffic). Anything else is re-read from scratch.
    bool onlyNewOnTop = !context->externalChangesTouchedLoadedRecords() && added <= qint64(kExactLimit)
        && rowsNow == d->shown + added;
    if (onlyNewOnTop && added > 0) {
        const auto top = context->fetch(d->query, added, 0);
        onlyNewOnTop = top.size() == added
            && std::all_of(top.begin(), top.end(),
                           [&](const PacketEntityRef &r) { return r->storeKey() > d->lastKey; });
    }
    if (!onlyNewOnTop) {
        reload();
        Q_EMIT countChanged();
        return;
    }
    d->lastKey = lastKey;
    if (added == 0)
        return;
    d->firstKey.reset();
    beginInsertRows({}, 0, int(added) - 1);
    // Older rows keep their pages; the partly filled top page now has more rows.
    for (auto it = d->pages.begin(); it != d->pages.end();) {
        if (it.key() >= d->rows / kPageSize)
            it = d->pages.erase(it);
        else
            ++it;
    }
    d->rows = d->shown = rowsNow;
    endInsertRows();
    Q_EMIT countChanged();
}

#include "moc_packetlistmodel.cpp"
