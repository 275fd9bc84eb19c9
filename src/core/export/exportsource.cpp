/*
 * Feeds an export with records, either in pages from a ViewContext or straight from the traffic
 * log. StoredPacketsSource::walk() loops over readPage(), handing each page's last sort key to the
 * next read. Off the context's thread, readPage() posts the read to the application object and
 * sleeps on the shared Request until a page or a cancel arrives. TrafficLogSource::walk() is a
 * wrapper over walkRows(), which filters and counts. In both classes a returned text is an error,
 * and a callback that says stop ends the walk.
 */
#include "export/exportsource.h"

#include "store/trafficlogreader.h"
#include "store/viewcontext.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <condition_variable>
#include <mutex>

namespace {

/// A record of the context's identity map may change on the context's thread while another
/// thread writes it out, so a page read for another thread goes as copies of every field.
PacketEntityRef detachedCopy(const PacketEntity &record)
{
    auto copy = std::make_shared<PacketEntity>();
    copy->setAsciistring(record.asciistring());
    copy->setErrorstring(record.errorstring());
    copy->setFromip(record.fromip());
    copy->setFromport(record.fromport());
    copy->setHexstring(record.hexstring());
    copy->setId(record.id());
    copy->setName(record.name());
    copy->setPort(record.port());
    copy->setRequestpath(record.requestpath());
    copy->setTcporudp(record.tcporudp());
    copy->setTimestamp(record.timestamp());
    copy->setToip(record.toip());
    copy->setTraffic(record.traffic());
    copy->setReplyTo(record.replyTo());
    copy->setRttMs(record.rttMs());
    copy->setTls(record.tls());
    copy->setTlsDetails(record.tlsDetails());
    copy->setDelivery(record.delivery());
    copy->setSession(record.session());
    return copy;
}

} // namespace

struct StoredPacketsSource::Page {
    QList<PacketEntityRef> records;
    std::optional<PacketEntity::SortKey> last;
    // As many rows came as were asked for, so more may follow.
    bool full = false;
    bool storeLost = false;
};

// What the walking thread and the context's thread share. Only the context's thread reads
// `context`.
struct StoredPacketsSource::Request {
    // Turns null when the context is destroyed, which read() reports as a lost store.
    QPointer<ViewContext> context;
    std::mutex mutex;
    std::condition_variable ready;
    std::shared_ptr<Page> page;
    bool canceled = false;
};

// The page size is at least 1: at 0 even an empty page would count as full (0 >= 0), and walk()
// would not end.
StoredPacketsSource::StoredPacketsSource(ViewContext &context, qint64 pageSize)
    : m_contextThread(context.thread())
    , m_pageSize(std::max<qint64>(pageSize, 1))
    , m_request(std::make_shared<Request>())
{
    m_request->context = &context;
}

StoredPacketsSource::~StoredPacketsSource() = default;

QString StoredPacketsSource::storeLostError()
{
    return QStringLiteral("The store was closed before every packet was written.");
}

std::shared_ptr<StoredPacketsSource::Page> StoredPacketsSource::readPage(const std::optional<PacketEntity::SortKey> &after)
{
    const qint64 size = m_pageSize;
    // Captures values and not `this`, since the queued call below may run after a canceled walk
    // has already returned.
    auto read = [size, after](ViewContext *context, bool copy) {
        auto page = std::make_shared<Page>();
        if (!context) {
            page->storeLost = true;
            return page;
        }
        const QList<PacketEntityRef> rows = context->readPage(PacketQuery::StoredPackets, after, size);
        for (const PacketEntityRef &row : rows)
            page->records << (copy ? detachedCopy(*row) : row);
        // With 1000 packets and pages of 500, the second page is full too, so a third, empty read
        // ends the walk.
        page->full = rows.size() >= size;
        if (!rows.isEmpty())
            page->last = rows.last()->storedSortKey();
        return page;
    };
    // Queueing here would block the very thread that has to answer.
    if (QThread::currentThread() == m_contextThread)
        return read(m_request->context, false);

    const std::shared_ptr<Request> request = m_request;
    std::unique_lock lock(request->mutex);
    if (request->canceled)
        return nullptr;
    // Without this the wait below would be satisfied at once by the previous page.
    request->page.reset();
    QCoreApplication *app = QCoreApplication::instance();
    // The posted call runs on the application object's thread, so that must be the context's
    // thread.
    if (!app || app->thread() != m_contextThread) {
        auto lost = std::make_shared<Page>();
        lost->storeLost = true;
        return lost;
    }
    QMetaObject::invokeMethod(app, [request, read] {
        // Read before taking the lock, so cancel() need not wait for the store.
        std::shared_ptr<Page> page = read(request->context, true);
        const std::lock_guard guard(request->mutex);
        request->page = std::move(page);
        request->ready.notify_all();
    }, Qt::QueuedConnection);
    // Waiting releases the lock, which lets the posted call deliver. A cancel without a page
    // returns null.
    request->ready.wait(lock, [&] { return request->page || request->canceled; });
    return request->page;
}

std::optional<QString> StoredPacketsSource::walk(const OnRecord &onRecord, const OnPassed &)
{
    m_pages = 0;
    std::optional<PacketEntity::SortKey> after;
    for (;;) {
        const std::shared_ptr<Page> page = readPage(after);
        if (!page) // canceled
            return std::nullopt;
        if (page->storeLost)
            return storeLostError();
        ++m_pages;
        for (const PacketEntityRef &record : page->records) {
            if (!onRecord(*record))
                return std::nullopt;
        }
        if (!page->full)
            return std::nullopt;
        // Continues after the last record's key, not at a row offset.
        after = page->last;
    }
}

void StoredPacketsSource::cancel()
{
    // Setting the flag under the lock keeps it from slipping in between the waiter's test and its
    // sleep, where the wake-up would be lost.
    const std::lock_guard guard(m_request->mutex);
    m_request->canceled = true;
    m_request->ready.notify_all();
}

TrafficLogSource::TrafficLogSource(const QString &storePath, const TrafficFilter &filter, qint64 limit)
    : m_storePath(storePath)
    , m_filter(filter)
    , m_limit(limit)
{
}

std::optional<QString> TrafficLogSource::walk(const OnRecord &onRecord, const OnPassed &onPassed)
{
    return walkRows(
        [&](const TrafficRow &row) {
            PacketEntity record;
            row.read(record);
            return onRecord(record);
        },
        onPassed);
}

std::optional<QString> TrafficLogSource::walkRows(const OnRow &onRow, const OnPassed &onPassed)
{
    // The limit is tested only after a row is handed on, so 0 would otherwise let one through.
    if (m_limit == 0)
        return std::nullopt;
    qint64 chosen = 0;
    const std::optional<StoreError> failure = walkTrafficRows(m_storePath, [&](const TrafficRow &row) {
        // The same predicate the search's live rows use, so the file holds what the screen lists.
        if (m_filter.isActive()) {
            PacketEntity record;
            row.read(record);
            // A row the filter rejects does not count towards the limit; onPassed() decides
            // whether the walk goes on.
            if (!matchesTraffic(m_filter, record))
                return onPassed();
        }
        if (!onRow(row))
            return false;
        // With a limit of 2, the first match gives 1 < 2 and goes on, the second gives 2 < 2 and
        // stops.
        return m_limit < 0 || ++chosen < m_limit;
    });
    if (failure)
        return failure->message();
    return std::nullopt;
}
