#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>

class PacketListModel;
class PacketNetwork;
class ViewContext;

/// The packet list screen: the live list of stored packets, its title, the edit mode, the
/// starter-set import, deletion and sending from a row (its export is an ExportController's).
/// Works with whatever it has been given so far: without a context the list is empty and the
/// actions do nothing.
class PacketListController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("application/qmltypes.h")
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY viewContextChanged)
    Q_PROPERTY(PacketNetwork *network READ network WRITE setNetwork NOTIFY networkChanged)
    /// The stored packets by name ("traffic == 0"), kept current by exact row changes.
    Q_PROPERTY(PacketListModel *model READ model NOTIFY viewContextChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    /// "Packets", or "No packets" while none is stored.
    Q_PROPERTY(QString title READ title NOTIFY countChanged)
    /// Whether the rows show their delete controls; off whenever a screen is made.
    Q_PROPERTY(bool editMode READ editMode WRITE setEditMode NOTIFY editModeChanged)
public:
    explicit PacketListController(QObject *parent = nullptr);
    ~PacketListController() override;

    ViewContext *viewContext() const { return m_viewContext; }
    void setViewContext(ViewContext *context);
    PacketNetwork *network() const { return m_network; }
    void setNetwork(PacketNetwork *network);
    PacketListModel *model() const { return m_model.get(); }
    int count() const;
    QString title() const;
    bool editMode() const { return m_editMode; }
    void setEditMode(bool on);

    /// Stores the starter set, one save per packet.
    Q_INVOKABLE void importSamples();
    /// Deletes the records at these rows (collected before any is deleted), in one save.
    Q_INVOKABLE void deleteItems(const QList<int> &rows);
    /// Sends the packet of `row` through the engine and says so (packetSent), so the row
    /// turns its icon.
    Q_INVOKABLE void sendAndSpin(int row);
    /// Asks for the editor on the packet of `row` (editorRequested).
    Q_INVOKABLE void openPacket(int row);
    /// Asks for the editor on a new, empty packet.
    Q_INVOKABLE void newPacket();

Q_SIGNALS:
    void viewContextChanged();
    void networkChanged();
    void countChanged();
    void editModeChanged();
    /// Open the editor on `packet` (a Packet, for PacketEditController::packet).
    void editorRequested(const QVariant &packet);
    /// The packet of `row` was handed to the engine (the outcome reaches the traffic log).
    void packetSent(int row);

private:
    QPointer<ViewContext> m_viewContext;
    QPointer<PacketNetwork> m_network;
    std::unique_ptr<PacketListModel> m_model;
    bool m_editMode = false;
};
