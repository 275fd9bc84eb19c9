#pragma once

#include "export/exportjob.h"
#include "store/packetentity.h"
#include "store/trafficsearch.h"

#include <QString>

#include <atomic>
#include <memory>

class QThread;
class ViewContext;

/// The stored packets, in the packet list's order, read one bounded page at a time
/// (ViewContext::readPage), so memory stays at one page however long the list. The context
/// belongs to its thread: a walk on another thread (an export job's) asks that thread for each
/// page, which must run an event loop meanwhile, and gets free-standing copies of the records.
class StoredPacketsSource : public ExportSource
{
public:
    static constexpr qint64 kPageSize = 500;

    explicit StoredPacketsSource(ViewContext &context, qint64 pageSize = kPageSize);
    ~StoredPacketsSource() override;

    std::optional<QString> walk(const OnRecord &onRecord, const OnPassed &onPassed) override;
    void cancel() override;

    /// Pages read by the last walk.
    qint64 pagesRead() const { return m_pages; }

    /// The error of an export whose store went away before the end.
    static QString storeLostError();

private:
    struct Page;
    struct Request;
    std::shared_ptr<Page> readPage(const std::optional<PacketEntity::SortKey> &after);

    QThread *m_contextThread;
    qint64 m_pageSize;
    qint64 m_pages = 0;
    std::shared_ptr<Request> m_request;
};

/// The traffic log in its own order (newest first), the records matching `filter` (all for an
/// inactive one), `limit` of them at the most (all when negative). Walks the store at
/// `storePath` on a connection of its own (walkTrafficLog) and tests each record with the
/// predicate the screen's search uses (matchesTraffic), so the window and the command line
/// choose the same records and the walk runs on any thread.
class TrafficLogSource : public ExportSource
{
public:
    TrafficLogSource(const QString &storePath, const TrafficFilter &filter = {}, qint64 limit = -1);

    std::optional<QString> walk(const OnRecord &onRecord, const OnPassed &onPassed) override;
    bool givesRows() const override { return true; }
    std::optional<QString> walkRows(const OnRow &onRow, const OnPassed &onPassed) override;

private:
    QString m_storePath;
    TrafficFilter m_filter;
    qint64 m_limit;
};
