#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <memory>

class PacketListModel;
class PacketNetwork;
class Settings;
class TrafficRowModel;
class ViewContext;

/// The traffic screen: every traffic record, newest first, its count in the title, Clear,
/// and the render mode (kept under "RENDERMODE_KEY") in which each row shows and copies its
/// payload. A record can be sent again (a sent or failed one) or kept as a packet (any one).
/// Works with whatever it has been given so far.
class TrafficController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("ui/qmltypes.h")
    Q_MOC_INCLUDE("ui/trafficrowmodel.h")
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY viewContextChanged)
    Q_PROPERTY(Settings *settings READ settings WRITE setSettings NOTIFY settingsChanged)
    /// The engine that "Send again" sends through.
    Q_PROPERTY(PacketNetwork *network READ network WRITE setNetwork NOTIFY networkChanged)
    /// The rows: the store's live traffic query, with each row's payload and state.
    Q_PROPERTY(TrafficRowModel *model READ model NOTIFY viewContextChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    /// "Traffic (N)", or empty while the log is empty.
    Q_PROPERTY(QString title READ title NOTIFY countChanged)
    /// "ascii", "hex", "raw", or whatever other text the setting holds.
    Q_PROPERTY(QString renderMode READ renderMode NOTIFY renderModeChanged)
    /// The render-mode button's text and symbol for the mode in force ("ASCII" and
    /// "doc.plaintext" ...); empty for any other text.
    Q_PROPERTY(QString renderModeText READ renderModeText NOTIFY renderModeChanged)
    Q_PROPERTY(QString renderModeSymbol READ renderModeSymbol NOTIFY renderModeChanged)
public:
    explicit TrafficController(QObject *parent = nullptr);
    ~TrafficController() override;

    ViewContext *viewContext() const { return m_viewContext; }
    void setViewContext(ViewContext *context);
    Settings *settings() const { return m_settings; }
    void setSettings(Settings *settings);
    PacketNetwork *network() const;
    void setNetwork(PacketNetwork *network);
    TrafficRowModel *model() const { return m_rows.get(); }
    int count() const;
    QString title() const;
    QString renderMode() const;
    QString renderModeText() const;
    QString renderModeSymbol() const;

    /// Deletes the whole traffic log in one statement and one save; nothing is asked.
    Q_INVOKABLE void clearTraffic();
    /// ascii → hex → raw → ascii, written to the setting at once; any other text stays.
    Q_INVOKABLE void nextRenderMode();
    /// Expands the row of `row` (full payload, Copy button) or collapses it to 7 lines.
    Q_INVOKABLE void toggleLineLimit(int row);
    /// Puts the payload of `row` in the render mode on the clipboard (nothing for another
    /// mode) and marks the row copied.
    Q_INVOKABLE void copyPayload(int row);
    /// Sends the record of `row` again as the packet list sends a packet: to the same
    /// destination, by the same method, with the same payload; a failed send is retried the
    /// same way. The outcome is a new record at the top of the log; the row is marked resent.
    /// Nothing for a received record (it was never sent; saveAsPacket() keeps its sender).
    Q_INVOKABLE void sendAgain(int row);
    /// Asks for the editor on a new, nameless packet made from the record of `row`
    /// (packetFromRecord: a received record's sender is the destination).
    Q_INVOKABLE void saveAsPacket(int row);

Q_SIGNALS:
    void viewContextChanged();
    void settingsChanged();
    void networkChanged();
    /// Open the editor on `packet` (a Packet, for PacketEditController::packet), over this
    /// screen, for a packet made from a record.
    void editorRequested(const QVariant &packet);
    void countChanged();
    void renderModeChanged();

private:
    QPointer<ViewContext> m_viewContext;
    QPointer<Settings> m_settings;
    QPointer<PacketNetwork> m_network;
    std::unique_ptr<PacketListModel> m_traffic;
    std::unique_ptr<TrafficRowModel> m_rows;
};
