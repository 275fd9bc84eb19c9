/*
 * Runs one export of the traffic log at a time on a worker thread and reports its progress and
 * result as a message. exportTo() fills a Job on the controller's thread, and the worker then
 * touches nothing but that Job. A timer polls the Job's record count, and cancel() only raises a
 * flag in it. When the thread ends, onThreadFinished() takes the outcome and returns the
 * controller to idle.
 */
#include "controllers/trafficexportcontroller.h"

#include "engine/packetnetwork.h"
#include "settings/settings.h"
#include "controllers/trafficcontroller.h"

#include "export/pcapngexport.h"
#include "store/viewcontext.h"
#include "export/exporttarget.h"

#include <QDir>
#include <QLocale>

#include <atomic>

// Shared by the controller and the worker. The two atomics may be used while the thread runs;
// outcome is plain data, so it is read only after the thread has finished.
struct TrafficExportController::Job {
    QString storePath;
    QString target;
    TrafficFilter filter;
    std::atomic<qint64> recordsRead{0};
    std::atomic<bool> cancel{false};
    PcapngExportOutcome outcome;
};

TrafficExportController::TrafficExportController(QObject *parent)
    : QObject(parent)
{
    m_progress.setInterval(200);
    connect(&m_progress, &QTimer::timeout, this, &TrafficExportController::pollProgress);
}

TrafficExportController::~TrafficExportController()
{
    // The thread is told to stop and waited for: it must not outlive the objects it reports to.
    if (m_thread) {
        m_job->cancel = true;
        m_thread->wait();
        // Deleting a QThread that still runs is fatal, hence the wait() before it.
        delete m_thread;
    }
}

void TrafficExportController::setViewContext(ViewContext *context)
{
    if (m_viewContext == context)
        return;
    m_viewContext = context;
    Q_EMIT viewContextChanged();
}

QUrl TrafficExportController::suggestedFolder() const
{
    return exportStartFolder();
}

QString TrafficExportController::suggestedFileName(const QDateTime &time)
{
    // The quoted parts are literal text; unquoted, letters such as the "a" in "wirelark" would be
    // read as format codes. MM is the month and mm the minutes, so 14:07:09 ends the name with
    // 140709.
    return time.toString(QStringLiteral("'wirelark-'yyyyMMdd-HHmmss'.pcapng'"));
}

QUrl TrafficExportController::suggestedFile() const
{
    return QUrl::fromLocalFile(QDir(suggestedFolder().toLocalFile()).filePath(suggestedFileName(m_suggestionTime)));
}

void TrafficExportController::refreshSuggestion()
{
    m_suggestionTime = QDateTime::currentDateTime();
    Q_EMIT suggestedFileChanged();
}

void TrafficExportController::setMessage(const QString &message, bool failed)
{
    if (m_message == message && m_failed == failed)
        return;
    m_message = message;
    m_failed = failed;
    Q_EMIT messageChanged();
}

void TrafficExportController::dismissMessage()
{
    // While busy the message is the progress line, so it stays.
    if (!busy())
        setMessage(QString(), false);
}

void TrafficExportController::exportTo(const QUrl &file)
{
    if (busy())
        return;
    const QString path = exportTargetPath(file);
    if (path.isEmpty()) {
        setMessage(tr("Cannot export to \"%1\": choose a file on this device, with a name.")
                       .arg(file.toDisplayString()),
                   true);
        // A refused export emits finished() too, though busy never became true.
        Q_EMIT finished();
        return;
    }
    if (!m_viewContext) {
        setMessage(tr("Cannot export: no traffic log is open."), true);
        Q_EMIT finished();
        return;
    }
    m_job = std::make_shared<Job>();
    m_job->storePath = m_viewContext->filePath();
    m_job->target = path;
    if (m_traffic)
        m_job->filter = m_traffic->appliedFilter();
    m_recordsRead = 0;
    Q_EMIT recordsReadChanged();
    setMessage(tr("Exporting…"), false);
    // The worker's own reference keeps the Job alive for as long as the lambda needs it.
    const std::shared_ptr<Job> job = m_job;
    m_thread = QThread::create([job] {
        job->outcome = exportTrafficLog(job->storePath, job->target, job->filter, &job->recordsRead, &job->cancel);
    });
    connect(m_thread, &QThread::finished, this, &TrafficExportController::onThreadFinished);
    m_thread->start(QThread::LowPriority);
    m_progress.start();
    Q_EMIT busyChanged();
}

TrafficController *TrafficExportController::traffic() const
{
    return m_traffic;
}

void TrafficExportController::setTraffic(TrafficController *traffic)
{
    if (m_traffic == traffic)
        return;
    m_traffic = traffic;
    Q_EMIT trafficChanged();
}

void TrafficExportController::cancel()
{
    if (m_job)
        m_job->cancel = true;
}

void TrafficExportController::pollProgress()
{
    if (!m_job)
        return;
    // Relaxed order is enough: the number is only displayed, and no other data is read on the
    // strength of it.
    const qint64 read = m_job->recordsRead.load(std::memory_order_relaxed);
    if (read == m_recordsRead)
        return;
    m_recordsRead = read;
    Q_EMIT recordsReadChanged();
    setMessage(tr("Exporting… %1 records read").arg(QLocale().toString(read)), false);
}

void TrafficExportController::onThreadFinished()
{
    m_progress.stop();
    m_thread->deleteLater();
    // busy() tests this pointer, so it is cleared before any signal below; a slot on finished()
    // can then start the next export at once.
    m_thread = nullptr;
    const PcapngExportOutcome outcome = m_job->outcome;
    m_job.reset();
    // The outcome decides, not the cancel flag: an export that completed before noticing the flag
    // is reported as done.
    if (outcome.ok)
        setMessage(outcome.summaryText, false);
    else if (outcome.canceled)
        setMessage(tr("Export canceled; nothing was written."), false);
    else
        setMessage(outcome.error + u' ' + tr("Nothing was exported."), true);
    Q_EMIT busyChanged();
    Q_EMIT finished();
}
