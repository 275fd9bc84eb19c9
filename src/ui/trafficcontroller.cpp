/*
 * Gives a QML screen its list of traffic records, a count and title for it, and the actions on a
 * single row. Rows exist once a view context is set: that builds a PacketListModel over the
 * Traffic query and a TrafficRowModel on top of it, and the two are replaced together. The render
 * mode is not kept here; it is read from Settings when asked for, and pushed into the row model
 * when the context, the settings object or its mode changes. Context, settings and network may
 * arrive in any order or be null, so the actions check for what they need first.
 */
#include "ui/trafficcontroller.h"

#include "model/trafficlines.h"
#include "network/packetnetwork.h"
#include "store/packetactions.h"
#include "store/packetlistmodel.h"
#include "store/persistence.h"
#include "store/settings.h"
#include "ui/trafficrowmodel.h"

#include <QClipboard>
#include <QGuiApplication>

TrafficController::TrafficController(QObject *parent)
    : QObject(parent)
{
}

TrafficController::~TrafficController() = default;

void TrafficController::setViewContext(ViewContext *context)
{
    if (m_viewContext == context)
        return;
    // Taken before the swap: the new list model reports its own later changes, not how it differs
    // from the old one.
    const int before = count();
    m_viewContext = context;
    // The old models go only after the views have been told of the new ones.
    std::unique_ptr<TrafficRowModel> oldRows = std::move(m_rows);
    std::unique_ptr<PacketListModel> oldTraffic = std::move(m_traffic);
    if (context) {
        m_traffic = std::make_unique<PacketListModel>(context, PacketQuery::Traffic);
        m_rows = std::make_unique<TrafficRowModel>(m_traffic.get());
        m_rows->setRenderMode(renderMode());
        connect(m_traffic.get(), &PacketListModel::countChanged, this, &TrafficController::countChanged);
    }
    Q_EMIT viewContextChanged();
    if (count() != before)
        Q_EMIT countChanged();
}

void TrafficController::setSettings(Settings *settings)
{
    if (m_settings == settings)
        return;
    // Without this, a replaced Settings object would go on pushing its mode changes into the rows.
    if (m_settings)
        disconnect(m_settings, nullptr, this, nullptr);
    m_settings = settings;
    if (settings) {
        connect(settings, &Settings::renderModeChanged, this, [this] {
            if (m_rows)
                m_rows->setRenderMode(renderMode());
            Q_EMIT renderModeChanged();
        });
    }
    if (m_rows)
        m_rows->setRenderMode(renderMode());
    Q_EMIT settingsChanged();
    // Sent without comparing the modes, so bindings read the new object's value; with null
    // settings that is "ascii".
    Q_EMIT renderModeChanged();
}

PacketNetwork *TrafficController::network() const
{
    return m_network;
}

void TrafficController::setNetwork(PacketNetwork *network)
{
    if (m_network == network)
        return;
    m_network = network;
    Q_EMIT networkChanged();
}

int TrafficController::count() const
{
    return m_traffic ? m_traffic->count() : 0;
}

QString TrafficController::title() const
{
    const int n = count();
    return n > 0 ? QStringLiteral("Traffic (%1)").arg(n) : QString();
}

QString TrafficController::renderMode() const
{
    return m_settings ? m_settings->renderMode() : QStringLiteral("ascii");
}

QString TrafficController::renderModeText() const
{
    const QString mode = renderMode();
    return isRenderMode(mode) ? mode.toUpper() : QString();
}

QString TrafficController::renderModeSymbol() const
{
    const QString mode = renderMode();
    if (mode == u"ascii")
        return QStringLiteral("doc.plaintext");
    if (mode == u"hex")
        return QStringLiteral("chevron.left.slash.chevron.right");
    if (mode == u"raw")
        return QStringLiteral("doc.richtext");
    return {};
}

void TrafficController::clearTraffic()
{
    if (!m_viewContext)
        return;
    ::clearTraffic(*m_viewContext);
    // The per-row marks belong to records that have just been deleted, so they go with them.
    if (m_rows)
        m_rows->forgetRowState();
}

void TrafficController::nextRenderMode()
{
    const QString mode = renderMode();
    // A text that isRenderMode() does not accept ends the call here, which leaves the setting as
    // it is.
    if (!m_settings || !isRenderMode(mode))
        return;
    m_settings->setRenderMode(::nextRenderMode(mode));
}

void TrafficController::toggleLineLimit(int row)
{
    if (m_rows)
        m_rows->toggleExpanded(row);
}

void TrafficController::copyPayload(int row)
{
    if (!m_rows || row < 0 || row >= m_rows->rowCount())
        return;
    if (const auto payload = m_rows->payloadAt(row))
        QGuiApplication::clipboard()->setText(*payload);
    m_rows->markCopied(row);
}

void TrafficController::sendAgain(int row)
{
    if (!m_rows || !m_viewContext || !m_network)
        return;
    const PacketEntityRef record = m_rows->recordAt(row);
    // A row without a record ends here too, before it is marked or anything is sent.
    if (!record || isReceivedRecord(*record))
        return;
    // The row is marked before the send: the new record lands above it and moves its index.
    m_rows->markResent(row);
    sendPacket(*m_network, *m_viewContext, packetFromRecord(*record));
}

void TrafficController::saveAsPacket(int row)
{
    if (!m_rows)
        return;
    if (const PacketEntityRef record = m_rows->recordAt(row))
        Q_EMIT editorRequested(QVariant::fromValue(packetFromRecord(*record)));
}
