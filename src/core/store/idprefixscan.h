#pragma once

#include "store/packetentity.h"
#include "store/sqlitesupport.h"

#include <QList>
#include <QStringView>

class ContextConnection;
class IdentityMap;

/// Finds saved records, stored packets and traffic alike, by the first hexadecimal digits of
/// their id, on the context's connection (ViewContext::fetchByIdPrefix). The ids have no
/// index (a random id would put every new record on a random index page), so a scan reads
/// the table through once; its records come back free-standing unless already loaded.
class IdPrefixScan
{
public:
    IdPrefixScan(const ContextConnection &connection, const IdentityMap &identityMap)
        : m_connection(connection)
        , m_identityMap(identityMap)
    {
    }

    bool prepareStatements();
    QList<PacketEntityRef> fetch(QStringView hexDigits, qint64 limit) const;

private:
    const ContextConnection &m_connection;
    const IdentityMap &m_identityMap;
    StoreSqlite::Statement m_idRange;
};
