#pragma once

#include "packet/packetjson.h"
#include "store/packetentity.h"

#include <QList>
#include <QObject>
#include <QUrl>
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
    /// What the last deletion removed ("Deleted “Probe”"), while undoDelete() can bring it
    /// back; empty otherwise.
    Q_PROPERTY(QString undoText READ undoText NOTIFY undoChanged)
    /// A file read by prepareImport() waits for confirmImport(): its question ("Import 3
    /// packets from “lab.json”?") and what it replaces ("Replaces 1 stored packet: Slow TCP
    /// status").
    Q_PROPERTY(bool importPending READ importPending NOTIFY importChanged)
    Q_PROPERTY(QString importQuestion READ importQuestion NOTIFY importChanged)
    Q_PROPERTY(QString importNote READ importNote NOTIFY importChanged)
    /// The outcome of the last file import, until dismissed; importFailed when it failed.
    Q_PROPERTY(QString importMessage READ importMessage NOTIFY importMessageChanged)
    Q_PROPERTY(bool importFailed READ importFailed NOTIFY importMessageChanged)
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
    QString undoText() const { return m_undoText; }
    bool importPending() const { return !m_importRecords.isEmpty(); }
    QString importQuestion() const { return m_importQuestion; }
    QString importNote() const { return m_importNote; }
    QString importMessage() const { return m_importMessage; }
    bool importFailed() const { return m_importFailed; }

    /// Deletes the records at these rows (collected before any is deleted), in one save, at
    /// once: the store holds what the list shows, whatever happens next. What went is kept in
    /// memory so undoDelete() can store it again (until the next deletion or dismissUndo()).
    Q_INVOKABLE void deleteItems(const QList<int> &rows);
    /// Stores the last deleted packets again as they were, ids included, in one save.
    Q_INVOKABLE void undoDelete();
    /// The offer to undo is over (its time ran out, or another message took its place).
    Q_INVOKABLE void dismissUndo();
    /// Reads the packet file at `file` (a local file URL or path). A file that cannot be read
    /// or decoded is said in importMessage; otherwise its packets wait for confirmImport().
    Q_INVOKABLE void prepareImport(const QUrl &file);
    /// Stores the waiting packets, each replacing the stored packets of its name.
    Q_INVOKABLE void confirmImport();
    Q_INVOKABLE void cancelImport();
    Q_INVOKABLE void dismissImportMessage();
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
    void undoChanged();
    void importChanged();
    void importMessageChanged();
    /// Open the editor on `packet` (a Packet, for PacketEditController::packet).
    void editorRequested(const QVariant &packet);
    /// The packet of `row` was handed to the engine (the outcome reaches the traffic log).
    void packetSent(int row);

private:
    QPointer<ViewContext> m_viewContext;
    QPointer<PacketNetwork> m_network;
    std::unique_ptr<PacketListModel> m_model;
    bool m_editMode = false;
    QList<PacketEntityRef> m_deleted;
    QString m_undoText;
    PacketArray m_importRecords;
    QString m_importFile;
    QString m_importQuestion;
    QString m_importNote;
    QString m_importMessage;
    bool m_importFailed = false;

    void setImportMessage(const QString &message, bool failed);
};
