#include "export/pcapngexport.h"

#include "export/exportsource.h"
#include "export/exporttarget.h"

#include "packet/packet.h"
#include "packet/payload.h"
#include "packet/pcapng.h"
#include "store/packetentity.h"
#include "store/trafficlogreader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QTemporaryFile>
#include <QtEndian>

#include <deque>
#include <optional>

#include <cstring>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

using Pcapng::Endpoint;
using Pcapng::RawEndpoint;
using Pcapng::Transport;

namespace {

// A reply from the peer of a send comes within this long of the send being recorded: the
// reply time-out of an exchange starts once its connection (and handshake) is up.
constexpr qint64 kReplyWindowMs = 15000;
// Sends whose reply is still looked for at most; a flood of received records beyond this
// only costs the oldest of them their pairing.
constexpr size_t kMaxPendingReplies = 100000;
// TCP directions whose sequence is kept; beyond this the longest unused ones are forgotten.
constexpr qsizetype kMaxFlows = 50000;

enum class Method { Udp, Tcp, Ssl };

/// An address literal as the engine reads one (QHostAddress), v4-mapped IPv6 as IPv4.
std::optional<QHostAddress> literalAddress(const QString &text)
{
    QHostAddress address;
    if (text.isEmpty() || !address.setAddress(text))
        return std::nullopt;
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(v4);
    address.setScopeId(QString());
    return address;
}

bool isPort(qint64 value)
{
    return value >= 0 && value <= 65535;
}

/// What the spool keeps of one record: everything its packets need but the TCP sequence.
struct SpoolEntry {
    qint64 microseconds = 0;
    quint8 transport = 0; // Pcapng::Transport
    bool outgoing = false;
    RawEndpoint source;
    RawEndpoint destination;
    std::optional<QUuid> id; // the first comment names it
    QByteArrayView payload;
    QList<QByteArrayView> comments; // after the record's own, UTF-8
};

// An entry in the spool, in this process's own byte order: the fields of SpoolEntry, the
// payload and each comment after its length, and last the entry's length, so that the spool
// reads back from its end.
class SpoolCursor
{
public:
    explicit SpoolCursor(char *at)
        : m_at(at)
    {
    }
    void put(const void *value, size_t n)
    {
        if (n > 0)
            std::memcpy(m_at, value, n);
        m_at += n;
    }
    template<typename T>
    void value(T value)
    {
        put(&value, sizeof value);
    }
    void endpoint(const RawEndpoint &endpoint)
    {
        value(quint8(endpoint.ipv6));
        put(endpoint.address.data(), endpoint.address.size());
        value(endpoint.port);
    }
    void bytes(QByteArrayView bytes)
    {
        value(quint32(bytes.size()));
        put(bytes.data(), size_t(bytes.size()));
    }

private:
    char *m_at;
};

constexpr qsizetype kEndpointBytes = 1 + 16 + 2;
static_assert(sizeof(QUuid) == 16, "the spool keeps a QUuid as its 16 bytes");

void serialize(QByteArray &out, const SpoolEntry &entry, const QList<QByteArray> &comments)
{
    // Made room for in one piece: a field at a time costs more than the whole entry.
    qsizetype size = 8 + 1 + 1 + 2 * kEndpointBytes + 1 + (entry.id ? 16 : 0) + 4 + entry.payload.size() + 4 + 4;
    for (const QByteArray &comment : comments)
        size += 4 + comment.size();
    const qsizetype start = out.size();
    out.resize(start + size);
    SpoolCursor cursor(out.data() + start);
    cursor.value(entry.microseconds);
    cursor.value(entry.transport);
    cursor.value(quint8(entry.outgoing));
    cursor.endpoint(entry.source);
    cursor.endpoint(entry.destination);
    cursor.value(quint8(entry.id.has_value()));
    if (entry.id)
        cursor.value(*entry.id);
    cursor.bytes(entry.payload);
    cursor.value(quint32(comments.size()));
    for (const QByteArray &comment : comments)
        cursor.bytes(comment);
    cursor.value(quint32(size - 4));
}

/// Reads an entry that serialize() wrote; the views point into `bytes`.
class EntryReader
{
public:
    explicit EntryReader(QByteArrayView bytes)
        : m_bytes(bytes)
    {
    }
    bool read(SpoolEntry &entry)
    {
        quint8 flag = 0;
        quint32 count = 0;
        if (!(value(entry.microseconds) && value(entry.transport) && value(flag)))
            return false;
        entry.outgoing = flag != 0;
        if (!(endpoint(entry.source) && endpoint(entry.destination) && value(flag)))
            return false;
        entry.id.reset();
        if (flag) {
            QUuid id;
            if (!value(id))
                return false;
            entry.id = id;
        }
        if (!bytes(entry.payload) || !value(count) || count > quint32(m_bytes.size()))
            return false;
        entry.comments.clear();
        for (quint32 i = 0; i < count; ++i) {
            QByteArrayView comment;
            if (!bytes(comment))
                return false;
            entry.comments << comment;
        }
        return m_bytes.isEmpty();
    }

private:
    bool take(void *to, size_t n)
    {
        if (m_bytes.size() < qsizetype(n))
            return false;
        std::memcpy(to, m_bytes.data(), n);
        m_bytes = m_bytes.sliced(qsizetype(n));
        return true;
    }
    template<typename T>
    bool value(T &to)
    {
        return take(&to, sizeof to);
    }
    bool endpoint(RawEndpoint &to)
    {
        quint8 ipv6 = 0;
        if (!value(ipv6) || !take(to.address.data(), to.address.size()) || !value(to.port))
            return false;
        to.ipv6 = ipv6 != 0;
        return true;
    }
    bool bytes(QByteArrayView &to)
    {
        quint32 size = 0;
        if (!value(size) || size > quint32(m_bytes.size()))
            return false;
        to = m_bytes.first(size);
        m_bytes = m_bytes.sliced(size);
        return true;
    }
    QByteArrayView m_bytes;
};

/// Reads the spool's entries from the last to the first, a megabyte at a time: each entry
/// ends with its length.
class BackwardReader
{
public:
    explicit BackwardReader(QFile &file)
        : m_file(file)
        , m_position(file.size())
        , m_bufferStart(m_position)
    {
    }

    /// False at the start of the file; `failed` when the file could not be read. The entry
    /// stays readable until the next call.
    bool next(QByteArrayView &entry, bool &failed)
    {
        failed = false;
        if (m_position == 0)
            return false;
        quint32 length = 0;
        if (!ensure(sizeof length)) {
            failed = true;
            return false;
        }
        std::memcpy(&length, m_buffer.constData() + (m_position - m_bufferStart) - sizeof length, sizeof length);
        const qint64 whole = qint64(length) + qint64(sizeof length);
        if (whole > m_position || !ensure(whole)) {
            failed = true;
            return false;
        }
        entry = QByteArrayView(m_buffer).sliced(m_position - m_bufferStart - whole, length);
        m_position -= whole;
        return true;
    }

private:
    bool ensure(qint64 bytes)
    {
        if (m_position - m_bufferStart >= bytes)
            return true;
        const qint64 start = std::max<qint64>(0, m_position - std::max<qint64>(bytes, 1 << 20));
        if (!m_file.seek(start))
            return false;
        m_buffer = m_file.read(m_position - start);
        m_bufferStart = start;
        return m_buffer.size() == m_position - start;
    }

    QFile &m_file;
    qint64 m_position;
    qint64 m_bufferStart;
    QByteArray m_buffer;
};

/// The next sequence number of each TCP direction, made up from the direction itself at
/// first sight. Two generations: a direction unused for a whole generation is forgotten,
/// so the table stays bounded however many connections pass.
class FlowTable
{
public:
    quint32 &next(const RawEndpoint &from, const RawEndpoint &to)
    {
        const Flow flow{from, to};
        auto it = m_current.find(flow);
        if (it != m_current.end())
            return it.value();
        if (m_current.size() >= kMaxFlows)
            m_previous = std::exchange(m_current, {});
        const auto old = m_previous.constFind(flow);
        quint32 start = 0;
        if (old != m_previous.cend()) {
            start = old.value();
        } else {
            const QByteArray key = from.hostAddress().toString().toUtf8() + ' ' + QByteArray::number(from.port) + ' '
                + to.hostAddress().toString().toUtf8() + ' ' + QByteArray::number(to.port);
            start = qFromBigEndian<quint32>(QCryptographicHash::hash(key, QCryptographicHash::Sha256).constData());
        }
        return m_current.insert(flow, start).value();
    }

private:
    struct Flow {
        RawEndpoint from;
        RawEndpoint to;
        friend bool operator==(const Flow &, const Flow &) = default;
        friend size_t qHash(const Flow &flow, size_t seed = 0) noexcept
        {
            return qHashMulti(seed, flow.from, flow.to);
        }
    };
    QHash<Flow, quint32> m_current;
    QHash<Flow, quint32> m_previous;
};

QString methodName(Method method)
{
    switch (method) {
    case Method::Udp:
        return QStringLiteral("UDP");
    case Method::Tcp:
        return QStringLiteral("TCP");
    case Method::Ssl:
        return QStringLiteral("SSL");
    }
    return {};
}

/// What the capture takes of a record.
struct RecordFields {
    bool failed = false; // it carries an error: a send that did not go out
    QString tcporudp;
    QString toip;
    QString fromip;
    qint64 fromport = 0;
    qint64 port = 0;
    QString hexstring;
    std::optional<qint64> timestampMs;
    std::optional<QUuid> id;
};

RecordFields fieldsOf(const PacketEntity &record)
{
    RecordFields fields;
    fields.failed = !record.errorstring().value_or(QString()).isEmpty();
    if (fields.failed)
        return fields;
    fields.tcporudp = record.tcporudp().value_or(QString());
    fields.toip = record.toip().value_or(QString());
    fields.fromip = record.fromip().value_or(QString());
    fields.fromport = record.fromport();
    fields.port = record.port();
    fields.hexstring = record.hexstring().value_or(QString());
    if (const std::optional<QDateTime> &time = record.timestamp())
        fields.timestampMs = time->toMSecsSinceEpoch();
    fields.id = record.id();
    return fields;
}

RecordFields fieldsOf(const TrafficRow &row)
{
    RecordFields fields;
    const std::optional<QByteArrayView> error = row.errorstring();
    fields.failed = error && !error->isEmpty();
    if (fields.failed)
        return fields;
    auto text = [](const std::optional<QByteArrayView> &bytes) {
        return bytes ? QString::fromUtf8(*bytes) : QString();
    };
    fields.tcporudp = text(row.tcporudp());
    fields.toip = text(row.toip());
    fields.fromip = text(row.fromip());
    fields.fromport = row.fromport();
    fields.port = row.port();
    fields.hexstring = text(row.hexstring());
    fields.timestampMs = row.timestampMs();
    fields.id = row.id();
    return fields;
}

} // namespace

struct PcapngWriter::Private {
    ExportFile *file = nullptr;
    QString error;
    qint64 exported = 0;
    qint64 failedSends = 0;
    qint64 cut = 0;
    QTemporaryFile spool;
    // Entries not in the spool yet: it is written a block at a time.
    QByteArray spoolBlock;
    bool begun = false;
    // Host names met, with their stand-in addresses, for the Name Resolution Block; sorted,
    // so the same log always gives the same file.
    QMap<QString, QHostAddress> names;

    // Received records whose send is still to come in the walk (it goes newest first), so a
    // send can take the local port its reply arrived on.
    struct Reply {
        qint64 timestampMs;
        quint16 localPort;
    };
    struct ReplyKey {
        Method method;
        RawEndpoint peer;
        friend bool operator==(const ReplyKey &, const ReplyKey &) = default;
        friend size_t qHash(const ReplyKey &key, size_t seed = 0) noexcept
        {
            return qHashMulti(seed, int(key.method), key.peer);
        }
    };
    QHash<ReplyKey, std::deque<Reply>> replies;
    std::deque<std::pair<qint64, ReplyKey>> replyOrder;

    // The peers met, by the text that names them: the address it stands for and what the
    // packets say of it (nothing for an address literal). A log names few peers; the table is
    // emptied when it grows beyond kMaxPeers.
    struct Peer {
        RawEndpoint endpoint; // its port unused
        QByteArray comment;
    };
    static constexpr qsizetype kMaxPeers = 4096;
    QHash<QString, Peer> peers;
    // The last method text read, and what it gives.
    bool methodRead = false;
    QString methodText;
    Method method = Method::Tcp;
    QByteArray methodComment;

    void noteReply(Method method, const RawEndpoint &peer, quint16 localPort, qint64 timestampMs)
    {
        const ReplyKey key{method, peer};
        replies[key].push_back({timestampMs, localPort});
        replyOrder.emplace_back(timestampMs, key);
    }

    // Forgets the replies too new for any send still to come (at `nowMs` or older).
    void expireReplies(qint64 nowMs)
    {
        while (!replyOrder.empty()
               && (replyOrder.front().first > nowMs + kReplyWindowMs || replyOrder.size() > kMaxPendingReplies)) {
            // A send may have taken the reply this entry stood for, so the key's front reply
            // goes only when it is itself past the window (or the cap is reached): a newer
            // reply of the key still waiting for its send stays.
            const bool overCap = replyOrder.size() > kMaxPendingReplies;
            const auto it = replies.find(replyOrder.front().second);
            if (it != replies.end()) {
                if (!it->empty() && (overCap || it->front().timestampMs > nowMs + kReplyWindowMs))
                    it->pop_front();
                if (it->empty())
                    replies.erase(it);
            }
            replyOrder.pop_front();
        }
    }

    // The local port of the first reply after a send at `timestampMs`; a TCP or SSL
    // connection has one reply, datagrams to the same socket may have many.
    std::optional<quint16> replyPort(Method method, const RawEndpoint &peer, qint64 timestampMs)
    {
        const auto it = replies.find(ReplyKey{method, peer});
        if (it == replies.end() || it->empty())
            return std::nullopt;
        const Reply reply = it->back();
        if (reply.timestampMs < timestampMs || reply.timestampMs > timestampMs + kReplyWindowMs)
            return std::nullopt;
        if (method != Method::Udp)
            it->pop_back();
        return reply.localPort;
    }

    const Peer &peerOf(const QString &text)
    {
        auto it = peers.constFind(text);
        if (it != peers.cend())
            return it.value();
        if (peers.size() >= kMaxPeers)
            peers.clear();
        Endpoint endpoint;
        QString comment;
        if (const auto literal = literalAddress(text)) {
            endpoint.address = *literal;
        } else if (text.isEmpty()) {
            endpoint.address = standInAddress(text);
            comment = QStringLiteral("No peer address recorded: shown at %1").arg(endpoint.address.toString());
        } else {
            endpoint.address = standInAddress(text);
            names.insert(text, endpoint.address);
            comment = QStringLiteral("Host name \"%1\", not resolved: shown at %2").arg(text, endpoint.address.toString());
        }
        return peers.insert(text, Peer{RawEndpoint::of(endpoint), comment.toUtf8()}).value();
    }

    RawEndpoint peerEndpoint(const QString &text, qint64 port, QList<QByteArray> &comments)
    {
        const Peer &peer = peerOf(text);
        RawEndpoint endpoint = peer.endpoint;
        if (!peer.comment.isEmpty())
            comments << peer.comment;
        endpoint.port = quint16(isPort(port) ? port : 0);
        if (!isPort(port))
            comments << QStringLiteral("Recorded port %1 is no port number; shown as 0").arg(port).toUtf8();
        return endpoint;
    }

    void readMethod(const QString &text)
    {
        if (methodRead && text == methodText)
            return;
        methodRead = true;
        methodText = text;
        // Packet::packetMethod()'s rule, read from the words themselves: a Packet made for it
        // would read the clock and the local time zone for its default stamp, once per record.
        const MethodWords words = methodWords(text);
        method = words.ssl ? Method::Ssl : words.udp ? Method::Udp : Method::Tcp;
        methodComment.clear();
        if (text != methodName(method))
            methodComment = QStringLiteral("Method \"%1\", shown as %2").arg(text, methodName(method)).toUtf8();
    }

    QString target() const { return exportTargetDisplayName(file->target()); }

    bool spoolFailed(const QString &what)
    {
        error = QStringLiteral("%1 %2: %3").arg(what, target(), spool.errorString());
        return false;
    }

    bool writeSpool(bool all)
    {
        constexpr qsizetype kBlock = 1 << 20;
        if (spoolBlock.isEmpty() || (!all && spoolBlock.size() < kBlock))
            return true;
        const bool written = spool.write(spoolBlock) == spoolBlock.size();
        spoolBlock.resize(0);
        if (!written)
            return spoolFailed(QStringLiteral("Could not write beside"));
        return true;
    }

    bool add(const RecordFields &record);
    bool writeCapture(QIODevice &device, const std::atomic<bool> &cancel);
};

PcapngWriter::PcapngWriter()
    : d(std::make_unique<Private>())
{
}

PcapngWriter::~PcapngWriter() = default;

QHostAddress PcapngWriter::standInAddress(const QString &name)
{
    const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256);
    Q_IPV6ADDR bytes{};
    const uchar prefix[4] = {0x20, 0x01, 0x0d, 0xb8};
    std::copy(prefix, prefix + 4, bytes.c);
    std::copy(digest.constBegin(), digest.constBegin() + 12, bytes.c + 4);
    return QHostAddress(bytes);
}

bool PcapngWriter::begin(ExportFile &file)
{
    d->file = &file;
    // The spool lives beside the target, on the disk the user chose for the capture.
    d->spool.setFileTemplate(file.folder() + QStringLiteral("/.wirelark-export-XXXXXX"));
    if (!d->spool.open()) {
        d->error = QStringLiteral("Cannot write beside %1: %2").arg(d->target(), d->spool.errorString());
        return false;
    }
#ifdef Q_OS_UNIX
    // Unnamed while open: nothing stays behind, even when the program stops on a store failure.
    if (::unlink(QFile::encodeName(d->spool.fileName()).constData()) == 0)
        d->spool.setAutoRemove(false);
#endif
    d->begun = true;
    return true;
}

bool PcapngWriter::add(const PacketEntity &record)
{
    return d->add(fieldsOf(record));
}

bool PcapngWriter::addRow(const TrafficRow &row)
{
    return d->add(fieldsOf(row));
}

bool PcapngWriter::Private::add(const RecordFields &record)
{
    if (!begun || !error.isEmpty())
        return false;
    if (record.failed) {
        ++failedSends;
        return true;
    }
    readMethod(record.tcporudp);
    const Method method = this->method;
    const bool received = isReceivedAddress(record.toip);
    const qint64 timestampMs = record.timestampMs.value_or(0);

    SpoolEntry entry;
    entry.microseconds = timestampMs * 1000;
    entry.transport = quint8(method == Method::Udp ? Transport::Udp : Transport::Tcp);
    entry.outgoing = !received;
    entry.id = record.id;
    // The comments after the record's own ("Record <id>", made as the capture is written).
    QList<QByteArray> comments;
    if (method == Method::Ssl)
        comments << QByteArrayLiteral("SSL: the plain text that went over TLS, shown as TCP");
    if (!methodComment.isEmpty())
        comments << methodComment;
    if (!record.timestampMs)
        comments << QByteArrayLiteral("No time recorded");

    expireReplies(timestampMs);
    const QString &peerText = received ? record.fromip : record.toip;
    const qint64 peerPort = received ? record.fromport : record.port;
    const RawEndpoint peer = peerEndpoint(peerText, peerPort, comments);
    RawEndpoint local;
    local.ipv6 = peer.ipv6;
    if (peer.ipv6)
        local.address[15] = 1; // ::1
    else
        qToBigEndian(quint32(0x7f000001), local.address.data()); // 127.0.0.1
    if (received) {
        local.port = quint16(isPort(record.port) ? record.port : 0);
        if (!isPort(record.port))
            comments << QStringLiteral("Recorded port %1 is no port number; shown as 0").arg(record.port).toUtf8();
        noteReply(method, peer, local.port, timestampMs);
    } else if (record.fromport > 0 && isPort(record.fromport)) {
        local.port = quint16(record.fromport);
    } else if (const auto port = replyPort(method, peer, timestampMs)) {
        local.port = *port;
    } else {
        const QByteArray id = record.id ? record.id->toRfc4122() : QByteArray::number(timestampMs);
        const QByteArray digest = QCryptographicHash::hash(id, QCryptographicHash::Sha256);
        local.port = quint16(49152 + qFromBigEndian<quint16>(digest.constData()) % 16384);
    }
    entry.source = received ? peer : local;
    entry.destination = received ? local : peer;

    QByteArray payload = hexToData(record.hexstring);
    const qsizetype room = Pcapng::maxPayload(Transport::Udp, peer.ipv6);
    if (method == Method::Udp && payload.size() > room) {
        comments << QStringLiteral("Payload cut to %1 of %2 bytes: a UDP datagram holds no more")
                        .arg(room)
                        .arg(payload.size())
                        .toUtf8();
        payload.truncate(room);
        ++cut;
    }
    entry.payload = payload;
    serialize(spoolBlock, entry, comments);
    if (!writeSpool(false))
        return false;
    ++exported;
    return true;
}

bool PcapngWriter::Private::writeCapture(QIODevice &device, const std::atomic<bool> &cancel)
{
    Pcapng::Writer writer(device);
    QString comment = QStringLiteral("Wirelark traffic log, oldest first: %1 records").arg(exported);
    if (failedSends > 0)
        comment += QStringLiteral("; %1 failed sends left out, as nothing of them went on the wire")
                       .arg(failedSends);
    writer.writeSectionHeader(QCoreApplication::applicationName().isEmpty()
                                  ? QStringLiteral("Wirelark")
                                  : QCoreApplication::applicationName() + u' ' + QCoreApplication::applicationVersion(),
                              comment);
    writer.writeInterface(QStringLiteral("wirelark"));
    if (!names.isEmpty()) {
        QList<Pcapng::NameRecord> records;
        for (auto it = names.cbegin(); it != names.cend(); ++it)
            records.append({it.value(), it.key()});
        writer.writeNames(records);
    }

    FlowTable flows;
    quint16 ipIdentification = 0;
    BackwardReader reader(spool);
    QByteArrayView bytes;
    bool failed = false;
    SpoolEntry entry;
    QList<QByteArrayView> comments;
    QByteArray recordComment;
    QByteArray partComment;
    while (writer.ok() && reader.next(bytes, failed)) {
        if (cancel.load(std::memory_order_relaxed)) {
            error = QStringLiteral("The export was canceled.");
            return false;
        }
        if (!EntryReader(bytes).read(entry)) {
            failed = true;
            break;
        }
        recordComment = entry.id ? "Record " + entry.id->toByteArray(QUuid::WithoutBraces)
                                 : QByteArrayLiteral("Record without an id");
        comments.clear();
        comments << recordComment << entry.comments;
        const auto transport = Transport(entry.transport);
        if (transport == Transport::Udp) {
            writer.writePacket(entry.microseconds, transport, entry.source, entry.destination, entry.payload,
                               entry.outgoing, {}, ipIdentification++, comments);
            continue;
        }
        // A payload longer than one IP packet holds goes in consecutive segments.
        const qsizetype room = Pcapng::maxPayload(transport, entry.source.ipv6);
        const qsizetype parts = std::max<qsizetype>(1, (entry.payload.size() + room - 1) / room);
        if (parts > 1)
            comments << QByteArrayView();
        for (qsizetype part = 0; part < parts && writer.ok(); ++part) {
            const QByteArrayView data = entry.payload.sliced(part * room).first(
                std::min(room, entry.payload.size() - part * room));
            Pcapng::TcpSegment segment;
            segment.acknowledgement = flows.next(entry.destination, entry.source);
            // Taken after the other direction's look-up, which may grow the table.
            quint32 &sequence = flows.next(entry.source, entry.destination);
            segment.sequence = sequence;
            sequence += quint32(data.size());
            if (parts > 1) {
                partComment = QStringLiteral("Part %1 of %2 of the record's payload").arg(part + 1).arg(parts).toUtf8();
                comments.last() = partComment;
            }
            writer.writePacket(entry.microseconds, transport, entry.source, entry.destination, data, entry.outgoing,
                               segment, ipIdentification++, comments);
        }
    }
    if (failed)
        return spoolFailed(QStringLiteral("Could not read back the spool beside"));
    if (!writer.finish())
        return file->fail(device.errorString());
    return true;
}

bool PcapngWriter::finish(const std::atomic<bool> &cancel)
{
    if (!d->begun || !d->error.isEmpty())
        return false;
    if (!d->writeSpool(true))
        return false;
    if (!d->spool.flush())
        return d->spoolFailed(QStringLiteral("Could not write beside"));
    return d->writeCapture(d->file->device(), cancel);
}

QString PcapngWriter::errorString() const
{
    // A system's error text ("Permission denied") ends the sentence without a full stop.
    if (d->error.isEmpty() || d->error.endsWith(u'.'))
        return d->error;
    return d->error + u'.';
}

void PcapngWriter::report(ExportResult &result) const
{
    result.written = d->exported;
    result.failedSends = d->failedSends;
    result.cut = d->cut;
}

std::unique_ptr<ExportJob> trafficExportJob(const QString &storePath, const QString &target,
                                            const TrafficFilter &filter, qint64 limit, QObject *parent)
{
    return std::make_unique<ExportJob>(target, std::make_unique<TrafficLogSource>(storePath, filter, limit),
                                       std::make_unique<PcapngWriter>(), parent);
}
