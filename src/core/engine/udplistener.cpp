#include "engine/udplistener.h"

#include "packet/payload.h"
#include "engine/trafficrecorder.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QStringBuilder>
#include <QUdpSocket>

namespace {
// A flood must never hold the main thread: each turn takes at most this many datagrams and
// continues on the next turn of the event loop.
constexpr int kBatch = 64;
// The kernel default holds only a few hundred small datagrams; a larger buffer rides out
// the time a commit keeps the main thread busy.
constexpr int kReceiveBuffer = 4 << 20;
// The largest datagram IPv4 or IPv6 can carry without jumbograms.
constexpr qint64 kMaxDatagram = 65535;
} // namespace

UdpListener::UdpListener(TrafficRecorder &recorder, QObject *parent)
    : QObject(parent), m_recorder(recorder), m_socket(std::make_unique<QUdpSocket>())
{
    connect(m_socket.get(), &QUdpSocket::readyRead, this, &UdpListener::drain);
}

UdpListener::~UdpListener() = default;

std::optional<QString> UdpListener::start(quint16 port)
{
    stop();
    // DontShareAddress: a port held by another socket must fail here, not be shared.
    if (!m_socket->bind(QHostAddress::Any, port, QAbstractSocket::DontShareAddress)) {
        const QString error = m_socket->errorString();
        m_socket->close();
        return error;
    }
    m_listening = true;
    m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBuffer);
    return std::nullopt;
}

void UdpListener::stop()
{
    m_socket->close();
    m_listening = false;
}

quint16 UdpListener::localPort() const
{
    return m_listening ? m_socket->localPort() : 0;
}

void UdpListener::drain()
{
    // Read straight into a buffer of the largest size: asking for the size first, or whether
    // anything is pending, costs a system call per datagram each.
    if (m_buffer.size() != kMaxDatagram)
        m_buffer.resize(kMaxDatagram);
    QHostAddress sender;
    quint16 senderPort = 0;
    for (int n = 0; n < kBatch; ++n) {
        const qint64 read = m_socket->readDatagram(m_buffer.data(), m_buffer.size(), &sender, &senderPort);
        if (read < 0)
            break;
        // Only the server records; a socket that bound itself for a send while the server is
        // off hears no replies. A datagram without a sender address is dropped.
        if (!m_listening || sender.isNull())
            continue;
        // Matched before anything else is done, so the round trip ends at the read. With no
        // send waiting (any flood from a peer we did not write to) this is one test.
        const std::optional<ReplyLink> answers =
            m_replies.isEmpty() ? std::nullopt : m_replies.match(sender, senderPort);
        // A burst mostly comes from one peer: its text is made once.
        if (sender != m_lastSender) {
            m_lastSender = sender;
            m_lastSenderText = hostText(sender);
        }
        qCInfo(lcNetwork).noquote() << (u"host:" % m_lastSenderText % u" port:" % QString::number(senderPort));
        // The bytes are only read while the record is made: no copy of them is needed.
        m_recorder.recordDatagram(m_lastSenderText, senderPort, m_socket->localPort(),
                                  QByteArray::fromRawData(m_buffer.constData(), read), answers);
    }
    // What is left waits for the next turn: reading re-arms Qt's level-triggered notifier,
    // which fires again after the other events of the loop.
}

void UdpListener::send(const Packet &packet)
{
    const QByteArray bytes = hexToData(packet.hexstring);
    QHostAddress address;
    if (address.setAddress(packet.toip)) {
        write(packet, bytes, address);
        return;
    }
    ++m_pendingLookups;
    QHostInfo::lookupHost(packet.toip, this, [this, packet, bytes](const QHostInfo &info) {
        --m_pendingLookups;
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            const QString reason = info.error() != QHostInfo::NoError ? info.errorString()
                                                                     : QStringLiteral("Host not found");
            m_recorder.recordFailure(packet, reason);
            return;
        }
        write(packet, bytes, info.addresses().constFirst());
    });
}

void UdpListener::write(const Packet &packet, const QByteArray &bytes, const QHostAddress &address)
{
    const qint64 written = m_socket->writeDatagram(bytes, address, quint16(packet.port));
    // The round trip starts as the datagram leaves, before the record is made: making it
    // may commit a group.
    const qint64 sentAt = m_replies.now();
    if (written == bytes.size()) {
        const QUuid sentId = m_recorder.recordSent(packet);
        // Only the server hears replies; with it off the send waits for none.
        if (m_listening)
            m_replies.noteSent(address, quint16(packet.port), sentId, sentAt);
    } else
        m_recorder.recordFailure(packet, m_socket->errorString());
}
