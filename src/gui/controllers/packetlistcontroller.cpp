/*
 * Turns what a packet list screen asks for into calls on the store and the network engine, and
 * reports back through change signals. A list model built for the current context supplies the
 * count and title and resolves row numbers to stored records. Deletion takes effect at once and
 * keeps the removed records for a single undo. A file import runs in two steps: the file is read
 * and held with a question, then stored or dropped. Methods that need a context, engine or model
 * return early while it is unset.
 */
#include "controllers/packetlistcontroller.h"

#include "engine/packetnetwork.h"
#include "store/packetactions.h"
#include "store/packetimport.h"
#include "models/cloudsetmodel.h"
#include "models/packetlistmodel.h"
#include "packet/packetfile.h"
#include "store/persistence.h"

#include <QFileInfo>

#include <algorithm>
#include <utility>

PacketListController::PacketListController(QObject *parent)
    : QObject(parent)
{
}

// Defined here because the header only forward-declares PacketListModel, and the unique_ptr member
// needs the complete type to delete it.
PacketListController::~PacketListController() = default;

void PacketListController::setViewContext(ViewContext *context)
{
    if (m_viewContext == context)
        return;
    // Taken before the model is swapped, so that countChanged goes out only for a real difference:
    // going from 5 packets to another context with 5 emits nothing more than viewContextChanged.
    const int before = count();
    m_viewContext = context;
    // The old model goes only after the views have been told of the new one.
    std::unique_ptr<PacketListModel> old = std::move(m_model);
    // With a null context m_model stays empty after the move above, and count() then gives 0.
    if (context) {
        m_model = std::make_unique<PacketListModel>(context, PacketQuery::StoredPackets);
        connect(m_model.get(), &PacketListModel::countChanged, this, &PacketListController::countChanged);
    }
    Q_EMIT viewContextChanged();
    if (count() != before)
        Q_EMIT countChanged();
}

void PacketListController::setNetwork(PacketNetwork *network)
{
    if (m_network == network)
        return;
    m_network = network;
    Q_EMIT networkChanged();
}

int PacketListController::count() const
{
    return m_model ? m_model->count() : 0;
}

QString PacketListController::title() const
{
    return count() > 0 ? tr("Packets") : tr("No packets");
}

void PacketListController::setEditMode(bool on)
{
    if (m_editMode == on)
        return;
    m_editMode = on;
    Q_EMIT editModeChanged();
}

void PacketListController::importSamples()
{
    // The leading :: is required: without it the name finds this member, which takes no arguments.
    if (m_viewContext)
        ::importSamples(*m_viewContext);
}

void PacketListController::deleteItems(const QList<int> &rows)
{
    if (!m_model || !m_viewContext)
        return;
    // Sorting puts equal rows side by side for unique, so 3, 1, 3 becomes 1, 3 and no record is
    // collected or counted twice.
    QList<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    QList<PacketEntityRef> records;
    for (int row : sorted) {
        if (PacketEntityRef record = m_model->entityAt(row))
            records << record;
    }
    // When no row gives a record, an earlier undo offer stays as it was.
    if (records.isEmpty())
        return;
    deletePackets(*m_viewContext, records);
    // The offer to undo stands for this deletion alone.
    m_deleted = records;
    m_undoText = records.size() == 1 ? tr("Deleted “%1”").arg(records.first()->name().value_or(QString()))
                                     : tr("Deleted %1 packets").arg(records.size());
    Q_EMIT undoChanged();
}

void PacketListController::undoDelete()
{
    if (m_deleted.isEmpty() || !m_viewContext)
        return;
    // Emptying m_deleted before the store is touched makes a repeated call return at the check
    // above.
    const QList<PacketEntityRef> deleted = std::exchange(m_deleted, {});
    m_undoText.clear();
    restorePackets(*m_viewContext, deleted);
    Q_EMIT undoChanged();
}

void PacketListController::dismissUndo()
{
    if (m_deleted.isEmpty() && m_undoText.isEmpty())
        return;
    m_deleted.clear();
    m_undoText.clear();
    Q_EMIT undoChanged();
}

void PacketListController::setImportMessage(const QString &message, bool failed)
{
    if (m_importMessage == message && m_importFailed == failed)
        return;
    m_importMessage = message;
    m_importFailed = failed;
    Q_EMIT importMessageChanged();
}

void PacketListController::prepareImport(const QUrl &file)
{
    if (!m_viewContext)
        return;
    // A new file drops the waiting one first, even if the new one then fails to read.
    cancelImport();
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    if (path.isEmpty())
        return;
    const QString shown = QFileInfo(path).fileName();
    const PacketFile read = readPacketFile(path);
    switch (read.status) {
    case PacketFile::Status::Ok:
        break;
    case PacketFile::Status::Unreadable:
        setImportMessage(tr("Could not read %1: %2").arg(path, read.error), true);
        return;
    case PacketFile::Status::TooLarge:
        setImportMessage(tr("Could not import %1: the file is larger than a packet file can be.").arg(path), true);
        return;
    case PacketFile::Status::Undecodable:
        setImportMessage(tr("Could not import %1: it is no packet file (%2).").arg(path, read.error), true);
        return;
    }
    if (read.records.isEmpty()) {
        setImportMessage(tr("%1 holds no packets: nothing was imported.").arg(path), true);
        return;
    }
    // Clears the outcome of an earlier import, so an old failure is not shown beside the new
    // question.
    setImportMessage(QString(), false);
    m_importRecords = read.records;
    m_importFile = path;
    m_importQuestion = read.records.size() == 1 ? tr("Import 1 packet from “%1”?").arg(shown)
                                                : tr("Import %1 packets from “%2”?").arg(read.records.size()).arg(shown);
    m_importNote = replacementNote(storedPacketsReplacedBy(*m_viewContext, read.records));
    // Emitted once records, question and note are all set, since importPending is derived from the
    // records and the three share this signal.
    Q_EMIT importChanged();
}

void PacketListController::confirmImport()
{
    if (m_importRecords.isEmpty() || !m_viewContext)
        return;
    // Taking the records out ends the pending state, so a second confirmation stores nothing.
    const PacketArray records = std::exchange(m_importRecords, {});
    const QString path = m_importFile;
    m_importQuestion.clear();
    m_importNote.clear();
    Q_EMIT importChanged();
    importPackets(*m_viewContext, records);
    // The number is filled in before the path, so a path that itself contains “%1” is left intact.
    setImportMessage(records.size() == 1 ? tr("Imported 1 packet from %1.").arg(path)
                                         : tr("Imported %1 packets from %2.").arg(records.size()).arg(path),
                     false);
}

void PacketListController::cancelImport()
{
    if (m_importRecords.isEmpty())
        return;
    m_importRecords = PacketArray();
    m_importQuestion.clear();
    m_importNote.clear();
    Q_EMIT importChanged();
}

void PacketListController::dismissImportMessage()
{
    setImportMessage(QString(), false);
}

void PacketListController::sendAndSpin(int row)
{
    if (!m_model || !m_viewContext || !m_network)
        return;
    const PacketEntityRef record = m_model->entityAt(row);
    if (!record)
        return;
    sendPacket(*m_network, *m_viewContext, fromEntity(*record));
    // Emitted whatever the send came to; its result is not looked at here.
    Q_EMIT packetSent(row);
}

void PacketListController::openPacket(int row)
{
    if (!m_model)
        return;
    // The editor gets a Packet value made from the record, not the record itself.
    if (const PacketEntityRef record = m_model->entityAt(row))
        Q_EMIT editorRequested(QVariant::fromValue(fromEntity(*record)));
}

void PacketListController::newPacket()
{
    Q_EMIT editorRequested(QVariant::fromValue(Packet()));
}
