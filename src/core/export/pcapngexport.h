#pragma once

#include <QHostAddress>
#include <QLocale>
#include <QString>

#include "store/trafficsearch.h"

#include <atomic>
#include <memory>
#include <optional>

class PacketEntity;

/// Writes traffic records as a pcapng capture, one packet per record, oldest first, as
/// capture tools expect. Records come in the traffic log's own order (newest first: the walk
/// every listing of the log makes), go to a spool file beside the target, and finish() reads
/// the spool from its end and writes the capture to a temporary file beside the target,
/// renamed into place at the end, so a failure never leaves a half-written capture. Memory
/// stays flat however many records pass.
///
/// What each packet holds:
/// - Ethernet, IPv4 or IPv6, UDP or TCP headers with correct lengths and checksums, carrying
///   the bytes of the record's HEX text; its time in microseconds.
/// - "You" is the loopback address of the peer's family (127.0.0.1 or ::1).
/// - A peer given by a host name, not an address literal, is never resolved: it stands in as
///   an address of the IPv6 documentation prefix 2001:db8::/32 made from the name (the same
///   name always gives the same address), and a Name Resolution Block names it.
/// - SSL records are TCP carrying the plain text that went over TLS, and say so in a comment.
/// - A sent record keeps no local port: it takes the local port of the reply from its peer
///   (a record received from the address and port it went to, within 15 seconds, of the same
///   method), else one made from the record id in the dynamic range 49152-65535.
/// - TCP segments follow a sequence per connection (each direction of an address and port
///   pair): sequence numbers advance by the payload length and acknowledge what the other
///   direction has sent. No handshakes are made up, so every packet is one record (or part of
///   one: a payload longer than an IP packet holds is split into segments).
/// - Every packet's opt_comment holds "Record <id>", the id `wirelark log --json` prints.
/// - Failed sends are left out and counted: nothing of them went on the wire, and a made-up
///   packet would mislead what a capture tool concludes about the exchanges.
class PcapngExport
{
public:
    struct Summary {
        qint64 exported = 0;    ///< records written as packets
        qint64 failedSends = 0; ///< left out
        qint64 cut = 0;         ///< datagrams longer than a UDP packet holds, cut to fit
    };

    /// `target` is a file path; "-" writes to stdout.
    explicit PcapngExport(const QString &target);
    ~PcapngExport();

    /// Opens the spool. False, with errorString(), when the target's folder cannot be written
    /// or the target is a folder or a read-only file.
    bool begin();
    /// The next record, newest first. False when the spool could not be written.
    bool add(const PacketEntity &record);
    /// Writes the capture and puts it in place. Once `cancel` (when given) is set, it stops
    /// and leaves no file.
    bool finish(const std::atomic<bool> *cancel = nullptr);

    QString errorString() const;
    Summary summary() const;
    /// "Exported 1,204 records to FILE" and what was left out, numbers as `locale` writes them.
    QString summaryText(const QLocale &locale = QLocale()) const;

    /// The stand-in address of a host name (2001:db8:: and 96 bits of the name's SHA-256).
    static QHostAddress standInAddress(const QString &name);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

/// What exportTrafficLog() did: the summary, or the error that stopped it.
struct PcapngExportOutcome {
    bool ok = false;
    bool canceled = false;
    QString error;
    PcapngExport::Summary summary;
    QString summaryText;
};

/// The traffic log of the store at `storePath`, the records matching `filter` (all for an
/// inactive one), as a capture at `target`, read on a connection of its own so it runs on any
/// thread. `recordsRead` counts the records read so far; setting `cancel` stops the export,
/// leaving no file behind.
PcapngExportOutcome exportTrafficLog(const QString &storePath, const QString &target,
                                     const TrafficFilter &filter = {},
                                     std::atomic<qint64> *recordsRead = nullptr,
                                     const std::atomic<bool> *cancel = nullptr);
