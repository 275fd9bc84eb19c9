#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>

class PacketExportJob;
class PacketListModel;
class PacketNetwork;
class QDate;
class QDir;
class ViewContext;
struct ExportResult;

/// The packet list screen: the live list of stored packets, its title, the edit mode, the
/// starter-set import, deletion, sending from a row and the export to a file. Works with
/// whatever it has been given so far: without a context the list is empty and the actions do
/// nothing.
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
    /// "Packets", or "No Packets" while none is stored.
    Q_PROPERTY(QString title READ title NOTIFY countChanged)
    /// Whether the rows show their delete controls; off whenever a screen is made.
    Q_PROPERTY(bool editMode READ editMode WRITE setEditMode NOTIFY editModeChanged)
    /// While an export is being written; another one waits until it is done.
    Q_PROPERTY(bool exporting READ exporting NOTIFY exportChanged)
    /// What the last export did ("Exported 12 packets to …" or its error), until dismissed.
    Q_PROPERTY(QString exportStatus READ exportStatus NOTIFY exportChanged)
    Q_PROPERTY(bool exportFailed READ exportFailed NOTIFY exportChanged)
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
    bool exporting() const { return m_exportJob != nullptr; }
    QString exportStatus() const { return m_exportStatus; }
    bool exportFailed() const { return m_exportFailed; }

    /// Where the save dialog starts: "wirelark-packets-YYYYMMDD.json" for today in the user's
    /// Documents folder (the home folder when there is none), numbered on when taken.
    Q_INVOKABLE QUrl suggestedExportFile() const;
    Q_INVOKABLE QUrl exportFolder() const;
    static QString suggestedExportName(const QDate &day, const QDir &folder);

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
    /// Writes every stored packet to the local `file` in the import format, off the main
    /// thread; exportFinished() and exportStatus tell the outcome.
    Q_INVOKABLE void exportPackets(const QUrl &file);
    Q_INVOKABLE void dismissExportStatus();

Q_SIGNALS:
    void viewContextChanged();
    void networkChanged();
    void countChanged();
    void editModeChanged();
    /// Open the editor on `packet` (a Packet, for PacketEditController::packet).
    void editorRequested(const QVariant &packet);
    /// The packet of `row` was handed to the engine (the outcome reaches the traffic log).
    void packetSent(int row);
    void exportChanged();
    /// An export ended; `message` is what exportStatus says about it.
    void exportFinished(bool ok, const QString &message);

private:
    QPointer<ViewContext> m_viewContext;
    QPointer<PacketNetwork> m_network;
    std::unique_ptr<PacketListModel> m_model;
    bool m_editMode = false;
    PacketExportJob *m_exportJob = nullptr; // owned as a child while it runs
    QString m_exportStatus;
    bool m_exportFailed = false;

    void exportDone(const ExportResult &result, const QString &path);
};
