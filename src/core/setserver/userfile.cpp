/*
 * Reads and writes the service's accounts as a JSON document. Reading is all or nothing: entries
 * are checked in order, and the first bad one empties the list and leaves an error text, so an
 * error never comes with part of the accounts. Writing fills a temporary file, syncs it and
 * renames it over the target.
 */
#include "setserver/userfile.h"

#include "packet/packetjson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kAlgorithm = QStringLiteral("pbkdf2-sha256");
// A user file is a few hundred bytes a user; anything far larger is not one.
constexpr qint64 kUserFileLimit = 16 * 1024 * 1024;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

std::optional<QByteArray> base64Value(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    return strictBase64(value.toString().toLatin1());
}

} // namespace

// The pointer leads into `users`, so it holds only while that list is neither changed nor
// destroyed.
const ServiceUser *UserFile::find(const QString &name) const
{
    for (const ServiceUser &user : users) {
        if (user.name == name)
            return &user;
    }
    return nullptr;
}

UserFile readUserFile(const QString &path)
{
    UserFile result;
    QFile file(path);
    if (!file.exists())
        return result;
    // Set before the open, so a file that is there but cannot be read differs from a missing one,
    // which gives no error.
    result.exists = true;
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return result;
    }
    // Checked before readAll(), so an oversized file is not loaded into memory.
    if (file.size() > kUserFileLimit) {
        result.error = QStringLiteral("%1 is larger than %2 MiB; it is not a user file.")
                           .arg(path)
                           .arg(kUserFileLimit / (1024 * 1024));
        return result;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.error = QStringLiteral("%1: JSON parse error at offset %2: %3")
                           .arg(path)
                           .arg(parseError.offset)
                           .arg(parseError.errorString());
        return result;
    }
    const QJsonValue users = document.object().value(u"users");
    if (!document.isObject() || !users.isArray()) {
        result.error = QStringLiteral("%1: not a user file (no \"users\" list)").arg(path);
        return result;
    }
    const QJsonArray array = users.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        // An entry that is no object becomes an empty one here and is refused below for having no
        // name.
        const QJsonObject object = array.at(i).toObject();
        ServiceUser user;
        user.name = object.value(u"name").toString();
        const std::optional<QByteArray> salt = base64Value(object.value(u"salt"));
        const std::optional<QByteArray> hash = base64Value(object.value(u"hash"));
        // A missing, fractional or non-numeric count becomes 0, and a salt or hash that does not
        // decode stays empty; isValid() then refuses the entry for either.
        user.password.iterations = object.value(u"iterations").toInt(0);
        if (salt)
            user.password.salt = *salt;
        if (hash)
            user.password.hash = *hash;
        // Positions count from 0: a bad third entry is reported as user 2, and the two accepted
        // before it are cleared.
        const auto fail = [&](const QString &what) {
            result.error = QStringLiteral("%1: user %2: %3").arg(path).arg(i).arg(what);
            result.users.clear();
            return result;
        };
        if (user.name.isEmpty())
            return fail(QStringLiteral("no name"));
        if (object.value(u"algorithm").toString() != kAlgorithm)
            return fail(QStringLiteral("the algorithm is not %1").arg(kAlgorithm));
        if (!user.password.isValid())
            return fail(QStringLiteral("the salt, the hash or the iteration count (%1 to %2) is not valid")
                            .arg(PasswordHashing::kMinimumIterations)
                            .arg(PasswordHashing::kMaximumIterations));
        // Only earlier entries are in the list yet, so the later of two equal names is reported.
        // The comparison is exact: "Team" and "team" are two names.
        if (result.find(user.name))
            return fail(QStringLiteral("the name \"%1\" is there twice").arg(user.name));
        result.users.append(std::move(user));
    }
    return result;
}

QString writeUserFile(const QString &path, const QList<ServiceUser> &users)
{
    QJsonArray array;
    for (const ServiceUser &user : users) {
        array.append(QJsonObject{
            {QStringLiteral("name"), user.name},
            {QStringLiteral("algorithm"), kAlgorithm},
            {QStringLiteral("iterations"), user.password.iterations},
            {QStringLiteral("salt"), QString::fromLatin1(user.password.salt.toBase64())},
            {QStringLiteral("hash"), QString::fromLatin1(user.password.hash.toBase64())},
        });
    }
    const QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("users"), array}}).toJson();

    // Written beside the target and renamed over it, so a reader sees the old file or the
    // new one, never a part. Made 0600 from the start (QSaveFile would follow the umask).
    const QFileInfo target(path);
    // In the target's own folder, since a rename cannot cross file systems. For
    // "/srv/sets-users.json" and process 4711 this is "/srv/.sets-users.json.4711.tmp".
    const QByteArray temporary = QFile::encodeName(
        target.absoluteDir().filePath(QStringLiteral(".%1.%2.tmp").arg(target.fileName()).arg(::getpid())));
    // O_EXCL makes the open fail if that name is already there, instead of writing into an
    // existing file or through a link.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("%1: %2").arg(QFile::decodeName(temporary), systemError());
    const auto failWith = [&](const QString &reason) {
        ::close(fd);
        ::unlink(temporary.constData());
        return QStringLiteral("%1: %2").arg(path, reason);
    };
    // One write() may take only a part: if 600 of 1000 bytes go out, the next call starts at 600
    // and asks for 400.
    for (qsizetype written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.constData() + written, size_t(text.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failWith(systemError());
        written += n;
    }
    // Explicit, since an existing umask of 0 or a group-inheriting folder must not widen it.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)
        return failWith(systemError());
    if (::close(fd) != 0) {
        ::unlink(temporary.constData());
        return QStringLiteral("%1: %2").arg(path, systemError());
    }
    // The contents were synced before this, so the target's name does not pass to data that a
    // crash could still lose.
    if (::rename(temporary.constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
        const QString reason = systemError();
        ::unlink(temporary.constData());
        return QStringLiteral("%1: %2").arg(path, reason);
    }
    return QString();
}

QString defaultUserFilePath(const QString &root)
{
    // cleanPath() drops a trailing slash; without it "/srv/sets/" would give
    // "/srv/sets/-users.json", inside the served folder.
    return QDir::cleanPath(QFileInfo(root).absoluteFilePath()) + QStringLiteral("-users.json");
}
