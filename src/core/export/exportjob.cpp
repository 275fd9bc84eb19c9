/*
 * Carries records from a source through a writer into a file, and turns the outcome into the
 * sentence the user reads. One pass checks the target, opens the file, walks the source and
 * commits only if every step succeeded; otherwise the file is discarded. The pass runs on the
 * caller's thread or on a worker, which shares the atomic cancel flag and read counter with the
 * job's own thread. The result itself is handed over once the worker has finished.
 */
#include "export/exportjob.h"

#include "export/exporttarget.h"
#include "store/packetentity.h"

#include <QStringList>
#include <QThread>

ExportSource::~ExportSource() = default;
ExportWriter::~ExportWriter() = default;

// Reached only when a source claims givesRows() without overriding this. Where asserts are
// compiled out, the returned sentence makes the export fail rather than end as an empty success.
std::optional<QString> ExportSource::walkRows(const OnRow &, const OnPassed &)
{
    Q_ASSERT_X(false, "ExportSource::walkRows", "a source that gives no rows");
    return QStringLiteral("The records could not be read.");
}

bool ExportWriter::addRow(const TrafficRow &)
{
    Q_ASSERT_X(false, "ExportWriter::addRow", "a writer that takes no rows");
    return false;
}

QString exportSummary(const ExportResult &result, const QLocale &locale)
{
    if (result.canceled)
        return QStringLiteral("Export canceled; nothing was written.");
    if (!result.ok())
        return QStringLiteral("Error: %1 Nothing was exported.").arg(result.error);
    const QString where = exportTargetDisplayName(result.target);
    // Only exactly 1 takes the singular: 1 gives "1 record", 0 gives "0 records".
    auto count = [&](qint64 n, const QString &one, const QString &many) {
        return n == 1 ? QStringLiteral("1 ") + one : locale.toString(n) + u' ' + many;
    };
    if (result.kind == ExportResult::Kind::Packets) {
        QString text = QStringLiteral("Exported %1 to %2.")
                           .arg(count(result.written, QStringLiteral("packet"), QStringLiteral("packets")), where);
        if (result.sharedNames > 0)
            text += QStringLiteral(" %1 of them share a name with another; an import keeps one packet per name.")
                        .arg(locale.toString(result.sharedNames));
        return text;
    }
    QString text = QStringLiteral("Exported %1 to %2")
                       .arg(count(result.written, QStringLiteral("record"), QStringLiteral("records")), where);
    QStringList notes;
    if (result.failedSends > 0)
        notes << count(result.failedSends, QStringLiteral("failed send left out"),
                       QStringLiteral("failed sends left out"));
    if (result.cut > 0)
        notes << count(result.cut, QStringLiteral("datagram cut to fit"), QStringLiteral("datagrams cut to fit"));
    if (!notes.isEmpty())
        text += QStringLiteral("; ") + notes.join(QStringLiteral("; "));
    return text + u'.';
}

ExportJob::ExportJob(const QString &target, std::unique_ptr<ExportSource> source,
                     std::unique_ptr<ExportWriter> writer, QObject *parent)
    : QObject(parent)
    , m_target(target)
    , m_source(std::move(source))
    , m_writer(std::move(writer))
{
    qRegisterMetaType<ExportResult>();
}

ExportJob::~ExportJob()
{
    // The thread reads this object's source and writer: it must not outlive them.
    if (m_thread) {
        cancel();
        m_thread->wait();
        delete m_thread;
    }
}

ExportResult ExportJob::run()
{
    ExportResult result;
    result.kind = m_writer->kind();
    result.target = m_target;
    const ExportTargetCheck check = checkExportTarget(m_target);
    if (!check.ok()) {
        result.error = check.message;
        result.usageError = check.isUsageError();
        return result;
    }
    ExportFile file(m_target);
    // The chain stops at the first failure, so later steps can rely on earlier ones. The cancel
    // flag is read once more just before commit(); a cancel arriving after that no longer changes
    // a successful result.
    const bool written = file.open() && m_writer->begin(file) && walk(result) && m_writer->finish(m_cancel)
        && !m_cancel.load() && file.commit();
    if (!written) {
        file.discard();
        // Cancellation outranks any error, and a sentence already set by walk() is kept. Otherwise
        // the file's error goes before the writer's.
        if (m_cancel.load())
            result.canceled = true;
        else if (result.error.isEmpty())
            result.error = file.errorString().isEmpty() ? m_writer->errorString() : file.errorString();
    }
    m_writer->report(result);
    return result;
}

bool ExportJob::walk(ExportResult &result)
{
    bool added = true;
    // `added` keeps a refusal by the writer, since the source may end its walk without an error
    // when a callback returns false. On cancel it stays true, and the final test of m_cancel
    // catches that case.
    auto take = [&](auto add) {
        if (m_cancel.load(std::memory_order_relaxed))
            return false;
        m_read.fetch_add(1, std::memory_order_relaxed);
        added = add();
        return added;
    };
    auto passed = [&] {
        m_read.fetch_add(1, std::memory_order_relaxed);
        return !m_cancel.load(std::memory_order_relaxed);
    };
    const std::optional<QString> error = m_source->givesRows() && m_writer->takesRows()
        ? m_source->walkRows([&](const TrafficRow &row) { return take([&] { return m_writer->addRow(row); }); },
                             passed)
        : m_source->walk([&](const PacketEntity &record) { return take([&] { return m_writer->add(record); }); },
                         passed);
    if (error)
        result.error = *error;
    return added && !error && !m_cancel.load();
}

void ExportJob::start()
{
    if (m_thread)
        return;
    // The worker writes m_result, and threadDone() reads it only after the thread's finished
    // signal.
    m_thread = QThread::create([this] { m_result = run(); });
    connect(m_thread, &QThread::finished, this, &ExportJob::threadDone);
    m_thread->start(QThread::LowPriority);
}

void ExportJob::cancel()
{
    // The flag is set first, so a walk that the source's cancel() wakes already finds it set.
    m_cancel = true;
    m_source->cancel();
}

void ExportJob::threadDone()
{
    if (!m_thread)
        return;
    m_thread->deleteLater();
    // Cleared before the signal, so a slot connected to finished() sees isRunning() as false.
    m_thread = nullptr;
    Q_EMIT finished(m_result);
}
