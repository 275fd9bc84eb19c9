#pragma once

#include "store/persistencecontroller.h"

#include <QString>

#include <memory>

class CredentialStore;
class PacketNetwork;
class Settings;
class ViewContext;

/// What one run of the program works on: the settings, the store, the engine and the
/// credential store, each made once and owned here. main() builds one and hands it to the
/// command line or to the window; nothing reaches for these parts without being given it.
///
/// The store and the engine are made on first use, because a command decides what it needs:
/// `--help` and `serve-sets` open no store, `log` opens it read-only where it cannot be
/// written, and `send` and `serve` run an engine of their own over these settings. The parts
/// go in the opposite order of their making: the credential store, then the engine (which
/// commits the records it is still grouping into the store), then the store, then the
/// settings.
class AppContext
{
public:
    /// The user's files: the application's settings (on Linux ~/.config/Wirelark/Wirelark.conf)
    /// and the store at PersistenceController::defaultStorePath().
    AppContext();
    /// The settings kept in the INI file `settingsFile` and the store in `storeFile`; tests
    /// build one over a temporary folder.
    AppContext(const QString &settingsFile, const QString &storeFile);
    ~AppContext();

    AppContext(const AppContext &) = delete;
    AppContext &operator=(const AppContext &) = delete;

    Settings &settings() { return *m_settings; }
    /// Where the store is, whether or not it has been opened.
    QString storePath() const { return m_storePath; }

    /// The store, opened on first use with `access`. A store that cannot be opened stops the
    /// program with StoreError::message(), and so does a later call for ReadWrite on a store
    /// that the first call opened read-only.
    PersistenceController &store(StoreAccess access = StoreAccess::ReadWrite);
    /// The store's one context (store(access)'s).
    ViewContext &viewContext(StoreAccess access = StoreAccess::ReadWrite);
    bool hasStore() const { return m_store != nullptr; }

    /// The program's engine over settings(), made on first use with its servers started and
    /// the store (opened for ReadWrite) attached in the same turn, so no socket event reaches
    /// it without a store to record into.
    PacketNetwork &engine();
    bool hasEngine() const { return m_engine != nullptr; }

    /// The password's credential store over settings(), made on first use.
    CredentialStore &credentials();

private:
    std::unique_ptr<Settings> m_settings;
    QString m_storePath;
    std::unique_ptr<PersistenceController> m_store;
    std::unique_ptr<PacketNetwork> m_engine;
    std::unique_ptr<CredentialStore> m_credentials;
};
