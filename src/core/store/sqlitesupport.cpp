#include "store/sqlitesupport.h"

#include <QDeadlineTimer>
#include <QThread>

namespace StoreSqlite {

StoreError errorFrom(sqlite3 *db, const QString &path, const QString &what)
{
    StoreError error;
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
        if (!isBusy(rc) || deadline.hasExpired())
            return rc;
        QThread::msleep(2);
    }
}

} // namespace StoreSqlite
