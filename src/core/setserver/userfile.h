#pragma once

#include "setserver/passwordhash.h"

#include <QList>
#include <QString>

/// One account of the packet-set service: its name, reduced as the cloud client reduces
/// it (sanitizedUsername), and the digest of its password.
struct ServiceUser {
    QString name;
    PasswordHash password;
};

/// The accounts of the packet-set service, as a JSON document:
///   {"users": [{"name": "team", "algorithm": "pbkdf2-sha256", "iterations": 600000,
///               "salt": "<Base64>", "hash": "<Base64>"}, ...]}
struct UserFile {
    QList<ServiceUser> users;
    /// Empty when the file was read (or does not exist); otherwise what is wrong with it.
    QString error;
    bool exists = false;

    bool ok() const { return error.isEmpty(); }
    /// The account of a reduced name, or nullptr.
    const ServiceUser *find(const QString &name) const;
};

/// Reads the user file at `path`. A missing file is no error: it holds no users.
UserFile readUserFile(const QString &path);
/// Replaces the file at `path` with `users`, atomically (a new file renamed over the old)
/// and readable by its owner only (0600). Returns an error text, empty on success.
QString writeUserFile(const QString &path, const QList<ServiceUser> &users);
/// Where the user file of a set folder lives by default: beside the folder, never in it,
/// so it is never served: "/srv/sets" → "/srv/sets-users.json".
QString defaultUserFilePath(const QString &root);
