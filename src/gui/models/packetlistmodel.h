#pragma once

#include "packet/packet.h"
#include "store/persistence.h"

#include <QAbstractListModel>
#include <QPointer>

/// A live query over the store: the records of one PacketQuery in its order, kept current by
/// exact row inserts, removes and data changes after every save (never a reset on insert).
/// The traffic query loads rows on demand, so a very large log is never all in memory.
class PacketListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        AsciistringRole,
        ErrorstringRole,
        FromipRole,
        FromportRole,
        HexstringRole,
        PortRole,
        RequestpathRole,
        TcporudpRole,
        TimestampRole,
        ToipRole,
        TrafficRole,
        TrafficImageRole, ///< Packet::trafficImage() of the row
        DirectionLineRole, ///< "From host:port" or "To host:port" (directionLine)
        TimeLineRole,      ///< the local time as "yyyy-MM-dd HH:mm:ss.zzz" (timeLine)
        ReplyToRole,       ///< the id of the sent record a reply answers, empty for others
        RttMsRole,         ///< a reply's round trip in milliseconds, undefined for others
        ReplyLineRole,     ///< "Reply after 12.3 ms" for a reply, empty for others (replyLine)
    };
    Q_ENUM(Role)

    PacketListModel(ViewContext *context, PacketQuery query, QObject *parent = nullptr);
    ~PacketListModel() override;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const;
    /// A record's value of one of the roles above: what a row of such a model shows.
    static QVariant recordData(const PacketEntity &record, int role);
    static QHash<int, QByteArray> recordRoleNames();
    /// The record at `row` (loaded on demand), registered in the context, so it can be
    /// deleted or changed there.
    PacketEntityRef entityAt(int row) const;
    /// fromEntity of the record at `row`.
    Packet packetAt(int row) const;
    /// True once a long traffic log's position index is built (rows far down are then read
    /// from the nearest indexed row rather than counted from the top).
    bool hasPositionIndex() const;

Q_SIGNALS:
    void countChanged();

private:
    void applySave(const SaveChanges &changes);
    void applyClear(const SaveChanges &changes);
    void applyExternalChanges();
    void reload();
    void buildPositionIndex();

    struct Private;
    std::unique_ptr<Private> d;
};
