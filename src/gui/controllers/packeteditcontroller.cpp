#include "controllers/packeteditcontroller.h"

#include "packet/payload.h"
#include "engine/cloudclient.h"
#include "store/packetactions.h"
#include "store/persistence.h"
#include "models/cloudsetmodel.h"

#include <limits>

PacketEditController::PacketEditController(QObject *parent)
    : QObject(parent)
    , m_packetSets(new CloudSetModel(this))
{
    connect(m_packetSets, &CloudSetModel::imported, this, [this] { setShowCloudUI(false); });
    connect(m_packetSets, &CloudSetModel::importFailed, this, [this](const QString &error) {
        setShowCloudUI(false);
        setCloudError(error);
    });
}

PacketEditController::~PacketEditController() = default;

void PacketEditController::setViewContext(ViewContext *context)
{
    if (m_viewContext == context)
        return;
    m_viewContext = context;
    m_packetSets->setViewContext(context);
    Q_EMIT viewContextChanged();
}

void PacketEditController::setPacket(const QVariant &packet)
{
    if (!packet.canConvert<Packet>())
        return;
    m_packet = packet.value<Packet>();
    m_portText = QString::number(m_packet.port);
    setNameError(QString());
    Q_EMIT packetChanged();
    Q_EMIT nameChanged();
    Q_EMIT addressChanged();
    Q_EMIT methodChanged();
    Q_EMIT portChanged();
    Q_EMIT asciiTextChanged();
    Q_EMIT hexTextChanged();
}

void PacketEditController::setFromRecord(bool fromRecord)
{
    if (m_fromRecord == fromRecord)
        return;
    m_fromRecord = fromRecord;
    Q_EMIT fromRecordChanged();
    // The title and the cloud import read it beside the name.
    Q_EMIT nameChanged();
}

QString PacketEditController::title() const
{
    return m_packet.name.isEmpty() || m_fromRecord ? tr("New packet") : tr("Edit packet");
}

void PacketEditController::setName(const QString &name)
{
    if (m_packet.name == name)
        return;
    m_packet.name = name;
    setNameError(QString());
    Q_EMIT nameChanged();
}

void PacketEditController::setNameError(const QString &error)
{
    if (m_nameError == error)
        return;
    m_nameError = error;
    Q_EMIT nameErrorChanged();
}

void PacketEditController::setAddress(const QString &address)
{
    if (m_packet.toip == address)
        return;
    m_packet.toip = address;
    Q_EMIT addressChanged();
}

int PacketEditController::method() const
{
    return int(m_packet.packetMethod());
}

void PacketEditController::setMethod(int index)
{
    if (index < 0 || index >= int(allPacketMethods.size()))
        return;
    const QString raw = rawValue(allPacketMethods[size_t(index)]);
    if (m_packet.tcporudp == raw)
        return;
    m_packet.tcporudp = raw;
    Q_EMIT methodChanged();
}

QString PacketEditController::methodName() const
{
    return rawValue(m_packet.packetMethod());
}

void PacketEditController::setPortText(const QString &text)
{
    if (m_portText == text)
        return;
    m_portText = text;
    m_packet.port = portFromText(text);
    Q_EMIT portChanged();
}

QString PacketEditController::portError() const
{
    if (m_packet.hasStorablePorts())
        return QString();
    return tr("Too large to store: a port lies between %1 and %2.")
        .arg(std::numeric_limits<qint32>::min())
        .arg(std::numeric_limits<qint32>::max());
}

QString PacketEditController::portNote() const
{
    if (!m_packet.hasStorablePorts() || m_packet.hasSendablePort())
        return QString();
    return tr("Sending needs a port from 1 to 65535.");
}

void PacketEditController::setAsciiText(const QString &text)
{
    if (m_packet.asciistring == text)
        return;
    m_packet.asciistring = text;
    Q_EMIT asciiTextChanged();
}

void PacketEditController::setHexText(const QString &text)
{
    if (m_packet.hexstring == text)
        return;
    m_packet.hexstring = text;
    Q_EMIT hexTextChanged();
}

void PacketEditController::setCloudURL(const QString &url)
{
    if (m_cloudURL == url)
        return;
    m_cloudURL = url;
    Q_EMIT cloudURLChanged();
}

void PacketEditController::setShowCloudUI(bool show)
{
    if (m_showCloudUI == show)
        return;
    m_showCloudUI = show;
    Q_EMIT showCloudUIChanged();
}

void PacketEditController::setCloudError(const QString &error)
{
    if (m_cloudError == error)
        return;
    m_cloudError = error;
    Q_EMIT cloudErrorChanged();
}

void PacketEditController::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

void PacketEditController::asciiEditingChanged()
{
    setHexText(asciiToHex(m_packet.asciistring));
}

void PacketEditController::asciiReturnPressed()
{
    // The same conversion as at the edges of editing.
    asciiEditingChanged();
}

void PacketEditController::hexEditingChanged()
{
    setAsciiText(hexToAscii(m_packet.hexstring));
}

void PacketEditController::hexReturnPressed()
{
    setAsciiText(hexToAscii(m_packet.hexstring));
    setHexText(asciiToHex(m_packet.asciistring));
}

void PacketEditController::portEditingFinished()
{
    const QString shown = QString::number(m_packet.port);
    if (m_portText == shown)
        return;
    m_portText = shown;
    Q_EMIT portChanged();
}

void PacketEditController::importFromCloud()
{
    if (m_cloudURL.isEmpty() || m_busy)
        return;
    // A new fetch starts with a clean slate, so an old error never sits beside new sets.
    setCloudError(QString());
    setBusy(true);
    fetchPacketSets(m_cloudURL, QString(), QString(), [this](const QString &error, const QList<PacketJSONSet> &sets) {
        if (!error.isEmpty()) {
            setCloudError(error);
        } else if (!sets.isEmpty()) {
            m_packetSets->setSets(sets);
            setShowCloudUI(true);
        } else {
            setCloudError(QStringLiteral("Error:No packets found"));
        }
    });
    setBusy(false);
}

bool PacketEditController::savePacket()
{
    if (!m_viewContext || !m_packet.hasStorablePorts())
        return false;
    if (m_packet.name.isEmpty()) {
        setNameError(tr("Give the packet a name to save it."));
        return false;
    }
    saveEditedPacket(*m_viewContext, m_packet);
    Q_EMIT saved();
    return true;
}
