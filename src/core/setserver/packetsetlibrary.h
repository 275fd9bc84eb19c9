#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

/// What the service answers: an HTTP status, a body (a JSON array of packet sets, or a
/// text beginning with "Error:") and a note for the request's log line.
struct ServiceAnswer {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QString note;
    /// When above 0, the answer tells the client to try again after this many seconds.
    int retryAfterSeconds = 0;

    static ServiceAnswer error(int status, const QString &text, const QString &note = QString());
};

/// The packet sets in a folder, one JSON file of packet records each, as the service
/// answers them. Set URLs, which need no login, are answered from ROOT/public only: the file
/// ROOT/public/team/smoke.json is found at /team/smoke.json and /team/smoke/json. A user's
/// folder ROOT/team/ is listed to that user's login and never served by URL. Nothing outside
/// the folder is ever read: "." and ".." segments, encoded or not, empty segments and hidden
/// names are refused; a file whose real path (symbolic links resolved) leaves the folder it
/// is served from, or passes a hidden name on its way, is refused.
/// Reads only files, so one instance may answer from several threads at once.
class PacketSetLibrary
{
public:
    explicit PacketSetLibrary(const QString &root);

    /// The folder, its symbolic links resolved; empty when it is not a folder.
    QString root() const { return m_root; }

    /// The answer to a GET of `target` (the request target as sent): that set of the public
    /// folder as a JSON array of one set.
    ServiceAnswer setAt(const QByteArray &target) const;
    /// The sets of the user `name` (a reduced name): the set files directly in ROOT/name,
    /// by file name. A missing folder is an empty list; a damaged file is left out.
    ServiceAnswer setsOf(const QString &name) const;

    /// Whether `path`, its symbolic links resolved, is inside the folder.
    bool contains(const QString &path) const;
    /// ROOT/public, where the sets served by URL live.
    QString publicFolder() const;

private:
    struct Loaded;
    /// The set at `segments` below `folder`, as the set of `user`.
    Loaded load(const QString &folder, const QStringList &segments, const QString &user) const;
    /// Whether `path`, its symbolic links resolved, is inside `folder`'s real path.
    static bool within(const QString &folder, const QString &path);
    /// Whether the real path of `path` has a hidden name below the root (or leaves it).
    bool isHidden(const QString &path) const;

    QString m_root;
};
