#pragma once

#include <QFile>
#include <QSaveFile>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

// The file an export writes to, and what every export checks about it first. Both exports
// (the stored packets as JSON, the traffic log as pcapng), from the window and from the
// command line, go through this one check and this one file, so a bad target reads the
// same wherever it is given.

/// Where a save dialog for an export starts: the user's Documents folder, or the home folder
/// when there is none.
QUrl exportStartFolder();

/// The local path that a save dialog's answer names: a file URL, or the bare absolute path
/// that Qt 6.4's own dialog hands back for a typed name. An absolute path typed into that
/// dialog's name field comes back joined onto the folder it shows ("<folder>//<typed path>");
/// given that `folder`, the typed path is what is meant. A name that is only a suffix
/// (".json"), which is what an emptied name field gives, is no name: the answer is then
/// empty, as for an empty URL. Nothing (std::nullopt) for what is no local file: a remote URL,
/// or a relative path (it would land wherever the program happens to run).
std::optional<QString> exportTargetPath(const QUrl &file, const QUrl &folder = QUrl());

/// What is wrong with an export's target, if anything. The command line takes "-" for its
/// standard output, which is always fine.
struct ExportTargetCheck {
    enum Problem {
        None,
        NoName,           ///< the empty name: a usage error on the command line
        IsFolder,
        NotRegularFile,   ///< a pipe or a device: a renamed file would replace it, not write to it
        FolderMissing,
        ParentNotFolder,  ///< "file.txt/out.json"
        ReadOnlyFile,
        FolderUnwritable,
    };
    Problem problem = None;
    /// One sentence naming the target as given ("Cannot write out/x.json: the folder out does
    /// not exist."); empty when there is no problem.
    QString message;

    bool ok() const { return problem == None; }
    /// Whether a command should refuse the target as it refuses a malformed option.
    bool isUsageError() const { return problem == NoName; }
};

/// The check every export makes before it writes anything. Looks, writes nothing.
ExportTargetCheck checkExportTarget(const QString &target);

/// The target's name as messages show it: "standard output" for "-".
QString exportTargetDisplayName(const QString &target);

/// The file an export writes: a temporary file beside the target, renamed to it once every
/// piece is written and on disk, so a failure (a full disk, a crash, a cancel) leaves what was
/// there untouched and no half-written or temporary file. "-" is the standard output, written
/// as it goes. Used by one thread at a time, any thread.
class ExportFile
{
public:
    explicit ExportFile(const QString &target);
    ~ExportFile();

    /// checkExportTarget(), then the temporary file. False, with errorString(), when either fails.
    bool open();
    bool write(const QByteArray &piece);
    /// Where the bytes go, for writers that write through a stream of their own; errors met
    /// there are reported through fail().
    QIODevice &device();
    /// The folder the target is in (the temporary folder for the standard output): room for
    /// scratch files on the disk the user chose.
    QString folder() const;
    bool isStandardOutput() const { return m_target == u"-"; }
    /// Renames the temporary file to the target (flushes the standard output). False, with
    /// errorString(), when that fails or an earlier step did; nothing is left behind then.
    bool commit();
    /// Drops what was written; the target stays as it was.
    void discard();
    /// Records a failure met while writing to device() ("No space left on device").
    bool fail(const QString &reason);
    /// One sentence: "Cannot write /home/a/out.json: Permission denied."
    QString errorString() const { return m_error; }
    QString target() const { return m_target; }

private:
    QString m_target;
    std::unique_ptr<QSaveFile> m_file;
    std::unique_ptr<QFile> m_stdout;
    QString m_error;
};
