#pragma once

#include "store/persistence.h"
#include "store/trafficsearch.h"

#include <QAbstractListModel>
#include <QPointer>

#include <vector>

/// A live search of the traffic log: the records that match a filter, newest first, with the
/// roles of PacketListModel. Matches are read a page at a time as the view scrolls down
/// (canFetchMore / fetchMore), so a search over a long log holds only what was shown. After
/// every save a new match appears by an exact row insert at its place, a deleted one goes by
/// an exact row remove, and Clear removes every row at once. How many records match in all
/// is counted off the main thread, on a connection of its own, and kept current afterwards.
class TrafficSearchModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    /// True while matches are still being looked for row by row (a short text over a long log).
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    TrafficSearchModel(ViewContext *context, const TrafficFilter &filter, QObject *parent = nullptr);
    ~TrafficSearchModel() override;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

    const TrafficFilter &filter() const { return m_filter; }
    /// The rows loaded so far.
    int count() const;
    /// How many saved records match in all; -1 until the count has come.
    qint64 matchCount() const { return m_matchCount; }
    /// The record at `row`, registered in the context.
    PacketEntityRef entityAt(int row) const;

    bool busy() const { return m_busy; }

    /// Rows read per page.
    static constexpr qint64 kPageSize = 100;
    /// Rows tested one by one per turn of the event loop where no index narrows the search:
    /// some tens of milliseconds.
    static constexpr qint64 kScanBudget = 20000;

Q_SIGNALS:
    void countChanged();
    void matchCountChanged();
    void busyChanged();

private:
    void applySave(const SaveChanges &changes);
    void reload();
    void applyExternalChanges();
    // What the log held when last looked at, to tell other processes' records from commits
    // that changed none.
    void noteLogState();
    void loadPage();
    void startCount();
    void adjustMatchCount(qint64 delta);
    void setBusy(bool busy);
    // Where a record with `key` stands, or would stand, among the rows.
    size_t positionOf(const PacketEntity::SortKey &key) const;

    QPointer<ViewContext> m_context;
    TrafficFilter m_filter;
    std::vector<PacketEntityRef> m_rows;
    std::optional<PacketEntity::SortKey> m_next;
    bool m_atEnd = true;
    bool m_busy = false;
    // The row count the page being read fills up to.
    qint64 m_pageEnd = 0;
    qint64 m_matchCount = -1;
    // Matches saved or deleted since the count's snapshot was taken, while it runs.
    qint64 m_countDelta = 0;
    bool m_counting = false;
    // Bumped whenever the rows are read afresh; a count begun before is dropped.
    quint64 m_generation = 0;
    qint64 m_seenLastKey = 0;
    qint64 m_seenTraffic = 0;
};
