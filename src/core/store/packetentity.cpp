/*
 * Holds the change tracking of a stored record and its conversion to and from a Packet. Each
 * setter compares first and tells the owning context only about a real difference, so the context
 * learns which saved records the next save has to write. fillEntity() goes through those setters
 * and is therefore tracked as well. fromEntity() and the two row texts replace absent values with
 * defaults, so they have to agree on what a nameless record means.
 */
#include "store/packetentity.h"

#include "packet/trafficlines.h"
#include "store/persistence.h"

#include <algorithm>
#include <limits>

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
    // An invalid date counts as no date, so the key of such a record has no timestamp.
    if (m_timestamp && m_timestamp->isValid())
        key.timestampMs = m_timestamp->toMSecsSinceEpoch();
    return key;
}

// Returns whether the member changed. `value` is moved from only in that case, which is fine for
// the setters because they own their by-value argument.
template<typename T>
static bool assign(T &member, T &value)
{
    if (member == value)
        return false;
    member = std::move(value);
    return true;
}

// Assigning an equal value is not reported, so writing the same data again does not mark a saved
// record as changed.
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
WIRELARK_SETTER(setReplyTo, m_replyTo, std::optional<QUuid>)
WIRELARK_SETTER(setRttMs, m_rttMs, std::optional<double>)
WIRELARK_SETTER(setTls, m_tls, std::optional<QString>)
WIRELARK_SETTER(setTlsDetails, m_tlsDetails, std::optional<QString>)
WIRELARK_SETTER(setDelivery, m_delivery, std::optional<QString>)
WIRELARK_SETTER(setSession, m_session, std::optional<QString>)
// QDateTime equality compares the instant, so a value that differs only in its zone is no change.
WIRELARK_SETTER(setTimestamp, m_timestamp, std::optional<QDateTime>)


Packet fromEntity(const PacketEntity &record)
{
    Packet packet;
    if (!record.name())
        return packet;
    packet.name = *record.name();
    packet.asciistring = record.asciistring().value_or(QString());
    packet.errorstring = record.errorstring().value_or(QString());
    packet.hexstring = record.hexstring().value_or(QString());
    packet.fromip = record.fromip().value_or(QString());
    packet.requestpath = record.requestpath().value_or(QString());
    packet.toip = record.toip().value_or(QString());
    packet.tcporudp = record.tcporudp().value_or(QStringLiteral("tcp"));
    // A record without a time gets the time of this call, so two conversions of it can differ.
    packet.timestamp = record.timestamp().value_or(QDateTime::currentDateTime());
    packet.traffic = record.traffic();
    packet.port = record.port();
    packet.fromport = record.fromport();
    packet.tls = TlsOptions::fromStoreText(record.tls());
    return packet;
}

QString directionLine(const PacketEntity &record)
{
    // Uses the line of a default packet, because that is what fromEntity() makes of a nameless
    // record.
    if (!record.name())
        return directionLine(Packet());
    return directionLine(record.toip().value_or(QString()), record.fromip().value_or(QString()), record.fromport(),
                         record.port());
}

QString timeLine(const PacketEntity &record)
{
    if (!record.name() || !record.timestamp())
        return timeLine(QDateTime::currentDateTime());
    return timeLine(*record.timestamp());
}

static qint32 clampToStore(qint64 value)
{
    // Clamped while still 64 bits wide: port 3000000000 becomes 2147483647, where a plain cast
    // would wrap to -1294967296.
    return qint32(std::clamp<qint64>(value, std::numeric_limits<qint32>::min(),
                                     std::numeric_limits<qint32>::max()));
}

// Leaves the reply link, round trip, TLS details, delivery and session as they were, since a
// Packet supplies none of them here. Empty texts are stored as present but empty, so an absent
// text that went through fromEntity() does not come back as absent.
void fillEntity(const Packet &packet, PacketEntity &record)
{
    record.setName(packet.name);
    record.setAsciistring(packet.asciistring);
    record.setErrorstring(packet.errorstring);
    record.setHexstring(packet.hexstring);
    record.setFromip(packet.fromip);
    record.setTcporudp(packet.tcporudp);
    record.setRequestpath(packet.requestpath);
    record.setToip(packet.toip);
    record.setPort(clampToStore(packet.port));
    record.setTraffic(packet.traffic);
    record.setTimestamp(packet.timestamp);
    record.setFromport(clampToStore(packet.fromport));
    record.setTls(packet.tls.toStoreText());
}
