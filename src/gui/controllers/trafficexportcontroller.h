#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

class TrafficController;

class ViewContext;

/// The traffic screen's export: writes the whole traffic log as a pcapng capture on a thread
/// of its own (reading the store on a connection of its own), so a long log never holds the
/// window, and then says what it did ("Exported 1,204 records to …") or why it could not.
class TrafficExportController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("application/qmltypes.h")
    Q_MOC_INCLUDE("controllers/trafficcontroller.h")
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY viewContextChanged)
    /// The traffic screen whose rows are exported: its search in force, if any, chooses the
    /// records; without one the whole log is exported.
    Q_PROPERTY(TrafficController *traffic READ traffic WRITE setTraffic NOTIFY trafficChanged)
    /// True from exportTo() until the capture is written, has failed or was canceled.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    /// Records read so far by the running export, updated a few times a second.
    Q_PROPERTY(qint64 recordsRead READ recordsRead NOTIFY recordsReadChanged)
    /// "Exporting…" with the records read while busy, then the outcome; empty before any.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    /// Whether the last export failed (the message is its error).
    Q_PROPERTY(bool failed READ failed NOTIFY messageChanged)
    /// Where the save dialog starts: the Documents folder, or home when there is none.
    Q_PROPERTY(QUrl suggestedFolder READ suggestedFolder CONSTANT)
    /// wirelark-YYYYMMDD-HHMMSS.pcapng in the suggested folder, for the time it is asked.
    Q_PROPERTY(QUrl suggestedFile READ suggestedFile NOTIFY suggestedFileChanged)
public:
    explicit TrafficExportController(QObject *parent = nullptr);
    ~TrafficExportController() override;

    ViewContext *viewContext() const { return m_viewContext; }
    void setViewContext(ViewContext *context);
    TrafficController *traffic() const;
    void setTraffic(TrafficController *traffic);
    bool busy() const { return m_thread != nullptr; }
    qint64 recordsRead() const { return m_recordsRead; }
    QString message() const { return m_message; }
    bool failed() const { return m_failed; }
    QUrl suggestedFolder() const;
    QUrl suggestedFile() const;

    /// The file name suggested at `time`.
    static QString suggestedFileName(const QDateTime &time);

    /// Starts writing the capture to `file` (a local file URL or path). Does nothing while
    /// busy; without a store or with a URL that is no local file it says so at once.
    Q_INVOKABLE void exportTo(const QUrl &file);
    /// Stops the running export; nothing is left behind.
    Q_INVOKABLE void cancel();
    /// Renews suggestedFile with the current time (as the dialog opens).
    Q_INVOKABLE void refreshSuggestion();
    /// Forgets the message of the last export.
    Q_INVOKABLE void dismissMessage();

Q_SIGNALS:
    void viewContextChanged();
    void trafficChanged();
    void busyChanged();
    void recordsReadChanged();
    void messageChanged();
    void suggestedFileChanged();
    /// The export ended, well or not (message and failed tell).
    void finished();

private:
    struct Job;
    void setMessage(const QString &message, bool failed);
    void onThreadFinished();
    void pollProgress();

    QPointer<ViewContext> m_viewContext;
    QPointer<TrafficController> m_traffic;
    std::shared_ptr<Job> m_job;
    QThread *m_thread = nullptr;
    QTimer m_progress;
    qint64 m_recordsRead = 0;
    QString m_message;
    bool m_failed = false;
    QDateTime m_suggestionTime = QDateTime::currentDateTime();
};
