#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

class ExportJob;
class QDate;
class QDir;
class TrafficController;
class ViewContext;
struct ExportResult;

/// The export of a screen, the same for both: the packet list writes its stored packets in
/// the format import reads, the traffic screen its log (the search in force choosing the
/// records) as a pcapng capture. The file is written on a thread of its own (ExportJob), so a
/// long list never holds the window; while it runs, the message says how far it is and
/// cancel() stops it, leaving no file; then the message says what it did or why it could not.
/// Works with whatever it has been given so far.
class ExportController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("application/qmltypes.h")
    Q_MOC_INCLUDE("controllers/trafficcontroller.h")
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY viewContextChanged)
    /// What is written.
    Q_PROPERTY(Kind kind READ kind WRITE setKind NOTIFY kindChanged)
    /// For the traffic log: the screen whose search in force, if any, chooses the records;
    /// without one the whole log is exported.
    Q_PROPERTY(TrafficController *traffic READ traffic WRITE setTraffic NOTIFY trafficChanged)
    /// True from exportTo() until the file is written, has failed or was canceled.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    /// Packets or records read so far by the running export, updated a few times a second.
    Q_PROPERTY(qint64 recordsRead READ recordsRead NOTIFY recordsReadChanged)
    /// "Exporting…" with how far it is while busy, then the outcome; empty before any and
    /// once dismissed.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    /// Whether the last export failed (the message is its error).
    Q_PROPERTY(bool failed READ failed NOTIFY messageChanged)
    /// Where the save dialog starts: the Documents folder, or home when there is none.
    Q_PROPERTY(QUrl suggestedFolder READ suggestedFolder CONSTANT)
    /// The name the save dialog offers, in the suggested folder, as of the last refreshSuggestion().
    Q_PROPERTY(QUrl suggestedFile READ suggestedFile NOTIFY suggestedFileChanged)
public:
    enum Kind {
        Packets, ///< the stored packets, as JSON
        Traffic, ///< the traffic log, as pcapng
    };
    Q_ENUM(Kind)

    explicit ExportController(QObject *parent = nullptr);
    ~ExportController() override;

    ViewContext *viewContext() const { return m_viewContext; }
    void setViewContext(ViewContext *context);
    Kind kind() const { return m_kind; }
    void setKind(Kind kind);
    TrafficController *traffic() const;
    void setTraffic(TrafficController *traffic);
    bool busy() const { return m_job != nullptr; }
    qint64 recordsRead() const { return m_recordsRead; }
    QString message() const { return m_message; }
    bool failed() const { return m_failed; }
    QUrl suggestedFolder() const;
    QUrl suggestedFile() const;

    /// "wirelark-packets-YYYYMMDD.json" for `day`, numbered on when taken in `folder`.
    static QString suggestedPacketsName(const QDate &day, const QDir &folder);
    /// "wirelark-YYYYMMDD-HHMMSS.pcapng" for `time`.
    static QString suggestedCaptureName(const QDateTime &time);

    /// Starts writing to `file`, the save dialog's answer (a local file URL or path); `folder`
    /// is the folder the dialog showed, which Qt's own dialog puts in front of a typed absolute
    /// path. Does nothing while busy; a URL that is no local file, or no store, is said at once.
    Q_INVOKABLE void exportTo(const QUrl &file, const QUrl &folder = QUrl());
    /// Stops the running export; nothing is left behind.
    Q_INVOKABLE void cancel();
    /// Renews suggestedFile (the time in its name, a free name in the folder) as the dialog opens.
    Q_INVOKABLE void refreshSuggestion();
    /// Forgets the message of the last export.
    Q_INVOKABLE void dismissMessage();

Q_SIGNALS:
    void viewContextChanged();
    void kindChanged();
    void trafficChanged();
    void busyChanged();
    void recordsReadChanged();
    void messageChanged();
    void suggestedFileChanged();
    /// The export ended, well or not; `message` is what message says about it.
    void finished(bool ok, const QString &message);

private:
    void setMessage(const QString &message, bool failed);
    void done(const ExportResult &result);
    void pollProgress();

    QPointer<ViewContext> m_viewContext;
    QPointer<TrafficController> m_traffic;
    Kind m_kind = Packets;
    std::unique_ptr<ExportJob> m_job;
    QTimer m_progress;
    qint64 m_recordsRead = 0;
    QString m_message;
    bool m_failed = false;
    QDateTime m_suggestionTime = QDateTime::currentDateTime();
};
