#pragma once

#include "store/viewcontext.h"

#include <QString>

#include <memory>
#include <optional>

class TrafficIndexer;
class WalCheckpointer;

/// What a program needs of its store.
enum class StoreAccess {
    /// Saves: a store whose folder or file cannot be written is refused, saying so.
    ReadWrite,
    /// Reads only: where the folder or the file cannot be written, the store opens read-only,
    /// as far as SQLite can read it there.
    ReadOnlyWhenNeeded,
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
    std::unique_ptr<WalCheckpointer> m_checkpointer;
    // Last, so it stops first.
    std::unique_ptr<TrafficIndexer> m_indexer;
};

/// Owner of the store.
class PersistenceController
{
public:
    /// <AppDataLocation>/Wirelark.sqlite, the store of the program's AppContext.
    static QString defaultStorePath();

    /// Opens (creating or migrating) the store at `path`; nullptr and `error` on failure.
    /// A file written by a newer Wirelark is refused, never changed. A store in a folder or
    /// a file that cannot be written is refused for ReadWrite with an error that names it;
    /// for ReadOnlyWhenNeeded it opens read-only (no migration, nothing written) when SQLite
    /// can read it there: a store in WAL mode can be read in a read-only folder only while its
    /// "-wal" and "-shm" files are there, that is while another connection has it open.
    static std::unique_ptr<PersistenceController> open(const QString &path, StoreError *error,
                                                       StoreAccess access = StoreAccess::ReadWrite);

    PersistentContainer &container() { return m_container; }
    /// Why nothing can be saved, when the store was opened read-only.
    const std::optional<StoreError> &readOnlyReason() const { return m_readOnlyReason; }

private:
    PersistenceController() = default;
    // The controller over an opened, up-to-date connection; nullptr and `error` when the
    // file's schema does not fit.
    static std::unique_ptr<PersistenceController> opened(const QString &path, sqlite3 *db,
                                                         const std::optional<StoreError> &readOnly, StoreError *error);
    PersistentContainer m_container;
    std::optional<StoreError> m_readOnlyReason;
};
