/*
 * Resolves where an export goes, checks that place and writes the bytes there. ExportFile::open()
 * runs checkExportTarget() and then opens either the standard output or a QSaveFile; write() or
 * device() takes the data, and commit() makes it final. The first error stays in m_error and makes
 * later write() and commit() calls return false. Failures after the check go through fail(), which
 * also drops the temporary file.
 */
#include "export/exporttarget.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

QString sentence(const QString &text)
{
    return text.endsWith(u'.') ? text : text + u'.';
}

QString cannotWrite(const QString &target, const QString &reason)
{
    return sentence(QStringLiteral("Cannot write %1: %2").arg(exportTargetDisplayName(target), reason));
}

} // namespace

QUrl exportStartFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // A platform can name a Documents folder that does not exist, hence the isDir() test.
    const QString folder = !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
    return QUrl::fromLocalFile(folder);
}

std::optional<QString> exportTargetPath(const QUrl &file, const QUrl &folder)
{
    if (file.isEmpty())
        return QString();
    // A URL without a scheme is taken as a bare path; any other non-local one leaves the path
    // empty and is refused below.
    QString path = file.isLocalFile() ? file.toLocalFile() : (file.scheme().isEmpty() ? file.path() : QString());
    if (path.isEmpty() || QFileInfo(path).isRelative())
        return std::nullopt;
    // The dialog puts the folder it shows in front of whatever was typed, an absolute path too.
    const QString shown = folder.isLocalFile() ? folder.toLocalFile() : QString();
    if (!shown.isEmpty()) {
        // With the folder "/home/a" this is "/home/a//", 9 characters. "/home/a//tmp/x.json" is
        // then cut from position 8, keeping the second slash: "/tmp/x.json". A normal choice such
        // as "/home/a/x.json" has no double slash and stays whole.
        const QString joined = (shown.endsWith(u'/') ? shown : shown + u'/') + u'/';
        if (path.startsWith(joined))
            path = path.mid(joined.size() - 1);
    }
    const QString name = QFileInfo(path).fileName();
    // ".json" has one dot and counts as no name, while ".a.json" has two and is kept.
    if (name.startsWith(u'.') && name.count(u'.') == 1)
        return QString();
    return path;
}

QString exportTargetDisplayName(const QString &target)
{
    return target == u"-" ? QStringLiteral("standard output") : QDir::toNativeSeparators(target);
}

// The first problem found is the one reported, so the order of the tests decides the message.
ExportTargetCheck checkExportTarget(const QString &target)
{
    auto problem = [&](ExportTargetCheck::Problem kind, const QString &reason) {
        return ExportTargetCheck{kind, cannotWrite(target, reason)};
    };
    if (target.isEmpty())
        return {ExportTargetCheck::NoName,
                QStringLiteral("Cannot export without a file name: choose a file on this device, with a name.")};
    if (target == u"-")
        return {};
    const QFileInfo info(target);
    if (info.isDir())
        return problem(ExportTargetCheck::IsFolder, QStringLiteral("it is a folder"));
    // A device or a pipe cannot be replaced by a renamed file (and must not be, as root could).
    if (info.exists() && !info.isFile())
        return problem(ExportTargetCheck::NotRegularFile, QStringLiteral("it is not a regular file"));
    // For a bare file name path() is ".", so the current folder is checked.
    const QFileInfo folder(info.path());
    // Tested before isDir(), which is false for a missing path too and would give the wrong
    // reason.
    if (!folder.exists())
        return problem(ExportTargetCheck::FolderMissing,
                       QStringLiteral("the folder %1 does not exist").arg(QDir::toNativeSeparators(info.path())));
    if (!folder.isDir())
        return problem(ExportTargetCheck::ParentNotFolder,
                       QStringLiteral("%1 is not a folder").arg(QDir::toNativeSeparators(info.path())));
    if (info.exists() && !info.isWritable())
        return problem(ExportTargetCheck::ReadOnlyFile, QStringLiteral("the file is read-only"));
    // Needed even when the target itself is writable, because the temporary file is created in
    // this folder and renamed there.
    if (!folder.isWritable())
        return problem(ExportTargetCheck::FolderUnwritable, QStringLiteral("the folder %1 cannot be written")
                                                                .arg(QDir::toNativeSeparators(info.path())));
    return {};
}

ExportFile::ExportFile(const QString &target)
    : m_target(target)
{
}

// Drops a file that was never committed; after a successful commit() there is nothing left to
// drop.
ExportFile::~ExportFile()
{
    discard();
}

bool ExportFile::open()
{
    const ExportTargetCheck check = checkExportTarget(m_target);
    if (!check.ok()) {
        // Stored directly, as the message is already a whole sentence that fail() would wrap a
        // second time.
        m_error = check.message;
        return false;
    }
    if (isStandardOutput()) {
        m_stdout = std::make_unique<QFile>();
        if (!m_stdout->open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered))
            return fail(m_stdout->errorString());
        return true;
    }
    m_file = std::make_unique<QSaveFile>(m_target);
    if (!m_file->open(QIODevice::WriteOnly)) {
        // The check looks at permissions; what it cannot see (a file system that takes no new
        // files, root's rights that the folder still refuses) shows here, and reads the same.
        const QFileInfo info(m_target);
        // When the target does not exist yet, failing to create the file is put down to the
        // folder; otherwise the device's own reason is given.
        if (!info.exists())
            return fail(QStringLiteral("the folder %1 cannot be written").arg(QDir::toNativeSeparators(info.path())));
        return fail(m_file->errorString());
    }
    return true;
}

QIODevice &ExportFile::device()
{
    // Needs a successful open(), and for a file no commit() or discard() since, as both release
    // m_file.
    if (m_stdout)
        return *m_stdout;
    Q_ASSERT(m_file);
    return *m_file;
}

QString ExportFile::folder() const
{
    return isStandardOutput() ? QDir::tempPath() : QFileInfo(m_target).absolutePath();
}

bool ExportFile::write(const QByteArray &piece)
{
    // Must come before device(), since a failure has already released m_file.
    if (!m_error.isEmpty())
        return false;
    // A short write counts as a failure too.
    if (device().write(piece) != piece.size())
        return fail(device().errorString());
    return true;
}

// Keeps the first reason, since later errors tend to follow from it. The result is always false,
// so callers can return it directly.
bool ExportFile::fail(const QString &reason)
{
    if (m_error.isEmpty())
        m_error = cannotWrite(m_target, reason);
    discard();
    return false;
}

bool ExportFile::commit()
{
    if (!m_error.isEmpty())
        return false;
    if (m_stdout) {
        // A full disk or a closed pipe behind the standard output is a failed export, not a short one.
        if (!m_stdout->flush())
            return fail(m_stdout->errorString());
        // Pushes out what the C stream itself still holds; ferror() also catches an error left by
        // an earlier write to it.
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        return true;
    }
    if (!m_file || !m_file->commit()) {
        // Copied before the reset below destroys the object that holds the text.
        const QString reason = m_file ? m_file->errorString() : QStringLiteral("the file is not open");
        m_file.reset();
        return fail(reason);
    }
    m_file.reset();
    return true;
}

// Does nothing for the standard output: bytes already sent there cannot be taken back.
void ExportFile::discard()
{
    if (m_file) {
        m_file->cancelWriting();
        m_file.reset(); // a QSaveFile removes its temporary file as it goes
    }
}
