/*
 * Streams stored packets into an ExportFile as JSON, one encoded piece per add(). begin() must
 * come first, because add() and finish() write through the pointer it keeps.
 */
#include "export/packetexport.h"

#include "export/exportsource.h"
#include "export/exporttarget.h"
#include "store/packetentity.h"

bool PacketJsonWriter::begin(ExportFile &file)
{
    m_file = &file;
    return true;
}

bool PacketJsonWriter::add(const PacketEntity &record)
{
    // The packet as the program reads it everywhere else (an absent method is TCP).
    const Packet packet = fromEntity(record);
    // Only neighbours are compared: the names A, A, B, A count one shared name, so equal names
    // must arrive next to each other to be counted.
    if (m_lastName && *m_lastName == packet.name)
        ++m_sharedNames;
    m_lastName = packet.name;
    return m_file->write(m_encoder.encode(toJSON(packet)));
}

bool PacketJsonWriter::finish(const std::atomic<bool> &)
{
    return m_file->write(m_encoder.finish());
}

void PacketJsonWriter::report(ExportResult &result) const
{
    result.written = m_encoder.count();
    result.sharedNames = m_sharedNames;
}

std::unique_ptr<ExportJob> packetExportJob(ViewContext &context, const QString &target, QObject *parent)
{
    return std::make_unique<ExportJob>(target, std::make_unique<StoredPacketsSource>(context),
                                       std::make_unique<PacketJsonWriter>(), parent);
}
