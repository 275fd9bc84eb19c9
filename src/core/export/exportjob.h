#pragma once

#include <QLocale>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class ExportFile;
class PacketEntity;
class QThread;
class TrafficRow;

/// What an export did, whichever file it wrote.
struct ExportResult {
    /// What the file holds, which names what the summary counts.
    enum class Kind {
        Packets, ///< stored packets, in the format import reads
        Records, ///< traffic records, as a capture
    };
    Kind kind = Kind::Packets;
    QString target;         ///< as given; "-" is the standard output
    qint64 written = 0;     ///< packets or records written
    qint64 sharedNames = 0; ///< packets that share a name with the one before (an import keeps one)
    qint64 failedSends = 0; ///< records left out: nothing of them went on the wire
    qint64 cut = 0;         ///< datagrams cut to what a UDP packet holds
    QString error;          ///< one sentence; empty unless it failed
    bool usageError = false; ///< the target was refused as a command refuses a malformed option
    bool canceled = false;
    bool ok() const { return error.isEmpty() && !canceled; }
};
Q_DECLARE_METATYPE(ExportResult)

/// What the user reads once an export ends, in the window and on the command line alike:
/// "Exported 1,204 records to FILE; 2 failed sends left out.", "Exported 12 packets to FILE."
/// (with a note when some share a name), "Error: <why> Nothing was exported." or that it was
/// canceled. Numbers as `locale` writes them.
QString exportSummary(const ExportResult &result, const QLocale &locale = QLocale());

/// Where an export's records come from, in the order the file keeps them.
class ExportSource
{
public:
    virtual ~ExportSource();
    using OnRecord = std::function<bool(const PacketEntity &record)>;
    using OnPassed = std::function<bool()>;
    /// Hands every chosen record to `onRecord`, and tells `onPassed` of every record read and
    /// not chosen (so a long walk for rare records still shows progress and can stop), until
    /// either returns false. Runs on the job's thread; each record is free-standing and may go
    /// once `onRecord` returns. An error sentence when the records could not all be read.
    virtual std::optional<QString> walk(const OnRecord &onRecord, const OnPassed &onPassed) = 0;
    using OnRow = std::function<bool(const TrafficRow &row)>;
    /// Whether walkRows() reads the traffic log's rows in place.
    virtual bool givesRows() const { return false; }
    /// walk() with each chosen record as the row it is read from, for a writer that takes
    /// rows (which spares making a record of each). Only where givesRows().
    virtual std::optional<QString> walkRows(const OnRow &onRow, const OnPassed &onPassed);
    /// Called from another thread when the job is canceled: a walk waiting for records stops.
    virtual void cancel() {}
};

/// Turns records into one file format, written to an ExportFile.
class ExportWriter
{
public:
    virtual ~ExportWriter();
    virtual ExportResult::Kind kind() const = 0;
    /// Once the file is open; false, with errorString(), when the writer cannot start.
    virtual bool begin(ExportFile &file) = 0;
    /// The next record; false, with errorString(), when it could not be written.
    virtual bool add(const PacketEntity &record) = 0;
    /// Whether addRow() takes the rows of a source that gives them, in place of add().
    virtual bool takesRows() const { return false; }
    /// add() of the record of a row read in place. Only where takesRows().
    virtual bool addRow(const TrafficRow &row);
    /// After the last record: writes what is left, stopping once `cancel` is set.
    virtual bool finish(const std::atomic<bool> &cancel) = 0;
    /// Why the last call failed, when the file itself did not (its error comes first).
    virtual QString errorString() const = 0;
    /// The writer's counts.
    virtual void report(ExportResult &result) const = 0;
};

/// One export: checks the target, opens the file, walks the source into the writer and puts
/// the file in place. run() does it on the calling thread (the command line); start() on a
/// thread of its own (the window), so neither the file nor a long log holds up the window,
/// and recordsRead() tells how far it is. cancel() stops either; a canceled or failed export
/// leaves no file and no temporary file behind, and the target as it was.
class ExportJob : public QObject
{
    Q_OBJECT
public:
    ExportJob(const QString &target, std::unique_ptr<ExportSource> source, std::unique_ptr<ExportWriter> writer,
              QObject *parent = nullptr);
    /// A job still running is canceled and waited for.
    ~ExportJob() override;

    ExportResult run();
    /// Returns at once; finished() follows once, on this object's thread.
    void start();
    void cancel();
    bool isRunning() const { return m_thread != nullptr; }
    /// Records read from the source so far; any thread.
    qint64 recordsRead() const { return m_read.load(std::memory_order_relaxed); }
    QString target() const { return m_target; }

Q_SIGNALS:
    void finished(const ExportResult &result);

private:
    /// The source into the writer; false when it stopped short (result.error says why, unless
    /// the writer or the file does or it was canceled).
    bool walk(ExportResult &result);
    void threadDone();

    QString m_target;
    std::unique_ptr<ExportSource> m_source;
    std::unique_ptr<ExportWriter> m_writer;
    std::atomic<bool> m_cancel{false};
    std::atomic<qint64> m_read{0};
    QThread *m_thread = nullptr;
    ExportResult m_result;
};
