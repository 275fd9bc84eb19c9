#pragma once

#include "packet/packet.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

class ViewContext;

/// One stored record: a packet the user keeps (traffic 0) or a traffic record (traffic 1).
/// Records made by a ViewContext report every change to it, so the next save() writes it;
/// a default-constructed record belongs to no context (used by conversions and tests).
/// Absent texts, UUIDs, dates and round trips are std::nullopt; ports and traffic are always
/// numbers.
class PacketEntity
{
public:
    PacketEntity() = default;
    PacketEntity(const PacketEntity &) = delete;
    PacketEntity &operator=(const PacketEntity &) = delete;

    std::optional<QString> asciistring() const { return m_asciistring; }
    std::optional<QString> errorstring() const { return m_errorstring; }
    std::optional<QString> fromip() const { return m_fromip; }
    qint32 fromport() const { return m_fromport; }
    std::optional<QString> hexstring() const { return m_hexstring; }
    std::optional<QUuid> id() const { return m_id; }
    std::optional<QString> name() const { return m_name; }
    qint32 port() const { return m_port; }
    std::optional<QString> requestpath() const { return m_requestpath; }
    std::optional<QString> tcporudp() const { return m_tcporudp; }
    std::optional<QDateTime> timestamp() const { return m_timestamp; }
    std::optional<QString> toip() const { return m_toip; }
    qint16 traffic() const { return m_traffic; }
    /// The id of the sent record this received record answers; absent for anything else.
    std::optional<QUuid> replyTo() const { return m_replyTo; }
    /// The round trip from that send to this reply, in milliseconds; absent with replyTo.
    std::optional<double> rttMs() const { return m_rttMs; }
    /// The packet's TLS options as TlsOptions::toStoreText() writes them; a sent or failed
    /// record carries its packet's. Absent for the default.
    std::optional<QString> tls() const { return m_tls; }
    /// What the record's TLS exchange showed (TlsDetails::toStoreText()); absent without one.
    std::optional<QString> tlsDetails() const { return m_tlsDetails; }
    /// How a UDP record travelled when not to one host (DeliveryDetails::toStoreText());
    /// absent for unicast.
    std::optional<QString> delivery() const { return m_delivery; }
    /// The session the record belongs to and what it marks there (SessionMark::toStoreText());
    /// absent for a record of no session.
    std::optional<QString> session() const { return m_session; }

    void setAsciistring(std::optional<QString> value);
    void setErrorstring(std::optional<QString> value);
    void setFromip(std::optional<QString> value);
    void setFromport(qint32 value);
    void setHexstring(std::optional<QString> value);
    void setId(std::optional<QUuid> value);
    void setName(std::optional<QString> value);
    void setPort(qint32 value);
    void setRequestpath(std::optional<QString> value);
    void setTcporudp(std::optional<QString> value);
    void setTimestamp(std::optional<QDateTime> value);
    void setToip(std::optional<QString> value);
    void setTraffic(qint16 value);
    void setReplyTo(std::optional<QUuid> value);
    void setRttMs(std::optional<double> value);
    void setTls(std::optional<QString> value);
    void setTlsDetails(std::optional<QString> value);
    void setDelivery(std::optional<QString> value);
    void setSession(std::optional<QString> value);

    /// The store's row key; 0 until the record has been written by a save.
    qint64 storeKey() const { return m_storeKey; }
    /// The context the record lives in, or nullptr for a free-standing record.
    ViewContext *context() const { return m_context; }
    bool isDeleted() const { return m_deleted; }

    /// The attributes that place a record in the two queries' orders, as last read from or
    /// written to the file (what a live model showed before a save changed them).
    struct SortKey {
        qint64 storeKey = 0;
        qint16 traffic = 0;
        std::optional<QString> name;
        std::optional<qint64> timestampMs;
        friend bool operator==(const SortKey &, const SortKey &) = default;
    };
    /// The sort key of the current (possibly unsaved) values.
    SortKey currentSortKey() const;
    /// The sort key of the values in the file; storeKey 0 when never saved.
    SortKey storedSortKey() const { return m_stored; }

private:
    // The store's parts that read a record from its row, place it in the identity map and
    // write it; every other reader goes through the accessors above.
    friend class ViewContext;
    friend class IdentityMap;
    friend class RecordWriter;
    friend struct RecordRow;
    void markChanged();

    std::optional<QString> m_asciistring;
    std::optional<QString> m_errorstring;
    std::optional<QString> m_fromip;
    qint32 m_fromport = 0;
    std::optional<QString> m_hexstring;
    std::optional<QUuid> m_id;
    std::optional<QString> m_name;
    qint32 m_port = 0;
    std::optional<QString> m_requestpath;
    std::optional<QString> m_tcporudp;
    std::optional<QDateTime> m_timestamp;
    std::optional<QString> m_toip;
    qint16 m_traffic = 0;
    std::optional<QUuid> m_replyTo;
    std::optional<double> m_rttMs;
    std::optional<QString> m_tls;
    std::optional<QString> m_tlsDetails;
    std::optional<QString> m_delivery;
    std::optional<QString> m_session;

    qint64 m_storeKey = 0;
    ViewContext *m_context = nullptr;
    bool m_deleted = false;
    SortKey m_stored;
};

/// Records are shared handles: the context keeps the ones with pending changes alive until
/// they are saved, and whoever still holds a handle keeps reading the same object.
using PacketEntityRef = std::shared_ptr<PacketEntity>;

/// A packet made from a stored record; never carries the record's id over. A record without
/// a name gives a default packet.
Packet fromEntity(const PacketEntity &record);
/// Copies every stored field of `packet` into `record` (not its id). Ports outside the signed
/// 32-bit range are clamped to it; callers that must refuse such ports check
/// Packet::hasStorablePorts().
void fillEntity(const Packet &packet, PacketEntity &record);

/// The direction and time lines of the record's traffic row, read as fromEntity reads the
/// record, without building the packet.
QString directionLine(const PacketEntity &record);
QString timeLine(const PacketEntity &record);
