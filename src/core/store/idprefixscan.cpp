/*
 * Turns a run of hexadecimal digits into a lowest and a highest 16-byte id and reads the rows
 * between them through one prepared statement. prepareStatements() must succeed before fetch()
 * runs, which only binds and steps that statement. Rows become records through the identity map.
 */
#include "store/idprefixscan.h"

#include "store/contextconnection.h"
#include "store/identitymap.h"
#include "store/storeschema.h"

#include <algorithm>

using namespace StoreSqlite;

bool IdPrefixScan::prepareStatements()
{
    // Blobs compare byte by byte: the ids that begin with a prefix lie between the prefix
    // filled up with zero bits and the prefix filled up with one bits.
    return m_connection.prepare(m_idRange, "SELECT " + QByteArray(StoreSchema::kColumns)
                                               + " FROM PacketEntity WHERE id BETWEEN ?1 AND ?2 ORDER BY pk LIMIT ?3");
}

QList<PacketEntityRef> IdPrefixScan::fetch(QStringView hexDigits, qint64 limit) const
{
    QList<PacketEntityRef> records;
    static constexpr qsizetype idDigits = 32;
    if (hexDigits.isEmpty() || hexDigits.size() > idDigits || limit <= 0)
        return records;
    // QByteArray::fromHex() skips characters that are not hex digits, which would shorten a bound,
    // so such input ends here.
    const bool allHex = std::all_of(hexDigits.begin(), hexDigits.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
    if (!allHex)
        return records;
    const QString digits = hexDigits.toString();
    // Padding also settles an odd digit count: "4f2" gives 4f 20 00... up to 4f 2f ff....
    const QByteArray low = QByteArray::fromHex(digits.leftJustified(idDigits, u'0').toLatin1());
    const QByteArray high = QByteArray::fromHex(digits.leftJustified(idDigits, u'f').toLatin1());
    sqlite3_stmt *stmt = m_idRange;
    ResetOnExit reset{stmt};
    sqlite3_bind_blob(stmt, 1, low.constData(), int(low.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, high.constData(), int(high.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, limit);
    m_connection.readRows(stmt, [&](sqlite3_stmt *row) {
        PacketEntityRef record = m_identityMap.readOnce(row);
        // Dropped after LIMIT has counted the row, so fewer than `limit` records can come back.
        if (!record->isDeleted())
            records.append(std::move(record));
    });
    return records;
}
