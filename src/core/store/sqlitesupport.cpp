/*
 * Turns a connection's last failure into a StoreError, repeats SQL that meets a lock, and opens
 * and closes connections, logging any statement left open.
 */
#include "store/sqlitesupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

Q_LOGGING_CATEGORY(lcStore, "wirelark.store")

namespace StoreSqlite {

StoreError errorFrom(sqlite3 *db, const QString &path, const QString &what)
{
    StoreError error;
    // SQLite leaves a null handle when it cannot allocate the connection, so there is no error to
    // ask it for.
    const int code = db ? sqlite3_errcode(db) : SQLITE_CANTOPEN;
    const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
    error.description = what.isEmpty() ? message : what + QStringLiteral(": ") + message;
    error.userInfoDescription = QStringLiteral("{code = %1, extendedCode = %2, path = \"%3\"}")
                                    .arg(code)
                                    .arg(db ? sqlite3_extended_errcode(db) : code)
                                    .arg(path);
    return error;
}

int execRetrying(sqlite3 *db, const char *sql)
{
    QDeadlineTimer deadline(kBusyGiveUpMs);
    for (;;) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        // The deadline is checked only between attempts, so one waiting in the busy handler can
        // end past it.
        if (!isBusy(rc) || deadline.hasExpired())
            return rc;
        QThread::msleep(2);
    }
}

int OwnedConnection::open(const QString &path, int flags)
{
    close();
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr);
    if (rc == SQLITE_OK)
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    return rc;
}

void OwnedConnection::close()
{
    if (!m_db)
        return;
    // A refused close leaves the connection usable, so its message can be read; sqlite3_close_v2
    // then defers the release until the last statement is finalized.
    if (sqlite3_close(m_db) != SQLITE_OK) {
        qCCritical(lcStore) << "A statement outlived its connection:" << sqlite3_errmsg(m_db);
        sqlite3_close_v2(m_db);
    }
    m_db = nullptr;
}

} // namespace StoreSqlite
