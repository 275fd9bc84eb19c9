#pragma once

#include <QString>
#include <QUrl>

// What the screens' exports share about the file they write to.

/// Where a save dialog for an export starts: the user's Documents folder, or the home folder
/// when there is none.
QUrl exportStartFolder();

/// The local path that a save dialog's answer names: a file URL, or the bare absolute path
/// that Qt 6.4's own dialog hands back for a typed name. Empty for anything else: a remote
/// URL, a relative path (it would land wherever the program happens to run), or a name that
/// is only a suffix (".json"), which is what an emptied name field gives.
QString exportTargetPath(const QUrl &file);
