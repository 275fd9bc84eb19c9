#pragma once

#include "packet/packet.h"
#include "packet/payload.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class CloudSetModel;
class PacketNetwork;
class TlsOptionsEditor;
class ViewContext;

/// The packet editor: its own copy of a packet, the ASCII/HEX conversions at the moments the
/// form asks for them, the cloud fetch of a set URL and Save. Nothing reaches the store
/// before savePacket().
class PacketEditController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("application/qmltypes.h")
    Q_MOC_INCLUDE("models/cloudsetmodel.h")
    Q_MOC_INCLUDE("controllers/tlsoptionseditor.h")
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY viewContextChanged)
    /// The engine that sendPacket() sends through.
    Q_PROPERTY(PacketNetwork *network READ network WRITE setNetwork NOTIFY networkChanged)
    /// The form differs from the packet it was given (what Save would store is not stored):
    /// leaving asks first. The payload fields' own conversions change nothing here.
    Q_PROPERTY(bool modified READ modified NOTIFY modifiedChanged)
    /// What the last sendPacket() did ("Sent to 127.0.0.1:9999 over UDP."), until dismissed.
    Q_PROPERTY(QString sendMessage READ sendMessage NOTIFY sendMessageChanged)
    /// The packet to edit (a Packet in a QVariant, as PacketListController hands it over).
    Q_PROPERTY(QVariant packet READ packet WRITE setPacket NOTIFY packetChanged)
    /// The packet was made from a traffic record ("Save as packet"): it is a new packet
    /// whatever its name, and the form asks for the name instead of offering the cloud import.
    Q_PROPERTY(bool fromRecord READ fromRecord WRITE setFromRecord NOTIFY fromRecordChanged)
    /// "New packet" while the name is empty or the packet comes from a record, else "Edit packet".
    Q_PROPERTY(QString title READ title NOTIFY nameChanged)
    /// The "Cloud import" section is shown while the name is empty, unless the packet comes
    /// from a record.
    Q_PROPERTY(bool showsCloudImport READ showsCloudImport NOTIFY nameChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    /// Why Save stored nothing for want of a name; cleared as the name changes.
    Q_PROPERTY(QString nameError READ nameError NOTIFY nameErrorChanged)
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    /// Index of the picker's segment: 0 TCP, 1 UDP, 2 SSL.
    Q_PROPERTY(int method READ method WRITE setMethod NOTIFY methodChanged)
    Q_PROPERTY(QString methodName READ methodName NOTIFY methodChanged)
    /// The Port field's text as typed; reads as portFromText() gives it.
    Q_PROPERTY(QString portText READ portText WRITE setPortText NOTIFY portChanged)
    /// Why the port cannot be saved, empty when it can.
    Q_PROPERTY(QString portError READ portError NOTIFY portChanged)
    /// A hint for a port that can be saved but that a send will refuse.
    Q_PROPERTY(QString portNote READ portNote NOTIFY portChanged)
    Q_PROPERTY(QString asciiText READ asciiText WRITE setAsciiText NOTIFY asciiTextChanged)
    Q_PROPERTY(QString hexText READ hexText WRITE setHexText NOTIFY hexTextChanged)
    /// The live line under each payload field: how many bytes its text gives and the first
    /// of them as they go on the wire ("4 bytes: de ad be ef"); empty while the text has an
    /// error.
    Q_PROPERTY(QString asciiSummary READ asciiSummary NOTIFY asciiTextChanged)
    Q_PROPERTY(QString hexSummary READ hexSummary NOTIFY hexTextChanged)
    /// Why the ASCII text gives no bytes (a character outside ASCII), empty when it does.
    Q_PROPERTY(QString asciiError READ asciiError NOTIFY asciiTextChanged)
    /// Why the HEX text cannot be read, naming the place; Save is refused while it is set.
    Q_PROPERTY(QString hexError READ hexError NOTIFY hexTextChanged)
    /// Index in the HEX text of its error, -1 when there is none.
    Q_PROPERTY(int hexErrorAt READ hexErrorAt NOTIFY hexTextChanged)
    Q_PROPERTY(QString cloudURL READ cloudURL WRITE setCloudURL NOTIFY cloudURLChanged)
    Q_PROPERTY(QString cloudError READ cloudError NOTIFY cloudErrorChanged)
    /// True while the cloud fetch waits for its answer (at most 5 seconds).
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    /// Whether the cloud set list is shown; the popup sets it back to false when it closes.
    Q_PROPERTY(bool showCloudUI READ showCloudUI WRITE setShowCloudUI NOTIFY showCloudUIChanged)
    /// The sets of the last successful fetch.
    Q_PROPERTY(CloudSetModel *packetSets READ packetSets CONSTANT)
    /// The TLS fields of an SSL packet; Save refuses them while they are not complete.
    Q_PROPERTY(TlsOptionsEditor *tls READ tls CONSTANT)
public:
    explicit PacketEditController(QObject *parent = nullptr);
    ~PacketEditController() override;

    ViewContext *viewContext() const { return m_viewContext; }
    void setViewContext(ViewContext *context);
    PacketNetwork *network() const { return m_network; }
    void setNetwork(PacketNetwork *network);
    bool modified() const { return m_modified; }
    QString sendMessage() const { return m_sendMessage; }
    QVariant packet() const { return QVariant::fromValue(m_packet); }
    void setPacket(const QVariant &packet);
    /// The packet as edited so far.
    const Packet &editedPacket() const { return m_packet; }

    bool fromRecord() const { return m_fromRecord; }
    void setFromRecord(bool fromRecord);
    QString title() const;
    bool showsCloudImport() const { return m_packet.name.isEmpty() && !m_fromRecord; }
    QString nameError() const { return m_nameError; }
    QString name() const { return m_packet.name; }
    void setName(const QString &name);
    QString address() const { return m_packet.toip; }
    void setAddress(const QString &address);
    int method() const;
    void setMethod(int index);
    QString methodName() const;
    QString portText() const { return m_portText; }
    void setPortText(const QString &text);
    QString portError() const;
    QString portNote() const;
    QString asciiText() const { return m_packet.asciistring; }
    void setAsciiText(const QString &text);
    QString hexText() const { return m_packet.hexstring; }
    void setHexText(const QString &text);
    QString asciiSummary() const;
    QString hexSummary() const;
    QString asciiError() const;
    QString hexError() const { return m_hexReading.error; }
    int hexErrorAt() const { return int(m_hexReading.errorAt); }

    /// "N bytes: xx xx …", the first kSummaryBytes of `bytes` written out.
    static QString bytesSummary(qsizetype count, const QString &firstHex);
    static constexpr qsizetype kSummaryBytes = 16;
    QString cloudURL() const { return m_cloudURL; }
    void setCloudURL(const QString &url);
    QString cloudError() const { return m_cloudError; }
    bool busy() const { return m_busy; }
    bool showCloudUI() const { return m_showCloudUI; }
    void setShowCloudUI(bool show);
    CloudSetModel *packetSets() const { return m_packetSets; }
    TlsOptionsEditor *tls() const { return m_tls; }

    /// Editing in the ASCII field began or ended, or Return was pressed there: HEX follows,
    /// when the ASCII text changed since the fields last agreed.
    Q_INVOKABLE void asciiEditingChanged();
    Q_INVOKABLE void asciiReturnPressed();
    /// Editing in the HEX field began or ended: ASCII follows, when the HEX text changed since
    /// the fields last agreed and reads. HEX with an error stays as typed, and so does ASCII.
    Q_INVOKABLE void hexEditingChanged();
    /// Return in the HEX field: when the HEX text reads, ASCII follows, then the HEX text
    /// takes its canonical form.
    Q_INVOKABLE void hexReturnPressed();
    /// Editing in the Port field ended: the field shows the number it reads as.
    Q_INVOKABLE void portEditingFinished();

    /// Fetches the sets at cloudURL (nothing when it is empty). Returns when the answer or
    /// the 5-second time-out came; the window keeps painting meanwhile.
    Q_INVOKABLE void importFromCloud();
    /// Stores the packet, replacing every stored packet of its name, and emits saved().
    /// False, with nothing stored, when the name is empty (nameError says so), the port
    /// cannot be stored (portError says so) or the HEX text cannot be read (hexError says
    /// so). The HEX text is stored in its canonical form ("de ad be ef").
    Q_INVOKABLE bool savePacket();
    /// Sends the packet as the form shows it, saved or not, through the engine, which records
    /// it in the traffic log as every send (a port it cannot send to becomes a failure
    /// record). False, with nothing sent, without an engine or a store, or while the HEX
    /// text cannot be read (hexError says why).
    Q_INVOKABLE bool sendPacket();
    /// The packet as sendPacket() would send it (a Packet value), for a send through a
    /// session; nothing while the HEX field cannot be read.
    Q_INVOKABLE QVariant packetToSend() const;
    Q_INVOKABLE void dismissSendMessage();

Q_SIGNALS:
    void viewContextChanged();
    void networkChanged();
    void modifiedChanged();
    void sendMessageChanged();
    void packetChanged();
    void fromRecordChanged();
    void nameErrorChanged();
    void nameChanged();
    void addressChanged();
    void methodChanged();
    void portChanged();
    void asciiTextChanged();
    void hexTextChanged();
    void cloudURLChanged();
    void cloudErrorChanged();
    void busyChanged();
    void showCloudUIChanged();
    /// The packet was stored; the editor closes.
    void saved();

private:
    void setCloudError(const QString &error);
    void setBusy(bool busy);
    void setNameError(const QString &error);
    void updateModified();
    /// Sets the texts without marking them typed: the two fields agree afterwards.
    void assignAscii(const QString &text);
    void assignHex(const QString &text);

    QPointer<ViewContext> m_viewContext;
    QPointer<PacketNetwork> m_network;
    Packet m_packet;
    // The packet as it was given, to tell an edited form from an untouched one.
    Packet m_original;
    // The user changed a payload field (not a conversion between the two).
    bool m_payloadEdited = false;
    bool m_modified = false;
    QString m_sendMessage;
    /// readHex of the HEX text, kept as it changes.
    HexReading m_hexReading;
    /// The field's text was typed since the two fields last agreed.
    bool m_asciiTyped = false;
    bool m_hexTyped = false;
    QString m_portText = QStringLiteral("0");
    QString m_cloudURL;
    QString m_cloudError;
    QString m_nameError;
    bool m_fromRecord = false;
    bool m_busy = false;
    bool m_showCloudUI = false;
    CloudSetModel *m_packetSets = nullptr;
    TlsOptionsEditor *m_tls = nullptr;
};
