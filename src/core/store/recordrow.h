#pragma once

// How a PacketEntity sits in a row of the file: the columns read back in the order of
// StoreSchema::kColumns, and the seventeen attributes bound for an insert or update. Internal
// to the store.

#include "store/packetentity.h"

#include <QByteArray>

#include <array>
#include <optional>

struct sqlite3_stmt;

struct RecordRow {
    /// Reads the attributes (not the row key) of the row the statement is on into `record`,
    /// as the file holds them, without marking it changed.
    static void read(PacketEntity &record, sqlite3_stmt *stmt);
    /// The row key of the row the statement is on (column 0).
    static qint64 key(sqlite3_stmt *stmt);
    /// Whether two records hold the same attributes.
    static bool sameValues(const PacketEntity &a, const PacketEntity &b);

    /// The UTF-8 texts of one bound record, kept until the statement has run so that SQLite
    /// can use them in place instead of copying each one.
    using HeldTexts = std::array<QByteArray, 8>;
    /// Binds the seventeen written attributes as parameters 1 to 17, in the column order of the
    /// insert and the update; `held` must outlive the statement's run.
    static void bind(sqlite3_stmt *stmt, const PacketEntity &record, HeldTexts &held);
    /// Binds a text, or NULL when absent, held in `held` until the statement has run.
    static void bindHeldText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value, QByteArray &held);
    /// Binds a text, or NULL when absent; SQLite keeps its own copy.
    static void bindText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value);
};
