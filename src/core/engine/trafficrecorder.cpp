/*
 * Turns sent and received traffic into store records and hands them to a sink in groups. Each
 * record function asks the sink for an empty record, fills it and passes it to finish(), which
 * adds the id, name, time and session and queues it. handOver() gives the queue to the sink when
 * it is full, old enough or forced out, and committed() runs when the sink reports the group
 * written. A producer can ask isBehind() and wait for caughtUp() when too many records are
 * pending. Without a sink nothing is recorded and the functions that return an id return a null
 * one.
 */
#include "engine/trafficrecorder.h"

#include "packet/payload.h"

#include <QHostAddress>
#include <QMetaMethod>
#include <QStringBuilder>
#include <QtEndian>

#include <array>

Q_LOGGING_CATEGORY(lcNetwork, "wirelark.network")

namespace {
// Stands for this side of the exchange: the destination of incoming records and the source of the
// others.
const QString kYou = QStringLiteral("You");
} // namespace

QString hostText(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    return address.toString();
}

TrafficRecorder::TrafficRecorder(QObject *parent)
    : QObject(parent)
{
    // Eight 32-bit words give 256 bits of system randomness, drawn once; later ids come from this
    // generator without asking the system again.
    std::array<quint32, 8> seed;
    QRandomGenerator::system()->fillRange(seed.data(), seed.size());
    m_idGenerator = QRandomGenerator(seed.data(), qsizetype(seed.size()));
    m_clock.start();
    m_commitTimer.setSingleShot(true);
    m_commitTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_commitTimer, &QTimer::timeout, this, &TrafficRecorder::handOver);
}

TrafficRecorder::~TrafficRecorder()
{
    // Records still queued would be lost with the recorder, so they are written out while its
    // members exist.
    commit();
}

void TrafficRecorder::setSink(TrafficSink *sink)
{
    if (sink == this->sink())
        return;
    // Must run before the members change: the queued records were created by the old sink and have
    // to be written by it.
    commit();
    m_sink = sink;
    m_sinkObject = sink ? sink->trafficSinkObject() : nullptr;
}

TrafficSink *TrafficRecorder::sink() const
{
    // m_sink is handed out only while m_sinkObject is set, so every user goes through here instead
    // of reading m_sink directly.
    return m_sinkObject ? m_sink : nullptr;
}

void TrafficRecorder::setGroupLimits(std::chrono::milliseconds window, int maxRecords)
{
    m_window = window;
    // With a limit of 1 each record is handed over as soon as it is finished.
    m_maxRecords = std::max(1, maxRecords);
}

PacketEntityRef TrafficRecorder::newRecord()
{
    TrafficSink *target = sink();
    if (!target) {
        qCWarning(lcNetwork) << "no store attached; traffic not recorded";
        return nullptr;
    }
    return target->createTrafficRecord();
}

// A random (version 4, RFC 4122 variant) UUID.
QUuid TrafficRecorder::newRecordId()
{
    const quint64 high = m_idGenerator.generate64();
    const quint64 low = m_idGenerator.generate64();
    uchar bytes[16];
    qToBigEndian(high, bytes);
    qToBigEndian(low, bytes + 8);
    // The version takes the high half of byte 6 and the variant the top two bits of byte 8: 0xab
    // becomes 0x4b and 0xff becomes 0xbf. The other 122 bits stay random.
    bytes[6] = uchar((bytes[6] & 0x0f) | 0x40);
    bytes[8] = uchar((bytes[8] & 0x3f) | 0x80);
    return QUuid::fromRfc4122(QByteArrayView(bytes, sizeof bytes));
}

// The last step for every record: it may hand the group to the sink before it returns, so all
// other fields must be set by then. The name set here replaces any earlier one, and an empty
// `name` gives the id's text.
void TrafficRecorder::finish(const PacketEntityRef &record, bool incoming, const QString &name)
{
    const QUuid id = newRecordId();
    record->setId(id);
    record->setName(name.isEmpty() ? id.toString(QUuid::WithoutBraces) : name);
    record->setTraffic(1);
    // UTC: the same instant, without the time-zone file check that local time costs per call.
    record->setTimestamp(QDateTime::currentDateTimeUtc());
    if (m_sessionMark)
        record->setSession(*m_sessionMark);
    if (incoming)
        record->setToip(kYou);
    else
        record->setFromip(kYou);
    const qint64 now = m_clock.nsecsElapsed();
    // A group's age counts from its first record; later ones do not extend the wait. A window of
    // 50 ms is compared below as 50,000,000 ns.
    if (m_pending.isEmpty())
        m_groupOpenedNs = now;
    m_pending.append(record);
    m_largestBacklog = std::max(m_largestBacklog, pendingCount());
    // The timer may fire late while a flood keeps the loop busy; the age check does not.
    if (m_pending.size() >= m_maxRecords || now - m_groupOpenedNs >= qint64(m_window.count()) * 1000000)
        handOver();
    else if (!m_commitTimer.isActive())
        m_commitTimer.start(m_window);
}

void TrafficRecorder::handOver()
{
    m_commitTimer.stop();
    if (m_pending.isEmpty())
        return;
    // The queue is emptied before the sink is called, so a record finished meanwhile starts a new
    // group. If the sink is gone, the group is dropped.
    QList<PacketEntityRef> group = std::exchange(m_pending, {});
    TrafficSink *target = sink();
    if (!target)
        return;
    // Counted before the call, so the number is already right if the sink reports back at once.
    m_inFlight += group.size();
    // The next group overwrites m_groupOpenedNs, so the callback carries its own copy. The guarded
    // pointer makes a report that arrives after the recorder's end do nothing.
    const qint64 openedAt = m_groupOpenedNs;
    QPointer<TrafficRecorder> self(this);
    target->writeTrafficRecords(std::move(group), [self, openedAt](const QList<PacketEntityRef> &records) {
        if (self)
            self->committed(records, openedAt);
    });
}

// More than a query: at the limit it also hands over the open group, so that the backlog can
// shrink, and notes that caughtUp() is owed.
bool TrafficRecorder::isBehind()
{
    if (pendingCount() < m_backlogLimit)
        return false;
    m_behind = true;
    handOver();
    return true;
}

void TrafficRecorder::committed(const QList<PacketEntityRef> &group, qint64 openedAtNs)
{
    m_inFlight -= group.size();
    m_longestWait = std::max(m_longestWait, std::chrono::microseconds((m_clock.nsecsElapsed() - openedAtNs) / 1000));
    // The signal waits until the backlog is down to half the limit, so a producer does not stop
    // and start around one value: with a limit of 1000 it resumes at 500.
    if (m_behind && pendingCount() <= m_backlogLimit / 2) {
        m_behind = false;
        Q_EMIT caughtUp();
    }
    static const QMetaMethod recordedSignal = QMetaMethod::fromSignal(&TrafficRecorder::recorded);
    // Converting each record back to a packet costs time, so it is skipped when nobody listens.
    if (!isSignalConnected(recordedSignal))
        return;
    for (const PacketEntityRef &record : group)
        Q_EMIT recorded(fromEntity(*record));
}

void TrafficRecorder::commit()
{
    handOver();
    // A failed write stops the program, as every failed save of the store does.
    if (m_inFlight > 0) {
        // Handing over only starts the write; the flush makes the sink finish the groups it has
        // not yet reported.
        if (TrafficSink *target = sink())
            target->flushTrafficRecords();
    }
}

QUuid TrafficRecorder::recordSent(const Packet &packet, const std::optional<TlsDetails> &tls,
                                  const std::optional<DeliveryDetails> &delivery)
{
    const PacketEntityRef record = newRecord();
    if (!record)
        return QUuid();
    fillEntity(packet, *record);
    if (tls)
        record->setTlsDetails(tls->toStoreText());
    if (delivery)
        record->setDelivery(delivery->toStoreText());
    finish(record, false);
    // finish() has set the id by now; callers can keep it to tie a later reply to this record.
    return record->id().value_or(QUuid());
}

QUuid TrafficRecorder::recordServerReply(const Packet &packet, const QUuid &answers)
{
    const PacketEntityRef record = newRecord();
    if (!record)
        return QUuid();
    fillEntity(packet, *record);
    // Only the record being answered is noted; no round-trip time is known here, unlike in link().
    record->setReplyTo(answers);
    finish(record, false);
    return record->id().value_or(QUuid());
}

// Sets the answered record and the round-trip time together; without `answers` both stay
// untouched.
void TrafficRecorder::link(PacketEntity &record, const std::optional<ReplyLink> &answers)
{
    if (!answers)
        return;
    record.setReplyTo(answers->sentId);
    record.setRttMs(answers->rttMs);
}

void TrafficRecorder::recordFailure(const Packet &packet, const QString &error, const std::optional<TlsDetails> &tls)
{
    if (const PacketEntityRef record = newRecord()) {
        fillEntity(packet, *record);
        // Set after fillEntity(), which writes the packet's own error text into the same field.
        record->setErrorstring(error);
        if (tls)
            record->setTlsDetails(tls->toStoreText());
        finish(record, false);
    }
}

QUuid TrafficRecorder::recordDatagram(const QString &host, quint16 senderPort, quint16 localPort,
                                      const QByteArray &bytes, const std::optional<ReplyLink> &answers,
                                      const QString &group)
{
    const PacketEntityRef record = newRecord();
    if (!record)
        return QUuid();
    // What fillEntity of a default Packet with these fields writes, set directly: a default
    // Packet draws a UUID and reads the clock that the record never keeps.
    // The text straight from the bytes: the same as from their HEX, without parsing it back.
    const QString hex = bytesToHex(bytes);
    record->setName(QString());
    record->setAsciistring(bytesToAscii(bytes));
    record->setErrorstring(QString());
    record->setHexstring(hex);
    record->setFromip(host);
    record->setTcporudp(QStringLiteral("UDP"));
    record->setRequestpath(QString());
    // For incoming traffic `port` is the local port that was reached and `fromport` the sender's.
    record->setPort(localPort);
    record->setFromport(senderPort);
    // Only a datagram that came through a multicast group gets delivery details; an empty `group`
    // leaves them unset.
    if (!group.isEmpty())
        record->setDelivery(DeliveryDetails{DeliveryDetails::Kind::Multicast, group, std::nullopt}.toStoreText());
    link(*record, answers);
    finish(record, true);
    return record->id().value_or(QUuid());
}

QUuid TrafficRecorder::recordDataRead(const QString &host, quint16 remotePort, quint16 localPort,
                                      const QByteArray &bytes, bool secured, const std::optional<ReplyLink> &answers,
                                      const std::optional<TlsDetails> &tls)
{
    // Per-record lines are built in one allocation: they run once per event under load.
    qCInfo(lcNetwork).noquote() << (u"Data from " % host % u", port " % QString::number(remotePort) % u' ');
    const PacketEntityRef record = newRecord();
    if (!record)
        return QUuid();
    const QString hex = bytesToHex(bytes);
    record->setHexstring(hex);
    record->setAsciistring(bytesToAscii(bytes));
    record->setFromip(host);
    record->setPort(localPort);
    record->setFromport(remotePort);
    // Decrypted data is marked "SSL" and plain data "TCP"; the bytes are stored the same way for
    // both.
    record->setTcporudp(secured ? QStringLiteral("SSL") : QStringLiteral("TCP"));
    if (tls)
        record->setTlsDetails(tls->toStoreText());
    link(*record, answers);
    finish(record, true);
    return record->id().value_or(QUuid());
}

QUuid TrafficRecorder::recordAnswer(const Packet &packet, const QString &name, const QUuid &replyTo,
                                    const QString &error)
{
    const PacketEntityRef record = newRecord();
    if (!record)
        return QUuid();
    fillEntity(packet, *record);
    // An empty `error` keeps whatever error text the packet brought along, and a null `replyTo`
    // leaves the record unlinked.
    if (!error.isEmpty())
        record->setErrorstring(error);
    if (!replyTo.isNull())
        record->setReplyTo(replyTo);
    finish(record, false, name);
    return record->id().value_or(QUuid());
}
