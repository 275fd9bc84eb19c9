#pragma once

#include "packet/delivery.h"
#include "packet/packet.h"
#include "store/trafficsink.h"

#include <QElapsedTimer>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <chrono>
#include <optional>

class QHostAddress;

Q_DECLARE_LOGGING_CATEGORY(lcNetwork)

/// What a received record answers: the id of the sent record and the time from that send to
/// the reply's read, in milliseconds.
struct ReplyLink {
    QUuid sentId;
    double rttMs = 0;
};

/// An address as a person writes it: IPv4 senders on a dual-stack socket arrive v4-mapped.
QString hostText(const QHostAddress &address);

/// Turns what the engine sends, fails to send and receives into traffic records, and commits
/// them in groups: every record made while one turn of the event loop handles its socket
/// events, and the turns that follow within a short window, go in one transaction, in the
/// order they were made. One commit per record would cap the rate at what the disk syncs;
/// past it the kernel drops what the main thread is too busy to read.
///
/// The records go into a TrafficSink, the store's side of the recording. A group is committed
/// when its window (5 ms by default) has passed, when it holds the largest count (1,000), when
/// the sink changes, or when the recorder goes. What a crash can lose is the one open group.
/// Nothing outside sees a record before it is committed: the store's saved() and recorded()
/// both come after the commit.
class TrafficRecorder : public QObject
{
    Q_OBJECT
public:
    explicit TrafficRecorder(QObject *parent = nullptr);
    ~TrafficRecorder() override;

    /// Commits the open group into the old sink first.
    void setSink(TrafficSink *sink);
    /// The sink records go to; nullptr when none was set or the one set has gone.
    TrafficSink *sink() const;

    /// A sent record of `packet` (its fields as fillEntity copies them); its id, which a
    /// reply can name before the record is committed, or a null id without a store.
    /// `tls`: what the TLS exchange that carried it showed; `delivery`: a broadcast or
    /// multicast send.
    QUuid recordSent(const Packet &packet, const std::optional<TlsDetails> &tls = std::nullopt,
                     const std::optional<DeliveryDetails> &delivery = std::nullopt);
    /// A failed send of `packet`, with the reason in its errorstring.
    void recordFailure(const Packet &packet, const QString &error, const std::optional<TlsDetails> &tls = std::nullopt);
    /// A datagram received by the UDP server on `localPort`, with the send it answers if any;
    /// `group`: the multicast group it was addressed to, empty for one to this host.
    void recordDatagram(const QString &host, quint16 senderPort, quint16 localPort, const QByteArray &bytes,
                        const std::optional<ReplyLink> &answers = std::nullopt, const QString &group = {});
    /// A block read on an accepted or outgoing connection, with the send it answers if any;
    /// logs "Data from …".
    void recordDataRead(const QString &host, quint16 remotePort, quint16 localPort, const QByteArray &bytes,
                        bool secured, const std::optional<ReplyLink> &answers = std::nullopt,
                        const std::optional<TlsDetails> &tls = std::nullopt);

    /// The session column (SessionMark::toStoreText()) of the records made from now on;
    /// nothing for records of no session. A session sets it around each record it makes
    /// (SessionRecordScope) and clears it again.
    void setSessionMark(std::optional<QString> mark) { m_sessionMark = std::move(mark); }

    /// Commits the open group now (a no-op without one).
    void commit();
    /// Records made but not committed yet.
    qsizetype pendingCount() const { return m_pending.size(); }

    /// How long a group stays open and how many records it takes at most; tests and
    /// benchmarks change them.
    void setGroupLimits(std::chrono::milliseconds window, int maxRecords);
    /// The longest time a record waited from being made to being committed, since the last
    /// reset (the window a crash could lose).
    std::chrono::microseconds longestWait() const { return m_longestWait; }
    void resetLongestWait() { m_longestWait = {}; }

Q_SIGNALS:
    /// A record was committed (the value as fromEntity reads it), in the order of recording.
    void recorded(const Packet &record);

private:
    PacketEntityRef newRecord();
    void finish(const PacketEntityRef &record, bool incoming);
    static void link(PacketEntity &record, const std::optional<ReplyLink> &answers);
    QUuid newRecordId();

    TrafficSink *m_sink = nullptr;
    // The sink's object: m_sink is used only while it lives.
    QPointer<QObject> m_sinkObject;
    QList<PacketEntityRef> m_pending;
    QTimer m_commitTimer;
    std::chrono::milliseconds m_window{5};
    int m_maxRecords = 1000;
    QElapsedTimer m_groupOpened;
    std::chrono::microseconds m_longestWait{0};
    // Record ids: seeded once from the system source, so a record costs no system call.
    QRandomGenerator m_idGenerator;
    std::optional<QString> m_sessionMark;
};
