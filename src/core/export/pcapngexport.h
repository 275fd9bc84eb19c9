#pragma once

#include <QHostAddress>
#include <QString>

#include "export/exportjob.h"
#include "store/trafficsearch.h"

#include <atomic>
#include <memory>

/// Writes traffic records as a pcapng capture, one packet per record, oldest first, as
/// capture tools expect. Records come in the traffic log's own order (newest first: the walk
/// every listing of the log makes), go to a spool file beside the target, and finish() reads
/// the spool from its end and writes the capture to the export's file (a temporary file
/// beside the target, renamed into place by the job), so a failure never leaves a
/// half-written capture. Memory stays flat however many records pass.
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
class PcapngWriter : public ExportWriter
{
public:
    PcapngWriter();
    ~PcapngWriter() override;

    ExportResult::Kind kind() const override { return ExportResult::Kind::Records; }
    /// Opens the spool beside the target.
    bool begin(ExportFile &file) override;
    /// The next record, newest first. False when the spool could not be written.
    bool add(const PacketEntity &record) override;
    bool takesRows() const override { return true; }
    /// add() of a row's record, reading only the columns a packet needs.
    bool addRow(const TrafficRow &row) override;
    /// Writes the capture from the spool. Once `cancel` is set, it stops.
    bool finish(const std::atomic<bool> &cancel) override;
    QString errorString() const override;
    void report(ExportResult &result) const override;

    /// The stand-in address of a host name (2001:db8:: and 96 bits of the name's SHA-256).
    static QHostAddress standInAddress(const QString &name);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

/// The traffic log of the store at `storePath`, the records matching `filter` (all for an
/// inactive one), `limit` of the newest at the most (all when negative), as a capture at
/// `target` ("-" for the standard output): the walk of TrafficLogSource, which runs on any
/// thread.
std::unique_ptr<ExportJob> trafficExportJob(const QString &storePath, const QString &target,
                                            const TrafficFilter &filter = {}, qint64 limit = -1,
                                            QObject *parent = nullptr);
