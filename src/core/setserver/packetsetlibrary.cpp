/*
 * Turns set files below one root folder into answers: a single set for a URL through setAt, or a
 * user's whole folder through setsOf after a login. Both go through load, which checks the real
 * path of a file before opening it, reads it with its description, and returns either the set's
 * JSON object or the failure to report. The root is resolved once in the constructor and then
 * stays fixed, so the const methods alter no shared state.
 */
#include "setserver/packetsetlibrary.h"

#include "packet/packetfile.h"
#include "setserver/httprequestreader.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <algorithm>

namespace {

const QLatin1StringView kSetSuffix(".json");
const QLatin1StringView kPublicFolder("public");
// A description file is one line of text; more is not read.
constexpr qint64 kDescriptionLimit = 4096;

/// The path of a request target, percent-decoded strictly: a "%" not followed by two hex
/// digits, a NUL byte or bytes that are not UTF-8 give nothing.
std::optional<QString> decodedPath(const QByteArray &target)
{
    // The query is cut off before decoding, so an encoded %3F stays part of the path instead of
    // starting a query.
    const qsizetype query = target.indexOf('?');
    const std::optional<QByteArray> bytes = percentDecoded(query < 0 ? target : target.left(query));
    if (!bytes || bytes->contains('\0'))
        return std::nullopt;
    // Stateless makes a sequence cut short at the end an error. The decoding runs when the result
    // becomes a QString, so hasError() means something only after that.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8(*bytes);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

/// The first line of `path`, trimmed; empty when there is no such file.
QString firstLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readLine(kDescriptionLimit)).trimmed();
}

} // namespace

ServiceAnswer ServiceAnswer::error(int status, const QString &text, const QString &note)
{
    ServiceAnswer answer;
    answer.status = status;
    answer.body = QStringLiteral("Error:%1").arg(text).toUtf8();
    answer.contentType = "text/plain; charset=utf-8";
    answer.note = note;
    return answer;
}

// Either set holds a value, or failure holds the answer for a URL request. problem gives that
// failure as a kind, which setsOf() words for its note.
struct PacketSetLibrary::Loaded {
    enum class Problem { None, Missing, Outside, Hidden, Damaged };
    std::optional<QJsonObject> set;
    ServiceAnswer failure;
    Problem problem = Problem::None;
};

// The root is stored in canonical form because isHidden() compares canonical paths with it as a
// prefix. If it is not a folder it stays empty, and contains() is then false for every path.
PacketSetLibrary::PacketSetLibrary(const QString &root)
{
    const QFileInfo info(root);
    if (info.isDir())
        m_root = info.canonicalFilePath();
}

QString PacketSetLibrary::publicFolder() const
{
    return m_root.isEmpty() ? QString() : m_root + u'/' + kPublicFolder;
}

bool PacketSetLibrary::contains(const QString &path) const
{
    return within(m_root, path);
}

// Strictly inside: the folder itself does not count, and a path that does not exist gives false.
// The slash added to base keeps /srv/sets-old/a.json from passing as inside /srv/sets.
bool PacketSetLibrary::within(const QString &folder, const QString &path)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    const QString base = QFileInfo(folder).canonicalFilePath();
    return !base.isEmpty() && !real.isEmpty() && real.startsWith(base + u'/');
}

// Only names below the root are tested, so a root that lies under a dot folder still works. A
// missing or outside path counts as hidden too, so load() tests for those cases first.
bool PacketSetLibrary::isHidden(const QString &path) const
{
    // The real path, so a link with a plain name that leads to a hidden one is hidden too.
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty() || !real.startsWith(m_root + u'/'))
        return true;
    const QStringList parts = real.mid(m_root.size() + 1).split(u'/');
    return std::any_of(parts.cbegin(), parts.cend(), [](const QString &part) { return part.startsWith(u'.'); });
}

PacketSetLibrary::Loaded PacketSetLibrary::load(const QString &folder, const QStringList &segments,
                                                const QString &user) const
{
    using Problem = Loaded::Problem;
    const QString urlPath = u'/' + segments.join(u'/');
    const QString file = folder + urlPath;
    const QFileInfo info(file);
    const ServiceAnswer missing = ServiceAnswer::error(404, QStringLiteral("No packet set at %1").arg(urlPath));
    // Existence comes first because within() is false for a missing file too; tested later, a
    // plain wrong name would be answered 403 instead of 404.
    if (!info.exists())
        return {std::nullopt, missing, Problem::Missing};
    if (!contains(file))
        return {std::nullopt,
                ServiceAnswer::error(403, QStringLiteral("That path leads outside the packet sets."),
                                     QStringLiteral("a link leads outside the root")),
                Problem::Outside};
    // Inside the root is not enough: a link in public/ to a file in a user's folder passes
    // contains(), and without this test that user's set would be answered by URL.
    if (!within(folder, file))
        return {std::nullopt,
                ServiceAnswer::error(403, QStringLiteral("That path leads outside the packet sets."),
                                     QStringLiteral("a link leads outside %1/").arg(QFileInfo(folder).fileName())),
                Problem::Outside};
    if (isHidden(file)) {
        // The client gets the same 404 text as for a missing file; only the note tells the
        // difference.
        ServiceAnswer hidden = missing;
        hidden.note = QStringLiteral("a link leads to a hidden name");
        return {std::nullopt, hidden, Problem::Hidden};
    }
    if (!info.isFile())
        return {std::nullopt, missing, Problem::Missing};

    const QString name = segments.last().chopped(kSetSuffix.size());
    const PacketFile read = readPacketFile(file, true);
    QString problem;
    switch (read.status) {
    case PacketFile::Status::Ok:
        break;
    case PacketFile::Status::TooLarge:
        problem = QStringLiteral("it is larger than %1 MiB").arg(kPacketFileLimit / (1024 * 1024));
        break;
    case PacketFile::Status::Unreadable:
    case PacketFile::Status::Undecodable:
        problem = read.error;
        break;
    }
    if (!problem.isEmpty())
        return {std::nullopt,
                ServiceAnswer::error(500, QStringLiteral("The packet set %1 cannot be read.").arg(name),
                                     QStringLiteral("%1: %2").arg(file, problem)),
                Problem::Damaged};

    // smoke.json takes its description from smoke.txt beside it. The path checks keep a link from
    // bringing in the first line of a file elsewhere; when they fail, the set is still answered,
    // with an empty description.
    const QString sidecar = info.dir().filePath(name + QStringLiteral(".txt"));
    const QString description = within(folder, sidecar) && !isHidden(sidecar) ? firstLine(sidecar) : QString();
    // For a public set, segments hold the whole path, as in /team/smoke.json. In a user's folder
    // they hold just the file name, so user team and smoke.json are joined to the same form.
    QJsonObject set{
        {QStringLiteral("name"), name},
        {QStringLiteral("description"), description},
        {QStringLiteral("count"), QString::number(read.records.size())},
        {QStringLiteral("path"), folder == publicFolder() ? urlPath : u'/' + user + urlPath},
        {QStringLiteral("user"), user},
        {QStringLiteral("lastupdate"), info.lastModified().toUTC().toString(Qt::ISODate)},
        {QStringLiteral("packetjson"), QString::fromUtf8(read.text).trimmed()},
    };
    return {std::move(set), {}, Problem::None};
}

ServiceAnswer PacketSetLibrary::setAt(const QByteArray &target) const
{
    if (!target.startsWith('/'))
        return ServiceAnswer::error(400, QStringLiteral("The request target must be a path."));
    const std::optional<QString> path = decodedPath(target);
    if (!path)
        return ServiceAnswer::error(400, QStringLiteral("The path is not valid percent-encoded UTF-8."));

    if (*path == u"/")
        return ServiceAnswer::error(404, QStringLiteral("No packet set at /; a set URL names its file, as in /USER/NAME.json"));
    // Splitting follows decoding, so an encoded slash separates segments like a plain one and
    // %2e%2e is seen as "..". A doubled or trailing slash gives an empty segment, refused below.
    QStringList segments = path->mid(1).split(u'/');
    for (const QString &segment : std::as_const(segments)) {
        if (segment == u"." || segment == u".." || segment.isEmpty())
            return ServiceAnswer::error(403, QStringLiteral("That path leads outside the packet sets."));
    }
    // The client's own spelling of a set URL: the set's path with "/json" appended.
    if (segments.size() > 1 && segments.last() == u"json") {
        // /team/smoke/json becomes team and smoke.json. A lone /json has no set before it, so it
        // stays as it is and ends in the 404 below.
        segments.removeLast();
        segments.last() += kSetSuffix;
    }
    const QString &last = segments.last();
    const bool hidden = std::any_of(segments.cbegin(), segments.cend(),
                                    [](const QString &segment) { return segment.startsWith(u'.'); });
    if (hidden || !last.endsWith(kSetSuffix) || last.size() == kSetSuffix.size())
        return ServiceAnswer::error(404, QStringLiteral("No packet set at %1").arg(*path));

    // Only the public folder answers set URLs; a user's folder is its login's alone.
    Loaded loaded = load(publicFolder(), segments, segments.size() > 1 ? segments.first() : QString());
    if (!loaded.set)
        return loaded.failure;
    ServiceAnswer answer;
    answer.body = QJsonDocument(QJsonArray{*loaded.set}).toJson(QJsonDocument::Compact);
    return answer;
}

ServiceAnswer PacketSetLibrary::setsOf(const QString &name) const
{
    ServiceAnswer answer;
    QJsonArray sets;
    const QString folder = m_root + u'/' + name;
    QStringList leftOut;
    // A user without a folder is no failure: contains() is false, and the answer is an empty array
    // with status 200.
    if (!name.isEmpty() && contains(folder)) {
        const QStringList files = QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        for (const QString &file : files) {
            const Loaded loaded = load(folder, {file}, name);
            if (loaded.set) {
                sets.append(*loaded.set);
                continue;
            }
            QString why = QStringLiteral("damaged");
            if (loaded.problem == Loaded::Problem::Outside)
                why = QStringLiteral("leads outside");
            else if (loaded.problem == Loaded::Problem::Hidden)
                why = QStringLiteral("hidden");
            else if (loaded.problem == Loaded::Problem::Missing)
                why = QStringLiteral("missing");
            leftOut << QStringLiteral("%1 (%2)").arg(file, why);
        }
    }
    answer.note = sets.size() == 1 ? QStringLiteral("1 set") : QStringLiteral("%1 sets").arg(sets.size());
    if (!leftOut.isEmpty())
        answer.note += QStringLiteral("; left out: %1").arg(leftOut.join(QStringLiteral(", ")));
    answer.body = QJsonDocument(sets).toJson(QJsonDocument::Compact);
    return answer;
}
