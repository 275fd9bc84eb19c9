/*
 * Ties changes of a record's fields to the change tracking of its context. A setter stores the
 * value in memory and, if it differs, goes through markChanged() to ViewContext::entityChanged();
 * the database is written only at a later save. currentSortKey() copies the fields that decide a
 * record's place in the two live queries.
 */
#include "store/packetentity.h"

#include "store/persistence.h"

void PacketEntity::markChanged()
{
    // Only saved records need tracking: a new one is written whole at the next save anyway.
    if (m_context && m_storeKey != 0 && !m_deleted)
        m_context->entityChanged(this);
}

PacketEntity::SortKey PacketEntity::currentSortKey() const
{
    SortKey key;
    key.storeKey = m_storeKey;
    key.traffic = m_traffic;
    key.name = m_name;
    // Without a valid timestamp, timestampMs keeps the default that SortKey gives it.
    if (m_timestamp && m_timestamp->isValid())
        key.timestampMs = m_timestamp->toMSecsSinceEpoch();
    return key;
}

// Moves from the setter's own by-value parameter, so a changed text is not copied again.
template<typename T>
static bool assign(T &member, T &value)
{
    if (member == value)
        return false;
    member = std::move(value);
    return true;
}

// Setting port 8080 over 8080 reports nothing, so the record is not marked for saving. For
// optional texts, nullopt and an empty string differ, so replacing one with the other counts as a
// change.
#define WIRELARK_SETTER(Setter, member, Type)                                                      \
    void PacketEntity::Setter(Type value)                                                          \
    {                                                                                              \
        if (assign(member, value))                                                                 \
            markChanged();                                                                         \
    }

WIRELARK_SETTER(setAsciistring, m_asciistring, std::optional<QString>)
WIRELARK_SETTER(setErrorstring, m_errorstring, std::optional<QString>)
WIRELARK_SETTER(setFromip, m_fromip, std::optional<QString>)
WIRELARK_SETTER(setFromport, m_fromport, qint32)
WIRELARK_SETTER(setHexstring, m_hexstring, std::optional<QString>)
WIRELARK_SETTER(setId, m_id, std::optional<QUuid>)
WIRELARK_SETTER(setName, m_name, std::optional<QString>)
WIRELARK_SETTER(setPort, m_port, qint32)
WIRELARK_SETTER(setRequestpath, m_requestpath, std::optional<QString>)
WIRELARK_SETTER(setTcporudp, m_tcporudp, std::optional<QString>)
WIRELARK_SETTER(setToip, m_toip, std::optional<QString>)
WIRELARK_SETTER(setTraffic, m_traffic, qint16)
// QDateTime equality compares the instant, so a value that differs only in its zone is no change.
WIRELARK_SETTER(setTimestamp, m_timestamp, std::optional<QDateTime>)

