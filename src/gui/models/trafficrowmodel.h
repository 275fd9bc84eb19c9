#pragma once

#include "packet/rendermode.h"
#include "store/packetentity.h"

#include <QIdentityProxyModel>
#include <QSet>
#include <QtQml/qqmlregistration.h>

#include <optional>

class PacketListModel;
class TrafficSearchModel;

/// The traffic log as its rows show it: the store's traffic model with each row's payload in
/// the render mode, and the state of each row (expanded, copied). That state belongs to the
/// row's record, not to a delegate, so it outlives scrolling and new records above the row,
/// and a search: the rows of a search (setSearch()) keep the state of their records.
class TrafficRowModel : public QIdentityProxyModel
{
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        PayloadRole = Qt::UserRole + 100, ///< the payload in the render mode; empty without a mode
        ExpandedRole,                     ///< the payload shows in full and the Copy button shows
        CopiedRole,                       ///< Copy was used on this record
        SendableRole,                     ///< "Send again" is offered: a sent record or a failed send
        ResentRole,                       ///< "Send again" was used on this record
        // The columns of the desktop table, one short text or number each.
        DirectionTextRole,                ///< "Sent", "Received" or "Failed"
        PeerRole,                         ///< the other end: "192.168.1.40:9999", "[::1]:40000"
        LengthRole,                       ///< the payload's length in bytes
        RttTextRole,                      ///< a reply's round trip, "12.3 ms"; empty for others
        PayloadStartRole,                 ///< the payload in the render mode, cut, on one line
    };
    Q_ENUM(Role)

    explicit TrafficRowModel(PacketListModel *source, QObject *parent = nullptr);

    /// Shows the rows of `search` in place of the whole log, or the whole log again for
    /// nullptr (a reset: a new search replaces every row).
    void setSearch(TrafficSearchModel *search);

    std::optional<RenderMode> renderMode() const { return m_renderMode; }
    /// Redraws every row's payload in `mode` (no payload without one); the rows' state stays.
    void setRenderMode(std::optional<RenderMode> mode);

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    /// The payload of `row` in the render mode, nothing without a mode or for no such row.
    std::optional<QString> payloadAt(int row) const;
    /// The bytes of the record at `row` as they went on the wire; empty for no such row.
    QByteArray bytesAt(int row) const;
    void toggleExpanded(int row);
    void markCopied(int row);
    void markResent(int row);
    /// The record of `row` in the rows shown (the search's while one is in force), nullptr for
    /// no such row.
    PacketEntityRef recordAt(int row) const;
    /// The store key of the record at `row`, 0 for no such row: tells whether a row shows the
    /// same record as before.
    Q_INVOKABLE qint64 recordKeyAt(int row) const { return recordKey(row); }
    /// Forgets every row's state (the log was cleared).
    void forgetRowState();

    /// Characters of the payload the table's last column shows: more than its widest width.
    static constexpr int kPayloadStartLength = 200;

private:
    qint64 recordKey(int row) const;

    PacketListModel *m_source;
    TrafficSearchModel *m_search = nullptr;
    std::optional<RenderMode> m_renderMode;
    QSet<qint64> m_expanded;
    QSet<qint64> m_copied;
    QSet<qint64> m_resent;
};
