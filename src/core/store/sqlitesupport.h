#pragma once

// What the store's pieces share in talking to SQLite: how a failure becomes a StoreError,
// waiting out another connection's lock, and statement handles that clean up after
// themselves. Internal to src/store.

#include "store/storeerror.h"

#include <QLoggingCategory>
#include <QString>

#include <sqlite3.h>

Q_DECLARE_LOGGING_CATEGORY(lcStore)

namespace StoreSqlite {

// Another process may hold the write lock; sqlite's busy handler waits up to this long per
// attempt, and the whole operation is retried until kBusyGiveUpMs has passed.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kBusyGiveUpMs = 120000;

/// The connection's last error as a StoreError; `what` says what the store was doing.
StoreError errorFrom(sqlite3 *db, const QString &path, const QString &what = {});

inline bool isBusy(int rc)
{
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

/// Runs `sql` (no rows expected), retrying while another connection holds the lock.
int execRetrying(sqlite3 *db, const char *sql);

struct Statement {
    sqlite3_stmt *stmt = nullptr;
    Statement() = default;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() { sqlite3_finalize(stmt); }
    operator sqlite3_stmt *() const { return stmt; }
};

/// A connection that a part of the store opens for itself (a read off the main thread, the
/// search index's writer), closed when its owner lets go of it. The owner declares it before
/// its statements, so they are finalized first: sqlite3_close() refuses a connection with a
/// statement still open, and saying so here shows the fault instead of leaking the connection.
class OwnedConnection
{
public:
    OwnedConnection() = default;
    ~OwnedConnection() { close(); }
    OwnedConnection(const OwnedConnection &) = delete;
    OwnedConnection &operator=(const OwnedConnection &) = delete;

    /// Opens `path` with `flags` (SQLITE_OPEN_*) and SQLite's busy wait of kBusyTimeoutMs;
    /// an SQLite result code. The connection is held, for its error, also when it fails.
    int open(const QString &path, int flags);
    void close();
    sqlite3 *db() const { return m_db; }
    operator sqlite3 *() const { return m_db; }

private:
    sqlite3 *m_db = nullptr;
};

// Keeps a statement's read snapshot short: it is reset when the scope ends.
struct ResetOnExit {
    sqlite3_stmt *stmt;
    ~ResetOnExit()
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

} // namespace StoreSqlite
