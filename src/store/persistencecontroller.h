#pragma once

#include "store/viewcontext.h"

#include <QString>

#include <memory>

class WalCheckpointer;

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
