#include "controllers/packetlistcontroller.h"

#include "engine/packetnetwork.h"
#include "store/packetactions.h"
#include "store/packetimport.h"
#include "models/packetlistmodel.h"
#include "store/persistence.h"

#include <algorithm>

PacketListController::PacketListController(QObject *parent)
    : QObject(parent)
{
}

PacketListController::~PacketListController() = default;

void PacketListController::setViewContext(ViewContext *context)
{
    if (m_viewContext == context)
        return;
    const int before = count();
    m_viewContext = context;
    // The old model goes only after the views have been told of the new one.
    std::unique_ptr<PacketListModel> old = std::move(m_model);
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
    if (m_viewContext)
        ::importSamples(*m_viewContext);
}

void PacketListController::deleteItems(const QList<int> &rows)
{
    if (!m_model || !m_viewContext)
        return;
    QList<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    QList<PacketEntityRef> records;
    for (int row : sorted) {
        if (PacketEntityRef record = m_model->entityAt(row))
            records << record;
    }
    deletePackets(*m_viewContext, records);
}

void PacketListController::sendAndSpin(int row)
{
    if (!m_model || !m_viewContext || !m_network)
        return;
    const PacketEntityRef record = m_model->entityAt(row);
    if (!record)
        return;
    sendPacket(*m_network, *m_viewContext, fromEntity(*record));
    Q_EMIT packetSent(row);
}

void PacketListController::openPacket(int row)
{
    if (!m_model)
        return;
    if (const PacketEntityRef record = m_model->entityAt(row))
        Q_EMIT editorRequested(QVariant::fromValue(fromEntity(*record)));
}

void PacketListController::newPacket()
{
    Q_EMIT editorRequested(QVariant::fromValue(Packet()));
}
