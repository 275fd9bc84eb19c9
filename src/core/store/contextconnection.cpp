/*
 * Runs SQLite statements for the parts of the store and splits failures in two: prepareRead(),
 * readRows() and single() end in readFailed(), which stops the program, while prepare(), run() and
 * runRetrying() report to the caller.
 */
#include "store/contextconnection.h"

#include "common/fatal.h"

using namespace StoreSqlite;

bool ContextConnection::prepare(Statement &statement, const QByteArray &sql) const
{
    return sqlite3_prepare_v3(m_db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement.stmt,
                              nullptr)
        == SQLITE_OK;
}

void ContextConnection::prepareRead(Statement &statement, const QByteArray &sql) const
{
    if (sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &statement.stmt, nullptr) != SQLITE_OK)
        readFailed();
}

void ContextConnection::readFailed() const
{
    fatalError(errorFrom(m_db, m_path, QStringLiteral("The store could not be read")).message());
}

qint64 ContextConnection::single(sqlite3_stmt *stmt) const
{
    ResetOnExit reset{stmt};
    // Being optional, it tells a query without a row, which is a failure, from one that answered
    // 0.
    std::optional<qint64> value;
    readRows(stmt, [&](sqlite3_stmt *row) { value = sqlite3_column_int64(row, 0); });
    if (!value)
        readFailed();
    return *value;
}

int ContextConnection::run(sqlite3_stmt *stmt)
{
    // The code is taken before the reset; anything but SQLITE_DONE, even SQLITE_ROW, is returned
    // unchanged and so does not count as success.
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int ContextConnection::runRetrying(sqlite3_stmt *stmt)
{
    QDeadlineTimer deadline(kBusyGiveUpMs);
    for (;;) {
        const int rc = run(stmt);
        if (!isBusy(rc) || deadline.hasExpired())
            return rc;
        QThread::msleep(2);
    }
}
