/*
 * Opens the SQLite store and builds what lives on its connection: the context and the
 * checkpointer. The order in open() matters: the version and read-only checks come before WAL mode
 * and migration, which write to the file, and statements are prepared only once the schema is
 * current. shared() runs open() once for the default path and ends the program if it fails.
 */
#include "store/persistencecontroller.h"

#include "model/fatal.h"
#include "store/sqlitesupport.h"
#include "store/storeschema.h"
#include "store/walcheckpointer.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sqlite3.h>

using namespace StoreSqlite;

PersistentContainer::~PersistentContainer()
{
    // Both were made with this connection, so they go before it is closed. Left to the implicit
    // member destruction, they would outlive the close, since members are destroyed after this
    // body.
    m_viewContext.reset();
    m_checkpointer.reset();
    if (m_db)
        sqlite3_close_v2(m_db);
}

QString PersistenceController::defaultStorePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Wirelark.sqlite");
}

std::unique_ptr<PersistenceController> PersistenceController::open(const QString &path, StoreError *error)
{
    // Callers build the error as an argument, so its text is read from db before db is closed
    // here.
    auto fail = [&](StoreError e, sqlite3 *db) -> std::unique_ptr<PersistenceController> {
        if (db)
            sqlite3_close_v2(db);
        if (error)
            *error = std::move(e);
        return nullptr;
    };

    // SQLite creates a missing file but not its folder.
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        return fail({QStringLiteral("The folder of the store could not be created"),
                     QStringLiteral("{path = \"%1\"}").arg(folder)},
                    nullptr);
    }

    sqlite3 *db = nullptr;
    const QByteArray file = QFile::encodeName(path);
    // A failed open usually still yields a handle, which has to be closed, so db is passed to
    // fail(). NOMUTEX means that two threads must not use this connection at the same time.
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr)
        != SQLITE_OK)
        return fail(errorFrom(db, path, QStringLiteral("The store could not be opened")), db);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    // Look before writing anything: a newer program's file must stay exactly as it is.
    int version = 0;
    if (StoreSchema::userVersion(db, &version) != SQLITE_OK)
        return fail(errorFrom(db, path, QStringLiteral("The store could not be read")), db);
    if (version > StoreSchema::kVersion) {
        return fail({QStringLiteral("The store was written by a newer version of Wirelark (schema version %1; "
                                    "this version reads up to %2) and is left unchanged")
                         .arg(version)
                         .arg(StoreSchema::kVersion),
                     QStringLiteral("{path = \"%1\"}").arg(path)},
                    db);
    }
    // SQLite may fall back to read-only access for a write-protected file even though READWRITE
    // was asked for, so the open alone does not prove that saving works.
    if (sqlite3_db_readonly(db, "main") == 1)
        return fail({QStringLiteral("The store is read-only"), QStringLiteral("{path = \"%1\"}").arg(path)}, db);

    // WAL: readers never block the writer, and several processes share the file. NORMAL
    // syncs at checkpoints only: a commit survives a crash of the program, and only an
    // operating-system crash or power loss can take back the last commits.
    if (execRetrying(db, "PRAGMA journal_mode = WAL") != SQLITE_OK
        || sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(errorFrom(db, path, QStringLiteral("The store could not be set up")), db);

    // A new file has version 0 and runs each step; one at version 2 runs only steps 3 and 4.
    if (auto migrationError = StoreSchema::migrate(db, path))
        return fail(*migrationError, db);

    std::unique_ptr<PersistenceController> controller(new PersistenceController);
    PersistentContainer &container = controller->m_container;
    container.m_path = path;
    // From here the container owns db, so later failures must not go through fail(), which would
    // close it a second time.
    container.m_db = db;
    container.m_viewContext.reset(new ViewContext(db, path));
    if (!container.m_viewContext->prepareStatements()) {
        StoreError e = errorFrom(db, path, QStringLiteral("The store's schema does not match"));
        if (error)
            *error = e;
        return nullptr; // the container closes the connection
    }
    container.m_checkpointer = std::make_unique<WalCheckpointer>(db, path);
    return controller;
}

PersistenceController &PersistenceController::shared()
{
    static std::unique_ptr<PersistenceController> controller = [] {
        StoreError error;
        auto opened = open(defaultStorePath(), &error);
        if (!opened)
            fatalError(error.message());
        return opened;
    }();
    return *controller;
}
