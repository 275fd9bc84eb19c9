#pragma once

#include "packet/tls.h"
#include "store/packetentity.h"

#include <QList>
#include <QString>

#include <optional>

class ViewContext;

/// What a record says of TLS: the trust line of an SSL record whose packet had options
/// (TlsOptions::trustLine()), then its exchange's lines (TlsDetails::lines()); nothing for
/// other records. The record's detail, `log` and `send` show these.
QStringList recordTlsLines(const PacketEntity &record);

/// Trust on first use from the log: a send whose TLS handshake failed shows the peer's
/// certificate; trusting it pins its SHA-256 fingerprint on the stored SSL packets of that
/// destination, or on a new packet for it when there is none.
struct CertificateTrust {
    /// The certificate as the failed record keeps it.
    TlsDetails certificate;
    QString host;
    qint64 port = 0;
    /// The stored SSL packets to host and port, in the list's order; the pin goes on each.
    QList<PacketEntityRef> packets;
    /// The name of the packet to make when `packets` is empty: "host:port", or with " (2)"
    /// and on when a stored packet has that name already (nothing is replaced).
    QString newPacketName;

    /// "the packet “Board”", "the 2 packets “Board” and “Board TLS 1.2”", "a new packet “h:p”".
    QString targetText() const;
};

/// What trusting the record's certificate would do; nothing unless the record is a failed
/// SSL send whose peer showed a certificate.
std::optional<CertificateTrust> certificateTrust(ViewContext &context, const PacketEntity &record);

/// Pins the certificate as `trust` says, in one save: the pin replaces a CA file or "no
/// verification" of those packets; their host name and client certificate stay. A new
/// packet is made as "Save as packet" makes one (packetFromRecord), with the pin. Returns
/// the names of the packets that carry the pin now.
QStringList trustCertificate(ViewContext &context, const CertificateTrust &trust, const PacketEntity &record);
