#pragma once

#include "store/packetentity.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

struct sqlite3;

/// A failed load or save, as the store reports it.
struct StoreError {
    QString description;
    QString userInfoDescription;
    /// "Unresolved error " + description + ", " + userInfoDescription
    QString message() const;
};

/// The two live queries of the program.
enum class PacketQuery {
    StoredPackets, ///< traffic == 0, by name ascending
    Traffic,       ///< traffic > 0, by timestamp descending (newest first)
};

/// What one save wrote, for live models to apply as exact row changes.
struct SaveChanges {
    QList<PacketEntityRef> inserted;
    QList<PacketEntityRef> updated;
    QList<PacketEntityRef> deleted; ///< their storeKey() still names the removed row
};

/// The one context of the store: collects created, changed and deleted records and writes
/// them in one transaction on save(). Used on the main thread only.
class ViewContext : public QObject
{
    Q_OBJECT
public:
    ~ViewContext() override;

    /// A new record, part of the context at once, written at the next save().
    PacketEntityRef createEntity();
    void deleteEntity(const PacketEntityRef &record);
    bool hasChanges() const;

    /// Writes everything pending in one transaction; a failure stops the program with
    /// StoreError::message() (the store's failures are unrecoverable).
    void save();
    /// As save(), but hands the failure back; pending changes stay pending.
    std::optional<StoreError> trySave();

    /// Records of a query in its order; `limit` < 0 means all, `offset` skips rows.
    QList<PacketEntityRef> fetch(PacketQuery query, qint64 limit = -1, qint64 offset = 0) const;
    qint64 count(PacketQuery query) const;

    /// Polls the file for saves made by other processes (or other connections); when there
    /// were any, emits externalChangesDetected(). Cheap enough for a one-second timer.
    bool checkForExternalChanges();

    sqlite3 *database() const { return m_db; }

Q_SIGNALS:
    /// Emitted after every successful save that wrote something.
    void saved(const SaveChanges &changes);
    /// Another process changed the file; live models re-read what they show.
    void externalChangesDetected();

private:
    friend class PersistentContainer;
    friend class PacketEntity;
    explicit ViewContext(sqlite3 *db, QObject *parent = nullptr);
    void entityChanged(PacketEntity *record);

    struct Private;
    std::unique_ptr<Private> d;
    sqlite3 *m_db = nullptr;
};

/// The object store container "Wirelark": one SQLite file in WAL mode and its one context.
class PersistentContainer
{
public:
    ~PersistentContainer();
    QString name() const { return QStringLiteral("Wirelark"); }
    QString path() const { return m_path; }
    ViewContext &viewContext() { return *m_viewContext; }

private:
    friend class PersistenceController;
    PersistentContainer() = default;
    QString m_path;
    sqlite3 *m_db = nullptr;
    std::unique_ptr<ViewContext> m_viewContext;
};

/// Owner of the store.
class PersistenceController
{
public:
    /// The program's store at defaultStorePath(), opened on first use; a store that cannot
    /// be opened stops the program with StoreError::message().
    static PersistenceController &shared();
    /// <AppDataLocation>/Wirelark.sqlite
    static QString defaultStorePath();

    /// Opens (creating or migrating) the store at `path`; nullptr and `error` on failure.
    /// A file written by a newer Wirelark is refused, never changed.
    static std::unique_ptr<PersistenceController> open(const QString &path, StoreError *error);

    PersistentContainer &container() { return m_container; }

private:
    PersistenceController() = default;
    PersistentContainer m_container;
};
