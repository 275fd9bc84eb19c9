/*
 * Runs one export at a time. exportTo() checks the target and builds a job for the packets or the
 * traffic log; holding that job in m_job is what makes the controller busy. While it runs, a timer
 * copies the job's count into recordsRead and the message. A refused request and a finished job
 * both end in done(), which sets the outcome and emits finished().
 */
#include "controllers/exportcontroller.h"

#include "controllers/trafficcontroller.h"
#include "engine/packetnetwork.h"
#include "settings/settings.h"
#include "export/exportjob.h"
#include "export/exporttarget.h"
#include "export/packetexport.h"
#include "export/pcapngexport.h"
#include "store/viewcontext.h"

#include <QDate>
#include <QDir>
#include <QLocale>

ExportController::ExportController(QObject *parent)
    : QObject(parent)
{
    // Five polls a second: the count is fetched from the job, which therefore needs no signal per
    // record.
    m_progress.setInterval(200);
    connect(&m_progress, &QTimer::timeout, this, &ExportController::pollProgress);
}

// A job still running is canceled and waited for by its own destructor.
ExportController::~ExportController() = default;

void ExportController::setViewContext(ViewContext *context)
{
    if (m_viewContext == context)
        return;
    m_viewContext = context;
    Q_EMIT viewContextChanged();
}

void ExportController::setKind(Kind kind)
{
    if (m_kind == kind)
        return;
    m_kind = kind;
    Q_EMIT kindChanged();
    // The suggested name depends on the kind: .json for packets, .pcapng for traffic.
    Q_EMIT suggestedFileChanged();
}

TrafficController *ExportController::traffic() const
{
    return m_traffic;
}

void ExportController::setTraffic(TrafficController *traffic)
{
    if (m_traffic == traffic)
        return;
    m_traffic = traffic;
    Q_EMIT trafficChanged();
}

QUrl ExportController::suggestedFolder() const
{
    return exportStartFolder();
}

QString ExportController::suggestedPacketsName(const QDate &day, const QDir &folder)
{
    const QString stem = QStringLiteral("wirelark-packets-") + day.toString(QStringLiteral("yyyyMMdd"));
    QString name = stem + QStringLiteral(".json");
    // Numbering starts at 2: when the plain name and the one ending in -2 are both taken, the
    // result ends in -3.
    for (int n = 2; folder.exists(name); ++n)
        name = stem + QStringLiteral("-%1.json").arg(n);
    return name;
}

QString ExportController::suggestedCaptureName(const QDateTime &time)
{
    // The quotes keep the fixed parts literal; otherwise the "ap" in "pcapng" would be read as the
    // AM/PM field.
    return time.toString(QStringLiteral("'wirelark-'yyyyMMdd-HHmmss'.pcapng'"));
}

QUrl ExportController::suggestedFile() const
{
    const QDir folder(suggestedFolder().toLocalFile());
    const QString name = m_kind == Packets ? suggestedPacketsName(m_suggestionTime.date(), folder)
                                           : suggestedCaptureName(m_suggestionTime);
    return QUrl::fromLocalFile(folder.filePath(name));
}

void ExportController::refreshSuggestion()
{
    m_suggestionTime = QDateTime::currentDateTime();
    Q_EMIT suggestedFileChanged();
}

void ExportController::setMessage(const QString &message, bool failed)
{
    if (m_message == message && m_failed == failed)
        return;
    m_message = message;
    m_failed = failed;
    Q_EMIT messageChanged();
}

void ExportController::dismissMessage()
{
    // While an export runs the message is its progress, so it stays.
    if (!busy())
        setMessage(QString(), false);
}

void ExportController::exportTo(const QUrl &file, const QUrl &folder)
{
    if (busy())
        return;
    ExportResult refused;
    refused.kind = m_kind == Packets ? ExportResult::Kind::Packets : ExportResult::Kind::Records;
    // The order matters: the path is read only once it is known to exist, and the code below the
    // refusal relies on both the path and the context being there.
    const std::optional<QString> path = exportTargetPath(file, folder);
    if (!path)
        refused.error = tr("Cannot export to \"%1\": choose a file on this device, with a name.")
                            .arg(file.toDisplayString());
    else if (const ExportTargetCheck check = checkExportTarget(*path); check.isUsageError())
        // What the command line refuses before it opens the store is said at once here too.
        refused.error = check.message;
    else if (!m_viewContext)
        refused.error = tr("Cannot export: no store is open.");
    if (!refused.error.isEmpty())
        return done(refused);

    if (m_kind == Packets) {
        m_job = packetExportJob(*m_viewContext, *path);
    } else {
        // The filter is taken once, here, so a search changed later does not affect the running
        // export. With no traffic screen, the default filter stands for the whole log.
        const TrafficFilter filter = m_traffic ? m_traffic->appliedFilter() : TrafficFilter();
        m_job = trafficExportJob(m_viewContext->filePath(), *path, filter);
    }
    // Connected before start(), so that the end of even a very short job reaches done().
    connect(m_job.get(), &ExportJob::finished, this, &ExportController::done);
    m_recordsRead = 0;
    Q_EMIT recordsReadChanged();
    setMessage(m_kind == Packets ? tr("Exporting packets…") : tr("Exporting…"), false);
    m_job->start();
    m_progress.start();
    Q_EMIT busyChanged();
}

void ExportController::cancel()
{
    // The job is only asked to stop; the controller stays busy until the job's finished signal
    // brings done().
    if (m_job)
        m_job->cancel();
}

void ExportController::pollProgress()
{
    if (!m_job)
        return;
    const qint64 read = m_job->recordsRead();
    // No progress is shown until the count moves, so the opening message stays while it is still
    // 0.
    if (read == m_recordsRead)
        return;
    m_recordsRead = read;
    Q_EMIT recordsReadChanged();
    const QString count = QLocale().toString(read);
    setMessage(m_kind == Packets ? tr("Exporting… %1 packets read").arg(count)
                                 : tr("Exporting… %1 records read").arg(count),
               false);
}

void ExportController::done(const ExportResult &result)
{
    // Read before the job is released, since busy() looks at m_job. A refusal comes here with no
    // job and so emits no busyChanged.
    const bool wasBusy = busy();
    m_progress.stop();
    if (m_job) {
        // The job's thread has ended; the job goes once its signal has been handled.
        m_job.release()->deleteLater();
    }
    // A canceled export is not ok, yet it does not count as failed either.
    setMessage(exportSummary(result), !result.ok() && !result.canceled);
    if (wasBusy)
        Q_EMIT busyChanged();
    Q_EMIT finished(result.ok(), m_message);
}
