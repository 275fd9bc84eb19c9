#include "export/packetexport.h"

#include "store/packetentity.h"
#include "store/viewcontext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>

PacketExportReader::PacketExportReader(ViewContext &context, qint64 pageSize)
    : m_context(&context)
    , m_pageSize(std::max<qint64>(pageSize, 1))
{
}

QByteArray PacketExportReader::next()
{
    if (m_done)
        return {};
    if (!m_context) {
        m_done = m_storeLost = true;
        return {};
    }
    QByteArray piece;
    const QList<PacketEntityRef> page = m_context->readPage(PacketQuery::StoredPackets, m_after, m_pageSize);
    for (const PacketEntityRef &record : page) {
        // The packet as the program reads it everywhere else (an absent method is TCP).
        const Packet packet = fromEntity(*record);
        if (m_lastName && *m_lastName == packet.name)
            ++m_sharedNames;
        m_lastName = packet.name;
        piece += m_encoder.encode(toJSON(packet));
    }
    if (page.size() < m_pageSize) {
        piece += m_encoder.finish();
        m_done = true;
    } else {
        m_after = page.last()->storedSortKey();
    }
    return piece;
}

ExportFile::ExportFile(const QString &path)
    : m_path(path)
    , m_file(path)
{
}

bool ExportFile::fail(const QString &reason)
{
    m_error = m_path + QStringLiteral(": ") + reason;
    m_file.cancelWriting();
    return false;
}

bool ExportFile::open()
{
    const QFileInfo target(m_path);
    if (m_path.isEmpty())
        return fail(QStringLiteral("no file name"));
    if (target.isDir())
        return fail(QStringLiteral("is a folder"));
    // A device or a pipe cannot be replaced by a renamed file (and must not be, as root could).
    if (target.exists() && !target.isFile())
        return fail(QStringLiteral("is not a regular file"));
    const QFileInfo folder(target.path());
    if (!folder.isDir())
        return fail(folder.exists() ? QStringLiteral("%1 is not a folder").arg(target.path())
                                    : QStringLiteral("the folder %1 does not exist").arg(target.path()));
    if (!m_file.open(QIODevice::WriteOnly))
        return fail(m_file.errorString());
    return true;
}

bool ExportFile::write(const QByteArray &piece)
{
    if (!m_error.isEmpty())
        return false;
    if (m_file.write(piece) != piece.size())
        return fail(m_file.errorString());
    return true;
}

bool ExportFile::commit()
{
    if (!m_error.isEmpty())
        return false;
    if (!m_file.commit()) {
        m_error = m_path + QStringLiteral(": ") + m_file.errorString();
        return false;
    }
    return true;
}

QString storeLostError()
{
    return QStringLiteral("the store was closed before every packet was written; the file was left as it was");
}

QString exportSummary(const ExportResult &result, const QString &target)
{
    if (!result.ok())
        return QStringLiteral("Error: %1").arg(result.error);
    QString text = result.packets == 1 ? QStringLiteral("Exported 1 packet to %1.").arg(target)
                                       : QStringLiteral("Exported %1 packets to %2.").arg(result.packets).arg(target);
    if (result.sharedNames > 0)
        text += QStringLiteral(" %1 of them share a name with another; an import keeps one packet per name.")
                    .arg(result.sharedNames);
    return text;
}

ExportResult exportPackets(ViewContext &context, const QString &path)
{
    ExportResult result;
    ExportFile file(path);
    PacketExportReader reader(context);
    bool ok = file.open();
    while (ok && !reader.atEnd())
        ok = file.write(reader.next());
    if (ok && reader.storeLost())
        result.error = storeLostError();
    else if (!ok || !file.commit())
        result.error = file.errorString();
    result.packets = reader.count();
    result.sharedNames = reader.sharedNames();
    return result;
}

PacketExportJob::PacketExportJob(ViewContext &context, const QString &path, QObject *parent)
    : QObject(parent)
    , m_path(path)
    , m_reader(context)
    , m_file(std::make_shared<ExportFile>(path))
{
}

PacketExportJob::~PacketExportJob() = default;

void PacketExportJob::start()
{
    runOnPool(Step::Open, {});
}

void PacketExportJob::runOnPool(Step step, QByteArray piece)
{
    // Only the main thread reads the pointer; the pool thread just carries it back. The file
    // goes with every step, so a job destroyed meanwhile still has its file closed (and the
    // temporary one removed) once the step in flight is done.
    auto self = std::make_shared<QPointer<PacketExportJob>>(this);
    QThreadPool::globalInstance()->start([self, step, piece = std::move(piece), file = m_file]() mutable {
        bool ok = false;
        switch (step) {
        case Step::Open:
            ok = file->open();
            break;
        case Step::Write:
            ok = file->write(piece);
            piece = QByteArray();
            break;
        case Step::Commit:
            ok = file->commit();
            break;
        }
        QCoreApplication *app = QCoreApplication::instance();
        if (!app) // the program is ending
            return;
        QMetaObject::invokeMethod(app, [self, step, ok, file = std::move(file)]() mutable {
            if (PacketExportJob *job = *self)
                job->stepDone(step, ok);
            file.reset();
        }, Qt::QueuedConnection);
    });
}

void PacketExportJob::stepDone(Step step, bool ok)
{
    if (!ok)
        return finish(m_file->errorString());
    if (step == Step::Commit)
        return finish(QString());
    if (m_reader.atEnd())
        return runOnPool(Step::Commit, {});
    QByteArray piece = m_reader.next();
    // The file in flight is dropped uncommitted, so what was there stays.
    if (m_reader.storeLost())
        return finish(storeLostError());
    runOnPool(Step::Write, std::move(piece));
}

void PacketExportJob::finish(const QString &error)
{
    if (m_finished)
        return;
    m_finished = true;
    ExportResult result;
    result.packets = m_reader.count();
    result.sharedNames = m_reader.sharedNames();
    result.error = error;
    Q_EMIT finished(result);
}
