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

#include <algorithm>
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

/// Turns what the engine sends, fails to send and receives into traffic records, and hands
/// them to the sink in groups: every record made while one turn of the event loop handles
/// its socket events, and the turns that follow within a short window, go over together, in
/// the order they were made. The sink writes them off the main thread and commits them in
/// that order; the main thread only builds records and hands them over.
///
/// The records go into a TrafficSink, the store's side of the recording. A group is handed
/// over when its window (5 ms by default) has passed or when it holds the largest count
/// (1,000); commit() hands over the open group and waits until everything handed over is
/// committed, as a change of sink and the recorder's end do. What a crash can lose is what
/// was not committed yet. Nothing outside sees a record before it is committed: the store's
/// saved() and recorded() both come after the commit.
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
    /// A reply written to a client of the servers: a sent record of `packet` whose replyTo
    /// names the received record it answers; its id.
    QUuid recordServerReply(const Packet &packet, const QUuid &answers);
    /// A failed send of `packet`, with the reason in its errorstring.
    void recordFailure(const Packet &packet, const QString &error, const std::optional<TlsDetails> &tls = std::nullopt);
    /// A datagram received by the UDP server on `localPort`, with the send it answers if any;
    /// `group`: the multicast group it was addressed to, empty for one to this host.
    /// Its id, as recordSent's.
    QUuid recordDatagram(const QString &host, quint16 senderPort, quint16 localPort, const QByteArray &bytes,
                         const std::optional<ReplyLink> &answers = std::nullopt, const QString &group = {});
    /// A block read on an accepted or outgoing connection, with the send it answers if any;
    /// logs "Data from …". Its id, as recordSent's.
    QUuid recordDataRead(const QString &host, quint16 remotePort, quint16 localPort, const QByteArray &bytes,
                         bool secured, const std::optional<ReplyLink> &answers = std::nullopt,
                         const std::optional<TlsDetails> &tls = std::nullopt);
    /// An automatic answer to the received record `replyTo`: a sent record of `packet` called
    /// `name` instead of its id, or, with an `error`, a failed send with that reason.
    QUuid recordAnswer(const Packet &packet, const QString &name, const QUuid &replyTo, const QString &error = {});

    /// The session column (SessionMark::toStoreText()) of the records made from now on;
    /// nothing for records of no session. A session sets it around each record it makes
    /// (SessionRecordScope) and clears it again.
    void setSessionMark(std::optional<QString> mark) { m_sessionMark = std::move(mark); }

    /// Hands the open group over and returns once every record made is committed (a no-op
    /// without any).
    void commit();
    /// Records made but not committed yet.
    qsizetype pendingCount() const { return m_pending.size() + m_inFlight; }
    /// Whether the records made but not committed reach the backlog limit. A server reading a
    /// flood then stops reading until caughtUp(): the backlog, and the memory it holds, stays
    /// bounded, each record's wait for its commit too, and the system's receive buffer takes
    /// the burst meanwhile (what it cannot hold, it drops, before anything is read). When
    /// behind, the open group is handed over at once.
    bool isBehind();
    /// Records made and not committed from which a reader stops (isBehind()); it reads again
    /// once half of them are committed. Tests change it. The default holds a few hundred
    /// milliseconds of a flood (a record and its texts take under a kilobyte): a writer held
    /// up that long, by the search indexer's commit or a busy machine, loses nothing, where a
    /// smaller backlog would leave the datagrams to a receive buffer that a stall overflows.
    void setBacklogLimit(qsizetype records) { m_backlogLimit = std::max<qsizetype>(1, records); }
    static constexpr qsizetype kBacklogLimit = 16384;
    /// The largest backlog since the last reset.
    qsizetype largestBacklog() const { return m_largestBacklog; }
    void resetLargestBacklog() { m_largestBacklog = 0; }

    /// How long a group stays open and how many records it takes at most; tests and
    /// benchmarks change them.
    void setGroupLimits(std::chrono::milliseconds window, int maxRecords);
    /// The longest time a record waited from being made to being committed, since the last
    /// reset (the window a crash could lose): from the first record of a group to the group's
    /// commit.
    std::chrono::microseconds longestWait() const { return m_longestWait; }
    void resetLongestWait() { m_longestWait = {}; }

Q_SIGNALS:
    /// A record was committed (the value as fromEntity reads it), in the order of recording.
    void recorded(const Packet &record);
    /// Half the backlog that made isBehind() true is committed: reading can go on.
    void caughtUp();

private:
    PacketEntityRef newRecord();
    void finish(const PacketEntityRef &record, bool incoming, const QString &name = {});
    // Hands the open group to the sink.
    void handOver();
    void committed(const QList<PacketEntityRef> &group, qint64 openedAtNs);
    static void link(PacketEntity &record, const std::optional<ReplyLink> &answers);
    QUuid newRecordId();

    TrafficSink *m_sink = nullptr;
    // The sink's object: m_sink is used only while it lives.
    QPointer<QObject> m_sinkObject;
    QList<PacketEntityRef> m_pending;
    // Handed over, not committed yet.
    qsizetype m_inFlight = 0;
    QTimer m_commitTimer;
    std::chrono::milliseconds m_window{5};
    int m_maxRecords = 1000;
    // A steady clock, started once: a group's opening and its commit as times on it.
    QElapsedTimer m_clock;
    qint64 m_groupOpenedNs = 0;
    std::chrono::microseconds m_longestWait{0};
    qsizetype m_backlogLimit = kBacklogLimit;
    qsizetype m_largestBacklog = 0;
    bool m_behind = false;
    // Record ids: seeded once from the system source, so a record costs no system call.
    QRandomGenerator m_idGenerator;
    std::optional<QString> m_sessionMark;
};
