/*
 * Edits one packet: m_packet is the working copy and m_original the state it was loaded in, and
 * updateModified() compares the two after a field changes. The ASCII and HEX texts show the same
 * payload: typing marks a field, and the end of editing converts it into the other. m_hexReading
 * holds the parsed HEX text; saving and sending both take their bytes from it and refuse when it
 * could not be read. Sets fetched from the cloud go to a list model that shares the controller's
 * view context.
 */
#include "controllers/packeteditcontroller.h"

#include "packet/payload.h"
#include "engine/cloudclient.h"
#include "engine/packetnetwork.h"
#include "store/packetactions.h"
#include "store/persistence.h"
#include "models/cloudsetmodel.h"
#include "controllers/tlsoptionseditor.h"

#include <QLocale>

#include <limits>

PacketEditController::PacketEditController(QObject *parent)
    : QObject(parent)
    , m_packetSets(new CloudSetModel(this))
    , m_tls(new TlsOptionsEditor(this))
{
    // The edited options go straight into the working copy, so saving and sending need only
    // m_packet.
    connect(m_tls, &TlsOptionsEditor::optionsEdited, this, [this](const TlsOptions &options) { m_packet.tls = options; });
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
    // The set list must follow the same context, so it is switched before anyone hears of the
    // change.
    m_packetSets->setViewContext(context);
    Q_EMIT viewContextChanged();
}

void PacketEditController::setNetwork(PacketNetwork *network)
{
    if (m_network == network)
        return;
    m_network = network;
    Q_EMIT networkChanged();
}

void PacketEditController::updateModified()
{
    // The payload counts only after the user typed in one of its fields, because a conversion
    // alone may respell a text without the user having changed anything. Typing the original text
    // back makes the packet unmodified again.
    const bool payload = m_payloadEdited
        && (m_packet.asciistring != m_original.asciistring || m_packet.hexstring != m_original.hexstring);
    const bool modified = payload || m_packet.name != m_original.name || m_packet.toip != m_original.toip
        || m_packet.packetMethod() != m_original.packetMethod() || m_packet.port != m_original.port;
    if (m_modified == modified)
        return;
    m_modified = modified;
    Q_EMIT modifiedChanged();
}

void PacketEditController::setPacket(const QVariant &packet)
{
    // A value that holds no packet leaves the current edit untouched.
    if (!packet.canConvert<Packet>())
        return;
    m_packet = packet.value<Packet>();
    m_original = m_packet;
    m_payloadEdited = false;
    // The HEX reading, the typed flags and the port text are renewed before the signals below,
    // because a slot on one of them may read any of the others.
    m_hexReading = readHex(m_packet.hexstring);
    m_asciiTyped = false;
    m_hexTyped = false;
    m_portText = QString::number(m_packet.port);
    m_tls->load(m_packet.tls);
    setNameError(QString());
    Q_EMIT packetChanged();
    Q_EMIT nameChanged();
    Q_EMIT addressChanged();
    Q_EMIT methodChanged();
    Q_EMIT portChanged();
    Q_EMIT asciiTextChanged();
    Q_EMIT hexTextChanged();
    updateModified();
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
    // The error came from an attempt to save without a name; any change to the name withdraws it.
    setNameError(QString());
    Q_EMIT nameChanged();
    updateModified();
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
    updateModified();
}

int PacketEditController::method() const
{
    return int(m_packet.packetMethod());
}

void PacketEditController::setMethod(int index)
{
    // An index outside the list, such as -1 for no selection, changes nothing.
    if (index < 0 || index >= int(allPacketMethods.size()))
        return;
    const QString raw = rawValue(allPacketMethods[size_t(index)]);
    if (m_packet.tcporudp == raw)
        return;
    m_packet.tcporudp = raw;
    Q_EMIT methodChanged();
    updateModified();
}

QString PacketEditController::methodName() const
{
    return rawValue(m_packet.packetMethod());
}

void PacketEditController::setPortText(const QString &text)
{
    if (m_portText == text)
        return;
    // The text is kept as typed beside the number read from it, so the field is not rewritten
    // under the user's hands; portEditingFinished() brings the two together.
    m_portText = text;
    m_packet.port = portFromText(text);
    Q_EMIT portChanged();
    updateModified();
}

QString PacketEditController::portError() const
{
    if (m_packet.hasStorablePorts())
        return QString();
    // The limits are those of a signed 32-bit integer: -2147483648 and 2147483647.
    return tr("Too large to store: a port lies between %1 and %2.")
        .arg(std::numeric_limits<qint32>::min())
        .arg(std::numeric_limits<qint32>::max());
}

QString PacketEditController::portNote() const
{
    // portError() goes first: a number too large to store gets no second remark here, while 70000,
    // which can be stored but not sent, gets only this one.
    if (!m_packet.hasStorablePorts() || m_packet.hasSendablePort())
        return QString();
    return tr("Sending needs a port from 1 to 65535.");
}

void PacketEditController::setAsciiText(const QString &text)
{
    // A field that writes back the text a conversion just gave it stops here, so it is not
    // mistaken for typing.
    if (m_packet.asciistring == text)
        return;
    m_asciiTyped = true;
    // Typed, unlike what the two fields write into each other.
    m_payloadEdited = true;
    assignAscii(text);
}

void PacketEditController::setHexText(const QString &text)
{
    if (m_packet.hexstring == text)
        return;
    m_hexTyped = true;
    m_payloadEdited = true;
    assignHex(text);
}

// Shared by typing and conversion, so it leaves the typed flags to its callers; setting them here
// would make a converted text lead in its turn.
void PacketEditController::assignAscii(const QString &text)
{
    if (m_packet.asciistring == text)
        return;
    m_packet.asciistring = text;
    Q_EMIT asciiTextChanged();
    updateModified();
}

void PacketEditController::assignHex(const QString &text)
{
    if (m_packet.hexstring == text)
        return;
    m_packet.hexstring = text;
    // Parsed before the signal, since hexSummary() answers from m_hexReading. Any change to the
    // HEX text has to renew the reading with it, or saving and sending would use old bytes.
    m_hexReading = readHex(text);
    Q_EMIT hexTextChanged();
    updateModified();
}

QString PacketEditController::bytesSummary(qsizetype count, const QString &firstHex)
{
    if (count == 0)
        return tr("0 bytes");
    const QString counted = count == 1 ? tr("1 byte") : tr("%1 bytes").arg(QLocale().toString(count));
    // The ellipsis appears only when there are more bytes than firstHex can show.
    return counted + QStringLiteral(": ") + firstHex + (count > kSummaryBytes ? QStringLiteral(" …") : QString());
}

QString PacketEditController::asciiSummary() const
{
    if (!asciiError().isEmpty())
        return QString();
    // Canonical HEX: three characters a byte, the last without its space.
    const QString hex = asciiToHex(m_packet.asciistring);
    // "Hi" becomes "48 69", five characters, and (5 + 1) / 3 gives 2 bytes; an empty text gives 1
    // / 3, which is 0. The first n bytes take 3n - 1 characters, so the cut leaves no trailing
    // space.
    return bytesSummary((hex.size() + 1) / 3, hex.left(kSummaryBytes * 3 - 1));
}

QString PacketEditController::hexSummary() const
{
    if (!m_hexReading.ok())
        return QString();
    const QByteArray &bytes = m_hexReading.bytes;
    return bytesSummary(bytes.size(), bytesToHex(bytes.left(kSummaryBytes)));
}

QString PacketEditController::asciiError() const
{
    const QString &text = m_packet.asciistring;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].unicode() > 127) {
            // A character outside the basic plane takes two UTF-16 units; both are quoted, since
            // half a pair cannot be displayed. The position counts units from 1.
            const qsizetype units = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
            return tr("\"%1\" at character %2 is not ASCII; write other bytes as \\HH or in HEX.")
                .arg(text.mid(i, units))
                .arg(i + 1);
        }
    }
    return QString();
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
    // Only what was typed leads: entering or leaving a field the user did not change never
    // overwrites the other one (a HEX text with an error stays there to be mended).
    if (!m_asciiTyped)
        return;
    // Both flags are cleared afterwards because the fields now agree, and neither has typing left
    // to pass on.
    assignHex(asciiToHex(m_packet.asciistring));
    m_asciiTyped = false;
    m_hexTyped = false;
}

void PacketEditController::asciiReturnPressed()
{
    // The same conversion as at the edges of editing.
    asciiEditingChanged();
}

void PacketEditController::hexEditingChanged()
{
    // HEX that cannot be read keeps its typed flag, so the conversion still happens at a later end
    // of editing once the text is mended.
    if (!m_hexTyped || !m_hexReading.ok())
        return;
    assignAscii(bytesToAscii(m_hexReading.bytes));
    m_asciiTyped = false;
    m_hexTyped = false;
}

void PacketEditController::hexReturnPressed()
{
    if (!m_hexReading.ok())
        return;
    // Return works without the typed flag and also respells the HEX text itself. The bytes are
    // copied because assignHex() replaces m_hexReading.
    const QByteArray bytes = m_hexReading.bytes;
    assignAscii(bytesToAscii(bytes));
    assignHex(bytesToHex(bytes));
    m_asciiTyped = false;
    m_hexTyped = false;
}

void PacketEditController::portEditingFinished()
{
    // Shows the number that will be stored: if "0080" was read as 80, the field now says 80.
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
        // The panel opens only when there are sets to choose from; an error or an empty answer
        // leaves the sets already in the model as they were.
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

// Returns false at the first check that fails, before anything is written to the store or either
// payload text is changed. saved() is emitted only after the packet has been handed to the store.
bool PacketEditController::savePacket()
{
    if (!m_viewContext || !m_packet.hasStorablePorts())
        return false;
    if (m_packet.name.isEmpty()) {
        setNameError(tr("Give the packet a name to save it."));
        return false;
    }
    // The TLS fields say why themselves; they count for an SSL packet only.
    if (m_packet.packetMethod() == PacketMethod::SSL && !m_tls->isComplete())
        return false;
    if (!m_hexReading.ok())
        return false;
    // What is stored is what goes on the wire, written as every other HEX text is.
    const QString canonical = bytesToHex(m_hexReading.bytes);
    if (m_packet.hexstring != canonical) {
        // ASCII written from the same bytes, so the two fields agree in the store.
        assignAscii(bytesToAscii(m_hexReading.bytes));
        assignHex(canonical);
    }
    m_asciiTyped = false;
    m_hexTyped = false;
    saveEditedPacket(*m_viewContext, m_packet);
    Q_EMIT saved();
    return true;
}

// Works on a copy, so the texts in the fields stay as the user wrote them. Unreadable HEX gives an
// invalid QVariant, which callers have to check for.
QVariant PacketEditController::packetToSend() const
{
    if (!m_hexReading.ok())
        return {};
    Packet sent = m_packet;
    sent.hexstring = bytesToHex(m_hexReading.bytes);
    sent.asciistring = bytesToAscii(m_hexReading.bytes);
    return QVariant::fromValue(sent);
}

bool PacketEditController::sendPacket()
{
    // HEX that cannot be read is named under its field; nothing goes out until it is mended.
    if (!m_network || !m_viewContext || !m_hexReading.ok())
        return false;
    // The bytes the HEX field reads as, in both forms, as Save would store them.
    const Packet sent = packetToSend().value<Packet>();
    ::sendPacket(*m_network, *m_viewContext, sent);
    const QString to = m_packet.toip.isEmpty() ? tr("no address") : QStringLiteral("%1:%2").arg(m_packet.toip).arg(m_packet.port);
    const QString message = tr("Sent to %1 over %2. The traffic log has the outcome.").arg(to, methodName());
    // The same text again after another send: said anew.
    if (m_sendMessage == message) {
        // Setting an equal text would give listeners nothing to react to, so the empty text is
        // signaled first and the message then arrives as a change.
        m_sendMessage.clear();
        Q_EMIT sendMessageChanged();
    }
    m_sendMessage = message;
    Q_EMIT sendMessageChanged();
    return true;
}

void PacketEditController::dismissSendMessage()
{
    if (m_sendMessage.isEmpty())
        return;
    m_sendMessage.clear();
    Q_EMIT sendMessageChanged();
}
