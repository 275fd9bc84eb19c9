/*
 * Moves a record's attributes between a SQLite statement and a PacketEntity. Column n in read()
 * and parameter n in bind() are the same attribute, 1 to 19, while the row key in column 0 is read
 * apart by key(). Absent optionals travel as NULL in both directions. A new attribute has to be
 * added to read(), bind(), sameValues() and the insert text together, or it is lost or its changes
 * go unseen.
 */
#include "store/recordrow.h"

#include <sqlite3.h>

namespace {

// The type is checked before the text is fetched, since fetching may convert the value. The byte
// count is asked for afterwards, so it measures the UTF-8 form. SQLite owns the buffer only until
// the statement moves on; fromUtf8() copies it in time.
std::optional<QString> columnText(sqlite3_stmt *stmt, int column)
{
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(stmt, column));
}

// A blob of any length but 16, a text that doesn't parse as a UUID, and every other column type
// read as absent instead of failing the whole record.
std::optional<QUuid> columnUuid(sqlite3_stmt *stmt, int column)
{
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_BLOB:
        if (sqlite3_column_bytes(stmt, column) == 16) {
            const QByteArray bytes(static_cast<const char *>(sqlite3_column_blob(stmt, column)), 16);
            return QUuid::fromRfc4122(bytes);
        }
        return std::nullopt;
    case SQLITE_TEXT: {
        const QUuid uuid(*columnText(stmt, column));
        return uuid.isNull() ? std::nullopt : std::optional<QUuid>(uuid);
    }
    default:
        return std::nullopt;
    }
}

std::optional<double> columnReal(sqlite3_stmt *stmt, int column)
{
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_double(stmt, column);
}

std::optional<QDateTime> columnTimestamp(sqlite3_stmt *stmt, int column)
{
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    // In UTC: reading a local time would consult the time zone's rules for every record
    // read; the lines that show local time convert when they are made.
    return QDateTime::fromMSecsSinceEpoch(sqlite3_column_int64(stmt, column), Qt::UTC);
}

void bindUuid(sqlite3_stmt *stmt, int index, const std::optional<QUuid> &value)
{
    if (!value) {
        sqlite3_bind_null(stmt, index);
        return;
    }
    const QByteArray bytes = value->toRfc4122();
    // The bytes live in a local array that is gone when this function returns, so SQLite has to
    // take its own copy.
    sqlite3_bind_blob(stmt, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
}

} // namespace

// The two ports and traffic have no absent state: a NULL there reads as 0, SQLite's integer value
// for NULL.
void RecordRow::read(PacketEntity &r, sqlite3_stmt *stmt)
{
    r.m_id = columnUuid(stmt, 1);
    r.m_name = columnText(stmt, 2);
    r.m_asciistring = columnText(stmt, 3);
    r.m_errorstring = columnText(stmt, 4);
    r.m_fromip = columnText(stmt, 5);
    r.m_fromport = qint32(sqlite3_column_int64(stmt, 6));
    r.m_hexstring = columnText(stmt, 7);
    r.m_port = qint32(sqlite3_column_int64(stmt, 8));
    r.m_requestpath = columnText(stmt, 9);
    r.m_tcporudp = columnText(stmt, 10);
    r.m_timestamp = columnTimestamp(stmt, 11);
    r.m_toip = columnText(stmt, 12);
    r.m_traffic = qint16(sqlite3_column_int64(stmt, 13));
    r.m_replyTo = columnUuid(stmt, 14);
    r.m_rttMs = columnReal(stmt, 15);
    r.m_tls = columnText(stmt, 16);
    r.m_tlsDetails = columnText(stmt, 17);
    r.m_delivery = columnText(stmt, 18);
    r.m_session = columnText(stmt, 19);
}

qint64 RecordRow::key(sqlite3_stmt *stmt)
{
    return sqlite3_column_int64(stmt, 0);
}

std::optional<QUuid> RecordRow::uuid(sqlite3_stmt *stmt, int column)
{
    return columnUuid(stmt, column);
}

// Optionals compare with their presence, so an absent text differs from an empty one. Timestamps
// compare as instants, whatever time zone each is expressed in.
bool RecordRow::sameValues(const PacketEntity &a, const PacketEntity &b)
{
    return a.m_id == b.m_id && a.m_name == b.m_name && a.m_asciistring == b.m_asciistring
        && a.m_errorstring == b.m_errorstring && a.m_fromip == b.m_fromip && a.m_fromport == b.m_fromport
        && a.m_hexstring == b.m_hexstring && a.m_port == b.m_port && a.m_requestpath == b.m_requestpath
        && a.m_tcporudp == b.m_tcporudp && a.m_timestamp == b.m_timestamp && a.m_toip == b.m_toip
        && a.m_traffic == b.m_traffic && a.m_replyTo == b.m_replyTo && a.m_rttMs == b.m_rttMs
        && a.m_tls == b.m_tls && a.m_tlsDetails == b.m_tlsDetails && a.m_delivery == b.m_delivery
        && a.m_session == b.m_session;
}

// SQLITE_STATIC makes SQLite keep the pointer alone, so `held` must be neither changed nor
// destroyed while the binding is in use. Each text of a record therefore needs a slot of its own.
void RecordRow::bindHeldText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value, QByteArray &held)
{
    if (!value) {
        sqlite3_bind_null(stmt, index);
        return;
    }
    held = value->toUtf8();
    sqlite3_bind_text(stmt, index, held.constData(), int(held.size()), SQLITE_STATIC);
}

void RecordRow::bindText(sqlite3_stmt *stmt, int index, const std::optional<QString> &value)
{
    if (!value) {
        sqlite3_bind_null(stmt, index);
        return;
    }
    const QByteArray utf8 = value->toUtf8();
    sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

// Sets every parameter on each call, with an explicit NULL for what is absent: bindings survive
// sqlite3_reset(), so a skipped one would carry the previous record's value into this row.
void RecordRow::bind(sqlite3_stmt *stmt, const PacketEntity &r, HeldTexts &held)
{
    bindUuid(stmt, 1, r.m_id);
    bindHeldText(stmt, 2, r.m_name, held[0]);
    bindHeldText(stmt, 3, r.m_asciistring, held[1]);
    bindHeldText(stmt, 4, r.m_errorstring, held[2]);
    bindHeldText(stmt, 5, r.m_fromip, held[3]);
    sqlite3_bind_int64(stmt, 6, r.m_fromport);
    bindHeldText(stmt, 7, r.m_hexstring, held[4]);
    sqlite3_bind_int64(stmt, 8, r.m_port);
    bindHeldText(stmt, 9, r.m_requestpath, held[5]);
    bindHeldText(stmt, 10, r.m_tcporudp, held[6]);
    // An invalid timestamp is stored as NULL and so comes back as absent. A valid one is stored as
    // UTC milliseconds, without its time zone.
    if (r.m_timestamp && r.m_timestamp->isValid())
        sqlite3_bind_int64(stmt, 11, r.m_timestamp->toMSecsSinceEpoch());
    else
        sqlite3_bind_null(stmt, 11);
    bindHeldText(stmt, 12, r.m_toip, held[7]);
    sqlite3_bind_int64(stmt, 13, r.m_traffic);
    bindUuid(stmt, 14, r.m_replyTo);
    if (r.m_rttMs)
        sqlite3_bind_double(stmt, 15, *r.m_rttMs);
    else
        sqlite3_bind_null(stmt, 15);
    // These four are copied by SQLite and take no slot; the eight slots of `held` are used up by
    // the texts above.
    bindText(stmt, 16, r.m_tls);
    bindText(stmt, 17, r.m_tlsDetails);
    bindText(stmt, 18, r.m_delivery);
    bindText(stmt, 19, r.m_session);
}
