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
    /// An id column (id, replyTo) as read() reads it: 16 bytes, or a UUID's text.
    static std::optional<QUuid> uuid(sqlite3_stmt *stmt, int column);
    /// Whether two records hold the same attributes.
    static bool sameValues(const PacketEntity &a, const PacketEntity &b);

    /// The UTF-8 texts of one bound record, kept until the statement has run so that SQLite
    /// can use them in place instead of copying each one.
    using HeldTexts = std::array<QByteArray, 8>;
    /// Binds the written attributes as parameters 1 to 19, in the column order of kInsert and
    /// of the update; `held` must outlive the statement's run.
    /// The insert that bind() fills: every column it binds, in its order. Each writer of
    /// new rows prepares this one text, so no writer can leave a column out.
    static constexpr const char *kInsert =
        "INSERT INTO PacketEntity (id, name, asciistring, errorstring, fromip, fromport, hexstring, port, "
        "requestpath, tcporudp, timestamp, toip, traffic, replyTo, rttMs, tls, tlsDetails, delivery, session) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";
    static void bind(sqlite3_stmt *stmt, const PacketEntity &record, HeldTexts &held);
    /// Binds a text, or NULL when absent, held in `held` until the statement has run.
    static void bindHeldText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value, QByteArray &held);
    /// Binds a text, or NULL when absent; SQLite keeps its own copy.
    static void bindText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value);
};
