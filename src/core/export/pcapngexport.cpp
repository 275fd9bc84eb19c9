#include "export/pcapngexport.h"

#include "export/exportsource.h"
#include "export/exporttarget.h"

#include "packet/packet.h"
#include "packet/payload.h"
#include "packet/pcapng.h"
#include "store/packetentity.h"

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

Method methodOf(const PacketEntity &record)
{
    // Packet::packetMethod()'s rule, read from the words themselves: a Packet made for it
    // would read the clock and the local time zone for its default stamp, once per record.
    const MethodWords words = methodWords(record.tcporudp().value_or(QString()));
    if (words.ssl)
        return Method::Ssl;
    if (words.udp)
        return Method::Udp;
    return Method::Tcp;
}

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
    Endpoint source;
    Endpoint destination;
    QByteArray payload;
    QStringList comments;
};

QByteArray serialize(const SpoolEntry &entry)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << entry.microseconds << entry.transport << entry.outgoing << entry.source.address << entry.source.port
        << entry.destination.address << entry.destination.port << entry.payload << entry.comments;
    const auto length = quint32(bytes.size());
    bytes.append(reinterpret_cast<const char *>(&length), sizeof length);
    return bytes;
}

bool deserialize(const QByteArray &bytes, SpoolEntry &entry)
{
    QDataStream in(bytes);
    in >> entry.microseconds >> entry.transport >> entry.outgoing >> entry.source.address >> entry.source.port
        >> entry.destination.address >> entry.destination.port >> entry.payload >> entry.comments;
    return in.status() == QDataStream::Ok;
}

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

    /// False at the start of the file; `failed` when the file could not be read.
    bool next(QByteArray &entry, bool &failed)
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
        entry = m_buffer.mid(m_position - m_bufferStart - whole, length);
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
    quint32 &next(const Endpoint &from, const Endpoint &to)
    {
        const QByteArray key = from.address.toString().toUtf8() + ' ' + QByteArray::number(from.port) + ' '
            + to.address.toString().toUtf8() + ' ' + QByteArray::number(to.port);
        auto it = m_current.find(key);
        if (it != m_current.end())
            return it.value();
        if (m_current.size() >= kMaxFlows)
            m_previous = std::exchange(m_current, {});
        const auto old = m_previous.constFind(key);
        const quint32 start = old != m_previous.cend()
            ? old.value()
            : qFromBigEndian<quint32>(QCryptographicHash::hash(key, QCryptographicHash::Sha256).constData());
        return m_current.insert(key, start).value();
    }

private:
    QHash<QByteArray, quint32> m_current;
    QHash<QByteArray, quint32> m_previous;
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

} // namespace

struct PcapngWriter::Private {
    ExportFile *file = nullptr;
    QString error;
    qint64 exported = 0;
    qint64 failedSends = 0;
    qint64 cut = 0;
    QTemporaryFile spool;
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
    QHash<QString, std::deque<Reply>> replies;
    std::deque<std::pair<qint64, QString>> replyOrder;

    static QString replyKey(Method method, const QHostAddress &peer, quint16 port)
    {
        return methodName(method) + u' ' + peer.toString() + u' ' + QString::number(port);
    }

    void noteReply(Method method, const QHostAddress &peer, quint16 peerPort, quint16 localPort, qint64 timestampMs)
    {
        const QString key = replyKey(method, peer, peerPort);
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
    std::optional<quint16> replyPort(Method method, const QHostAddress &peer, quint16 port, qint64 timestampMs)
    {
        const auto it = replies.find(replyKey(method, peer, port));
        if (it == replies.end() || it->empty())
            return std::nullopt;
        const Reply reply = it->back();
        if (reply.timestampMs < timestampMs || reply.timestampMs > timestampMs + kReplyWindowMs)
            return std::nullopt;
        if (method != Method::Udp)
            it->pop_back();
        return reply.localPort;
    }

    Endpoint peerEndpoint(const QString &text, qint64 port, QStringList &comments)
    {
        Endpoint endpoint;
        if (const auto literal = literalAddress(text)) {
            endpoint.address = *literal;
        } else if (text.isEmpty()) {
            endpoint.address = standInAddress(text);
            comments << QStringLiteral("No peer address recorded: shown at %1").arg(endpoint.address.toString());
        } else {
            endpoint.address = standInAddress(text);
            names.insert(text, endpoint.address);
            comments << QStringLiteral("Host name \"%1\", not resolved: shown at %2")
                            .arg(text, endpoint.address.toString());
        }
        endpoint.port = quint16(isPort(port) ? port : 0);
        if (!isPort(port))
            comments << QStringLiteral("Recorded port %1 is no port number; shown as 0").arg(port);
        return endpoint;
    }

    QString target() const { return exportTargetDisplayName(file->target()); }

    bool spoolFailed(const QString &what)
    {
        error = QStringLiteral("%1 %2: %3").arg(what, target(), spool.errorString());
        return false;
    }

    bool writeSpool(const SpoolEntry &entry)
    {
        const QByteArray bytes = serialize(entry);
        if (spool.write(bytes) != bytes.size())
            return spoolFailed(QStringLiteral("Could not write beside"));
        return true;
    }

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
    if (!d->begun || !d->error.isEmpty())
        return false;
    if (!record.errorstring().value_or(QString()).isEmpty()) {
        ++d->failedSends;
        return true;
    }
    const Method method = methodOf(record);
    const bool received = isReceivedAddress(record.toip().value_or(QString()));
    const std::optional<QDateTime> time = record.timestamp();
    const qint64 timestampMs = time ? time->toMSecsSinceEpoch() : 0;

    SpoolEntry entry;
    entry.microseconds = timestampMs * 1000;
    entry.transport = quint8(method == Method::Udp ? Transport::Udp : Transport::Tcp);
    entry.outgoing = !received;
    entry.comments << (record.id() ? QStringLiteral("Record ") + record.id()->toString(QUuid::WithoutBraces)
                                   : QStringLiteral("Record without an id"));
    if (method == Method::Ssl)
        entry.comments << QStringLiteral("SSL: the plain text that went over TLS, shown as TCP");
    const QString methodText = record.tcporudp().value_or(QString());
    if (methodText != methodName(method))
        entry.comments << QStringLiteral("Method \"%1\", shown as %2").arg(methodText, methodName(method));
    if (!time)
        entry.comments << QStringLiteral("No time recorded");

    d->expireReplies(timestampMs);
    const QString peerText = (received ? record.fromip() : record.toip()).value_or(QString());
    const qint64 peerPort = received ? record.fromport() : record.port();
    const Endpoint peer = d->peerEndpoint(peerText, peerPort, entry.comments);
    Endpoint local;
    local.address = peer.address.protocol() == QAbstractSocket::IPv4Protocol ? QHostAddress(QHostAddress::LocalHost)
                                                                            : QHostAddress(QHostAddress::LocalHostIPv6);
    if (received) {
        local.port = quint16(isPort(record.port()) ? record.port() : 0);
        if (!isPort(record.port()))
            entry.comments << QStringLiteral("Recorded port %1 is no port number; shown as 0").arg(record.port());
        d->noteReply(method, peer.address, peer.port, local.port, timestampMs);
    } else if (record.fromport() > 0 && isPort(record.fromport())) {
        local.port = quint16(record.fromport());
    } else if (const auto port = d->replyPort(method, peer.address, peer.port, timestampMs)) {
        local.port = *port;
    } else {
        const QByteArray id = record.id() ? record.id()->toRfc4122() : QByteArray::number(timestampMs);
        const QByteArray digest = QCryptographicHash::hash(id, QCryptographicHash::Sha256);
        local.port = quint16(49152 + qFromBigEndian<quint16>(digest.constData()) % 16384);
    }
    entry.source = received ? peer : local;
    entry.destination = received ? local : peer;

    entry.payload = hexToData(record.hexstring().value_or(QString()));
    const qsizetype room = Pcapng::maxPayload(Transport::Udp, peer.address.protocol() == QAbstractSocket::IPv6Protocol);
    if (method == Method::Udp && entry.payload.size() > room) {
        entry.comments << QStringLiteral("Payload cut to %1 of %2 bytes: a UDP datagram holds no more")
                              .arg(room)
                              .arg(entry.payload.size());
        entry.payload.truncate(room);
        ++d->cut;
    }
    if (!d->writeSpool(entry))
        return false;
    ++d->exported;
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
    QByteArray bytes;
    bool failed = false;
    while (writer.ok() && reader.next(bytes, failed)) {
        if (cancel.load(std::memory_order_relaxed)) {
            error = QStringLiteral("The export was canceled.");
            return false;
        }
        SpoolEntry entry;
        if (!deserialize(bytes, entry)) {
            failed = true;
            break;
        }
        const auto transport = Transport(entry.transport);
        const bool ipv6 = entry.source.address.protocol() == QAbstractSocket::IPv6Protocol;
        if (transport == Transport::Udp) {
            writer.writePacket(entry.microseconds,
                               Pcapng::frame(transport, entry.source, entry.destination, entry.payload, entry.outgoing,
                                             {}, ipIdentification++),
                               entry.comments);
            continue;
        }
        // A payload longer than one IP packet holds goes in consecutive segments.
        const qsizetype room = Pcapng::maxPayload(transport, ipv6);
        const qsizetype parts = std::max<qsizetype>(1, (entry.payload.size() + room - 1) / room);
        for (qsizetype part = 0; part < parts && writer.ok(); ++part) {
            const QByteArray data = entry.payload.mid(part * room, room);
            Pcapng::TcpSegment segment;
            segment.acknowledgement = flows.next(entry.destination, entry.source);
            // Taken after the other direction's look-up, which may grow the table.
            quint32 &sequence = flows.next(entry.source, entry.destination);
            segment.sequence = sequence;
            sequence += quint32(data.size());
            QStringList comments = entry.comments;
            if (parts > 1)
                comments << QStringLiteral("Part %1 of %2 of the record's payload").arg(part + 1).arg(parts);
            writer.writePacket(entry.microseconds,
                               Pcapng::frame(transport, entry.source, entry.destination, data, entry.outgoing, segment,
                                             ipIdentification++),
                               comments);
        }
    }
    if (failed)
        return spoolFailed(QStringLiteral("Could not read back the spool beside"));
    if (!writer.ok())
        return file->fail(device.errorString());
    return true;
}

bool PcapngWriter::finish(const std::atomic<bool> &cancel)
{
    if (!d->begun || !d->error.isEmpty())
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
