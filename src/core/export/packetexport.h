#pragma once

#include "packet/packetjson.h"
#include "store/packetentity.h"

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSaveFile>
#include <QString>

#include <memory>
#include <optional>

class ViewContext;

/// Reads the stored packets for an export, in the packet list's order and one bounded page at
/// a time (ViewContext::readPage), each page as the next piece of a JSON array in the import
/// format, so memory stays at one page however long the list. Main thread only, as the
/// context is.
class PacketExportReader
{
public:
    static constexpr qint64 kPageSize = 500;

    explicit PacketExportReader(ViewContext &context, qint64 pageSize = kPageSize);

    /// The next piece of the document; the last one closes the array. Empty once that has
    /// been handed out.
    QByteArray next();
    bool atEnd() const { return m_done; }
    /// Packets read so far.
    qint64 count() const { return m_encoder.count(); }
    /// True when the store went away before the end: what was handed out is not the whole list.
    bool storeLost() const { return m_storeLost; }
    /// Packets that have the same name as the one before them. An import keeps one packet
    /// per name, so importing the file stores that many fewer.
    qint64 sharedNames() const { return m_sharedNames; }

private:
    QPointer<ViewContext> m_context;
    qint64 m_pageSize;
    PacketArrayEncoder m_encoder;
    std::optional<PacketEntity::SortKey> m_after;
    std::optional<QString> m_lastName;
    qint64 m_sharedNames = 0;
    bool m_done = false;
    bool m_storeLost = false;
};

/// The file an export writes: a temporary file beside the target, renamed to it once every
/// piece is written and on disk, so a failure (a full disk, a crash) leaves what was there
/// untouched and no half-written file. Used by one thread at a time, any thread.
class ExportFile
{
public:
    explicit ExportFile(const QString &path);

    /// False, with errorString(), when the target cannot be written: a folder, a device, a
    /// missing or read-only folder.
    bool open();
    bool write(const QByteArray &piece);
    /// Renames the temporary file to the target. False, with errorString(), when that fails
    /// or an earlier write did; the temporary file is removed then.
    bool commit();
    /// What went wrong, naming the file ("/home/a/out.json: Permission denied").
    QString errorString() const { return m_error; }

private:
    bool fail(const QString &reason);

    QString m_path;
    QSaveFile m_file;
    QString m_error;
};

/// What an export did.
struct ExportResult {
    qint64 packets = 0;
    qint64 sharedNames = 0;
    QString error; ///< empty on success
    bool ok() const { return error.isEmpty(); }
};
Q_DECLARE_METATYPE(ExportResult)

/// The error of an export whose store went away before the end.
QString storeLostError();

/// What the user reads once an export ends: "Exported 12 packets to FILE." (with a note when
/// some packets share a name), or the error.
QString exportSummary(const ExportResult &result, const QString &target);

/// Writes every stored packet to `path` in the import format, on the calling thread.
ExportResult exportPackets(ViewContext &context, const QString &path);

/// The same export for the window, writing off the main thread: a page is read on the main
/// thread, handed to a pool thread to write, and the next page is read once that is done, so
/// neither the file nor a long list holds up the window, and one page at most is in flight.
/// Emits finished() once, unless the job is destroyed first (then the file is left as it was).
class PacketExportJob : public QObject
{
    Q_OBJECT
public:
    PacketExportJob(ViewContext &context, const QString &path, QObject *parent = nullptr);
    ~PacketExportJob() override;

    /// Opens the file and starts writing; returns at once.
    void start();
    QString path() const { return m_path; }

Q_SIGNALS:
    void finished(const ExportResult &result);

private:
    enum class Step { Open, Write, Commit };
    void runOnPool(Step step, QByteArray piece);
    void stepDone(Step step, bool ok);
    void finish(const QString &error);

    QString m_path;
    PacketExportReader m_reader;
    std::shared_ptr<ExportFile> m_file;
    bool m_finished = false;
};
