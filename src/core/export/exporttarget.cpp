#include "export/exporttarget.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QUrl exportStartFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString folder = !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
    return QUrl::fromLocalFile(folder);
}

QString exportTargetPath(const QUrl &file)
{
    const QString path = file.isLocalFile() ? file.toLocalFile() : (file.scheme().isEmpty() ? file.path() : QString());
    const QString name = QFileInfo(path).fileName();
    if (path.isEmpty() || QFileInfo(path).isRelative() || (name.startsWith(u'.') && name.count(u'.') == 1))
        return QString();
    return path;
}
