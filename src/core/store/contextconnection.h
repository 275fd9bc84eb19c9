#pragma once

// The context's connection as its parts use it on the main thread: statements prepared once,
// and reads that answer in full or stop the program. The connection itself belongs to the
// container, which closes it after the context and its parts (and so their statements) are
// gone. Internal to the store.

#include "store/sqlitesupport.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include <optional>

class ContextConnection
{
public:
    ContextConnection(sqlite3 *db, const QString &path)
        : m_db(db)
        , m_path(path)
    {
    }

    sqlite3 *db() const { return m_db; }
    const QString &path() const { return m_path; }

    /// Prepares a statement kept for the connection's life; false on failure.
    bool prepare(StoreSqlite::Statement &statement, const QByteArray &sql) const;
    /// Prepares a statement for one use; a failure stops the program as a failed read does.
    void prepareRead(StoreSqlite::Statement &statement, const QByteArray &sql) const;

    /// A read that stops before its last row (a damaged page, an I/O error) is a failure of
    /// the store, never a shorter answer: the program stops as it does for a failed save.
    [[noreturn]] void readFailed() const;

    /// Steps a read to its end, handing each row to `onRow`. Another connection's lock is
    /// waited out as long as no row has been handed on.
    template <typename OnRow>
    void readRows(sqlite3_stmt *stmt, OnRow &&onRow) const
    {
        QDeadlineTimer deadline(StoreSqlite::kBusyGiveUpMs);
        bool anyRow = false;
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                anyRow = true;
                onRow(stmt);
            } else if (rc == SQLITE_DONE) {
                return;
            } else if (!anyRow && StoreSqlite::isBusy(rc) && !deadline.hasExpired()) {
                sqlite3_reset(stmt);
                QThread::msleep(2);
            } else {
                readFailed();
            }
        }
    }

    /// The one value of a query that always returns one row; the statement is reset after.
    qint64 single(sqlite3_stmt *stmt) const;

    /// Steps a statement that returns no rows, and resets it; an SQLite result code.
    static int run(sqlite3_stmt *stmt);
    /// As run(), retrying while another connection holds the lock.
    static int runRetrying(sqlite3_stmt *stmt);

private:
    sqlite3 *m_db;
    QString m_path;
};
