/*
 * Turns a failed SSL send into an offer to pin the peer's certificate, then carries that offer
 * out. certificateTrust() only reads the record and the stored packets; the plan it returns
 * supplies the words for targetText() and the targets for trustCertificate(). The plan holds
 * references to the stored packets, so the pin lands on those same objects and is saved through
 * the context. recordTlsLines() stands apart and formats what a record says of TLS.
 */
#include "store/certificatetrust.h"

#include "store/packetactions.h"
#include "store/persistence.h"

namespace {

QString quoted(const QString &name)
{
    return QStringLiteral("\u201c%1\u201d").arg(name);
}

// Works on its own copy, so the caller's options stay as they were; fields other than these three
// pass through.
TlsOptions pinned(TlsOptions options, const QString &fingerprint)
{
    options.pin = fingerprint;
    options.caFile.clear();
    options.insecure = false;
    return options;
}

} // namespace

QStringList recordTlsLines(const PacketEntity &record)
{
    QStringList lines;
    const TlsOptions options = TlsOptions::fromStoreText(record.tls());
    if (!options.isDefault() && methodWords(record.tcporudp().value_or(QString())).streamIsSecure())
        lines << options.trustLine();
    if (const std::optional<TlsDetails> details = TlsDetails::fromStoreText(record.tlsDetails()))
        lines << details->lines();
    return lines;
}

QString CertificateTrust::targetText() const
{
    if (packets.isEmpty())
        return QStringLiteral("a new packet ") + quoted(newPacketName);
    QStringList names;
    for (const PacketEntityRef &packet : packets)
        names << quoted(packet->name().value_or(QString()));
    if (names.size() == 1)
        return QStringLiteral("the packet ") + names.first();
    // Taking the last name off leaves the rest for the comma list, so the count comes from
    // `packets`: A, B and C give "the 3 packets “A”, “B” and “C”".
    const QString last = names.takeLast();
    // The two-text arg() fills both places in one pass, so a "%3" inside a packet's name is left
    // as it is.
    return QStringLiteral("the %1 packets %2 and %3").arg(packets.size()).arg(names.join(QStringLiteral(", ")), last);
}

std::optional<CertificateTrust> certificateTrust(ViewContext &context, const PacketEntity &record)
{
    if (record.traffic() <= 0 || isReceivedRecord(record) || record.errorstring().value_or(QString()).isEmpty())
        return std::nullopt;
    const Packet failed = fromEntity(record);
    if (!methodWords(failed.tcporudp).streamIsSecure())
        return std::nullopt;
    const std::optional<TlsDetails> details = TlsDetails::fromStoreText(record.tlsDetails());
    if (!details || !details->hasCertificate())
        return std::nullopt;

    CertificateTrust trust;
    trust.certificate = *details;
    trust.host = failed.toip;
    trust.port = failed.port;
    // A host name is matched as written, without regard to case; an address exactly.
    for (const PacketEntityRef &stored : context.fetch(PacketQuery::StoredPackets)) {
        const Packet packet = fromEntity(*stored);
        if (packet.port == trust.port && asciiFolded(packet.toip) == asciiFolded(trust.host)
            && packet.packetMethod() == PacketMethod::SSL)
            trust.packets << stored;
    }
    if (trust.packets.isEmpty()) {
        const bool v6 = trust.host.contains(u':');
        // The brackets keep an IPv6 address apart from its port: "::1" with port 5005 becomes
        // "[::1]:5005".
        const QString base = (v6 ? u'[' + trust.host + u']' : trust.host) + u':' + QString::number(trust.port);
        trust.newPacketName = base;
        // Each try starts again from `base`, so suffixes never pile up: with "h:1" and "h:1 (2)"
        // taken, the name becomes "h:1 (3)".
        for (int n = 2; !storedPacketsNamed(context, trust.newPacketName).isEmpty(); ++n)
            trust.newPacketName = QStringLiteral("%1 (%2)").arg(base).arg(n);
    }
    return trust;
}

QStringList trustCertificate(ViewContext &context, const CertificateTrust &trust, const PacketEntity &record)
{
    const QString fingerprint = trust.certificate.fingerprint;
    if (trust.packets.isEmpty()) {
        Packet packet = packetFromRecord(record);
        packet.name = trust.newPacketName;
        packet.tls = pinned(packet.tls, fingerprint);
        saveEditedPacket(context, packet);
        return {packet.name};
    }
    QStringList names;
    for (const PacketEntityRef &stored : trust.packets) {
        // Parsing the stored text first carries the packet's other TLS options over into the new
        // text.
        stored->setTls(pinned(TlsOptions::fromStoreText(stored->tls()), fingerprint).toStoreText());
        names << stored->name().value_or(QString());
    }
    context.save();
    return names;
}
