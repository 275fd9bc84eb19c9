#pragma once

#include "export/exportjob.h"
#include "packet/packetjson.h"

#include <QString>

#include <memory>
#include <optional>

class ViewContext;

/// Writes packets as one JSON array in the format import reads, a piece per packet, so memory
/// stays flat however long the list. Counts the packets that have the same name as the one
/// before them: an import keeps one packet per name, so importing the file stores that many
/// fewer.
class PacketJsonWriter : public ExportWriter
{
public:
    ExportResult::Kind kind() const override { return ExportResult::Kind::Packets; }
    bool begin(ExportFile &file) override;
    bool add(const PacketEntity &record) override;
    bool finish(const std::atomic<bool> &cancel) override;
    QString errorString() const override { return {}; }
    void report(ExportResult &result) const override;

private:
    ExportFile *m_file = nullptr;
    PacketArrayEncoder m_encoder;
    std::optional<QString> m_lastName;
    qint64 m_sharedNames = 0;
};

/// Every stored packet, in the packet list's order, to `target` ("-" for the standard
/// output) in the format import reads.
std::unique_ptr<ExportJob> packetExportJob(ViewContext &context, const QString &target, QObject *parent = nullptr);
