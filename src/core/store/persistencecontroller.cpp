#include "store/persistencecontroller.h"

#include "store/sqlitesupport.h"
#include "store/storeschema.h"
#include "store/trafficindexer.h"
#include "store/walcheckpointer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sqlite3.h>

#include <chrono>
#include <thread>

using namespace StoreSqlite;

// Waits out another connection's lock in steps of half a millisecond, up to kBusyTimeoutMs.
// The search indexer holds the lock a few milliseconds at a time with short gaps between;
// SQLite's own handler sleeps up to 100 ms at a time and so could miss gap after gap.
// The time is measured, not counted in steps: a system that sleeps longer than asked would
// otherwise wait many times the limit.
// With a TrafficIndexer as `indexer`, it hears of each wait, so it leaves the lock to this
// connection at once.
static int waitInShortSteps(void *indexer, int count)
{
    if (indexer)
        static_cast<TrafficIndexer *>(indexer)->writerWaiting();
    // A connection is used on one thread at a time, so the wait it is in is this thread's.
    static thread_local std::chrono::steady_clock::time_point started;
    const auto now = std::chrono::steady_clock::now();
    if (count == 0)
        started = now;
    else if (now - started >= std::chrono::milliseconds(kBusyTimeoutMs))
        return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    return 1;
}

PersistentContainer::~PersistentContainer()
{
    // Its commits first, while the indexer that its lock waits tell is still there.
    if (m_viewContext)
        m_viewContext->stopTrafficWriter();
    if (m_db && m_indexer)
        sqlite3_busy_handler(m_db, waitInShortSteps, nullptr);
    m_indexer.reset();
    m_viewContext.reset();
    m_checkpointer.reset();
    if (m_db)
        sqlite3_close_v2(m_db);
}

QString PersistenceController::defaultStorePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Wirelark.sqlite");
}

namespace {

StoreError pathError(const QString &description, const QString &path)
{
    return {description, QStringLiteral("{path = \"%1\"}").arg(path)};
}

// Why a store at `path` cannot be written, if it cannot: its folder or the file itself is
// read-only for this user (or on a read-only file system). Empty when it can be written.
QString unwritable(const QString &path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isWritable())
        return QStringLiteral("The folder of the store, %1, is read-only").arg(folder);
    const QFileInfo file(path);
    if (file.exists() && !file.isWritable())
        return QStringLiteral("The store file %1 is read-only").arg(path);
    return {};
}

} // namespace

std::unique_ptr<PersistenceController> PersistenceController::open(const QString &path, StoreError *error,
                                                                   StoreAccess access)
{
    auto fail = [&](StoreError e, sqlite3 *db) -> std::unique_ptr<PersistenceController> {
        if (db)
            sqlite3_close_v2(db);
        if (error)
            *error = std::move(e);
        return nullptr;
    };

    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        return fail({QStringLiteral("The folder of the store could not be created"),
                     QStringLiteral("{path = \"%1\"}").arg(folder)},
                    nullptr);
    }

    const QString whyReadOnly = unwritable(path);
    std::optional<StoreError> readOnly;
    if (!whyReadOnly.isEmpty())
        readOnly = pathError(whyReadOnly + QStringLiteral(", so nothing can be saved"), path);
    if (readOnly && access == StoreAccess::ReadWrite)
        return fail(*readOnly, nullptr);
    if (readOnly && !QFileInfo::exists(path))
        return fail(pathError(whyReadOnly + QStringLiteral(", and no store is there yet"), path), nullptr);

    sqlite3 *db = nullptr;
    const QByteArray file = QFile::encodeName(path);
    // Read-only is SQLite's own read-only mode, which keeps every rule of WAL reading (no
    // "immutable" shortcut: another process may be writing the file meanwhile).
    const int flags = readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.constData(), &db, flags, nullptr) != SQLITE_OK)
        return fail(errorFrom(db, path, QStringLiteral("The store could not be opened")), db);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, waitInShortSteps, nullptr);

    // Look before writing anything: a newer program's file must stay exactly as it is.
    int version = 0;
    if (const int rc = StoreSchema::userVersion(db, &version); rc != SQLITE_OK) {
        // SQLite reads a WAL store in a folder it cannot write only through the "-wal" and
        // "-shm" files that a connection with write access leaves there while it is open.
        if (readOnly && (rc == SQLITE_READONLY_DIRECTORY || (rc & 0xff) == SQLITE_CANTOPEN)) {
            return fail(pathError(whyReadOnly + QStringLiteral(", and SQLite can read the store there only while "
                                                               "another Wirelark has it open"),
                                  path),
                        db);
        }
        return fail(errorFrom(db, path, QStringLiteral("The store could not be read")), db);
    }
    if (version > StoreSchema::kVersion) {
        return fail({QStringLiteral("The store was written by a newer version of Wirelark (schema version %1; "
                                    "this version reads up to %2) and is left unchanged")
                         .arg(version)
                         .arg(StoreSchema::kVersion),
                     QStringLiteral("{path = \"%1\"}").arg(path)},
                    db);
    }
    if (readOnly) {
        if (version < StoreSchema::kVersion) {
            return fail(pathError(whyReadOnly + QStringLiteral(", and the store needs an upgrade that writes to it"),
                                  path),
                        db);
        }
        return opened(path, db, readOnly, error);
    }
    if (sqlite3_db_readonly(db, "main") == 1)
        return fail(pathError(QStringLiteral("The store is read-only"), path), db);

    // WAL: readers never block the writer, and several processes share the file. NORMAL
    // syncs at checkpoints only: a commit survives a crash of the program, and only an
    // operating-system crash or power loss can take back the last commits.
    if (execRetrying(db, "PRAGMA journal_mode = WAL") != SQLITE_OK
        || sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(errorFrom(db, path, QStringLiteral("The store could not be set up")), db);

    if (auto migrationError = StoreSchema::migrate(db, path))
        return fail(*migrationError, db);
    return opened(path, db, std::nullopt, error);
}

std::unique_ptr<PersistenceController> PersistenceController::opened(const QString &path, sqlite3 *db,
                                                                     const std::optional<StoreError> &readOnly,
                                                                     StoreError *error)
{
    std::unique_ptr<PersistenceController> controller(new PersistenceController);
    controller->m_readOnlyReason = readOnly;
    PersistentContainer &container = controller->m_container;
    container.m_path = path;
    container.m_db = db;
    // The statements use the program's SQL functions (the search index's row among them).
    StoreSchema::registerFunctions(db);
    container.m_viewContext.reset(new ViewContext(db, path));
    // Another process that opens the same new file at the same moment can leave this
    // connection with a view of the schema from before its tables were made: SQLite then
    // reports the statements' tables missing with SQLITE_SCHEMA. The schema is read again,
    // inside a read transaction, and the statements prepared again, a few times.
    bool prepared = container.m_viewContext->prepareStatements();
    for (int retry = 0; !prepared && sqlite3_errcode(db) == SQLITE_SCHEMA && retry < 5; ++retry) {
        sqlite3_exec(db, "BEGIN; SELECT count(*) FROM sqlite_master; COMMIT;", nullptr, nullptr, nullptr);
        container.m_viewContext.reset(new ViewContext(db, path));
        prepared = container.m_viewContext->prepareStatements();
    }
    if (!prepared) {
        StoreError e = errorFrom(db, path, QStringLiteral("The store's schema does not match"));
        if (error)
            *error = e;
        return nullptr; // the container closes the connection
    }
    // Checkpoints write to the file; a read-only connection leaves them to the writers.
    if (!readOnly) {
        container.m_checkpointer = std::make_unique<WalCheckpointer>(db, path);
        container.m_indexer = std::make_unique<TrafficIndexer>(path, container.m_checkpointer.get());
        TrafficIndexer *indexer = container.m_indexer.get();
        sqlite3_busy_handler(db, waitInShortSteps, indexer);
        QObject::connect(container.m_viewContext.get(), &ViewContext::saved, container.m_viewContext.get(),
                         [indexer] { indexer->wake(); });
        // The engine's records are written on a connection of their own, off the main thread;
        // it syncs as the main one does, waits out locks the same way, and its checkpoints go
        // to the checkpointer (or, when that falls behind, to the writer's thread; never to
        // the main thread, where its commits run).
        sqlite3 *writerDb = nullptr;
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &writerDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr)
                != SQLITE_OK
            || sqlite3_exec(writerDb, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
            StoreError e = errorFrom(writerDb, path, QStringLiteral("The store could not be opened"));
            sqlite3_close(writerDb);
            if (error)
                *error = e;
            return nullptr;
        }
        sqlite3_extended_result_codes(writerDb, 1);
        sqlite3_busy_handler(writerDb, waitInShortSteps, indexer);
        if (auto writerError = container.m_viewContext->startTrafficWriter(writerDb, container.m_checkpointer.get())) {
            if (error)
                *error = *writerError;
            return nullptr;
        }
    }
    return controller;
}
