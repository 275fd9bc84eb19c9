#pragma once

#include "store/storeerror.h"

#include <QByteArray>
#include <QString>

#include <optional>

struct sqlite3;

/// The store file's tables, indexes and triggers, and the steps that bring an older file up
/// to date. Versions are kept in PRAGMA user_version.
namespace StoreSchema {

/// The schema version this program writes; a file with a higher user_version is refused.
constexpr int kVersion = 11;

/// The columns of PacketEntity in the order the context reads them.
extern const char kColumns[];

/// The statements that create the search index's table, as the migration to version 11 did;
/// clearing the log drops the table and creates it again.
QByteArray trafficSearchTable();

/// Reads PRAGMA user_version into `version`, waiting out another connection's lock; an
/// SQLite result code.
int userVersion(sqlite3 *db, int *version);

/// The SQL functions this program's queries and its index's writes use (wirelark_indexed_hex,
/// wirelark_search_text, wirelark_search_bytes); every connection of the program that
/// searches or indexes registers them.
void registerFunctions(sqlite3 *db);

/// Runs every step the file has not had yet, each in its own write transaction.
std::optional<StoreError> migrate(sqlite3 *db, const QString &path);

} // namespace StoreSchema
