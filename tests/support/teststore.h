#pragma once

#include "store/persistence.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QList>

#include <sqlite3.h>

#include <memory>

/// Opens a store file for a test, saying why when it cannot.
inline std::unique_ptr<PersistenceController> openStore(const QString &path)
{
    StoreError error;
    auto controller = PersistenceController::open(path, &error);
    if (!controller)
        qWarning("%s", qPrintable(error.message()));
    return controller;
}

/// A closed store file of `count` traffic records, one millisecond apart, written by the
/// store itself in one save. Closing the last connection moves every page into the file, so
/// a test can damage the file's pages directly. Each record carries `payloadBytes` of ASCII
/// payload, so the records fill many table pages.
inline bool writeTrafficStore(const QString &path, int count, int payloadBytes = 1000)
{
    auto controller = openStore(path);
    if (!controller)
        return false;
    ViewContext &context = controller->container().viewContext();
    const QString payload = QString(payloadBytes, u'x');
    for (int i = 0; i < count; ++i) {
        const PacketEntityRef record = context.createEntity();
        record->setName(QStringLiteral("record %1").arg(i));
        record->setAsciistring(payload);
        record->setFromip(QStringLiteral("127.0.0.1"));
        record->setToip(QStringLiteral("You"));
        record->setTcporudp(QStringLiteral("UDP"));
        record->setTimestamp(QDateTime::fromMSecsSinceEpoch(1700000000000 + i));
        record->setTraffic(1);
    }
    if (auto error = context.trySave()) {
        qWarning("%s", qPrintable(error->message()));
        return false;
    }
    controller.reset();
    return !QFile::exists(path + QStringLiteral("-wal"));
}

/// Pages of one table or index of a closed store file, numbered from 1 as SQLite does:
/// its root page, or its leaf pages in key order (through SQLite's dbstat table).
inline QList<qint64> storePages(const QString &path, const QByteArray &object, bool leaves)
{
    QList<qint64> pages;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    const QByteArray sql = leaves ? "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path"
                                  : "SELECT rootpage FROM sqlite_master WHERE name = ?1";
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, object.constData(), int(object.size()), SQLITE_TRANSIENT);
        while (sqlite3_step(stmt) == SQLITE_ROW)
            pages << sqlite3_column_int64(stmt, 0);
    } else {
        qWarning("%s", sqlite3_errmsg(db));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return pages;
}

/// Overwrites whole pages of a closed store file with a fixed garbage pattern, at offsets
/// of the file's page size (PRAGMA page_size).
inline bool damagePages(const QString &path, const QList<qint64> &pages)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &stmt, nullptr);
    const qint64 pageSize = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    QFile file(path);
    if (pageSize <= 0 || pages.isEmpty() || !file.open(QIODevice::ReadWrite))
        return false;
    QByteArray garbage(pageSize, '\0');
    for (qint64 i = 0; i < pageSize; ++i)
        garbage[i] = char((i * 131 + 17) & 0xff);
    for (qint64 page : pages) {
        if (page < 1 || !file.seek((page - 1) * pageSize) || file.write(garbage) != pageSize)
            return false;
    }
    return true;
}
