#include "store/packetimport.h"

#include "store/packetactions.h"
#include "store/persistence.h"

#include <QSet>
#include <QUuid>

namespace {

// Stores one packet as a new record with its own id, saved at once so a failure later in
// the import leaves the earlier records stored.
void storeAsNewRecord(ViewContext &context, const Packet &packet)
{
    const PacketEntityRef record = context.createEntity();
    fillEntity(packet, *record);
    record->setId(QUuid::createUuid());
    context.save();
}

// Records of a list or of a checked array alike: size() and at(i).
template <typename Records>
void importEach(ViewContext &context, const Records &records)
{
    for (qsizetype i = 0; i < records.size(); ++i) {
        const PacketJSON json = records.at(i);
        // Fetched anew for every record: an earlier record of this import with the same
        // name is replaced too, so one packet per name remains.
        for (const PacketEntityRef &candidate : storedPacketsNamed(context, json.name))
            context.deleteEntity(candidate);
        storeAsNewRecord(context, fromJSON(json));
    }
}

template <typename Records>
QList<PacketEntityRef> replacedByEach(ViewContext &context, const Records &records)
{
    QList<PacketEntityRef> replaced;
    QSet<QString> names;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const QString name = records.at(i).name;
        if (name.isEmpty() || names.contains(name))
            continue;
        names.insert(name);
        replaced += storedPacketsNamed(context, name);
    }
    return replaced;
}

} // namespace

void importPackets(ViewContext &context, const QList<PacketJSON> &records)
{
    importEach(context, records);
}

void importPackets(ViewContext &context, const PacketArray &records)
{
    importEach(context, records);
}

QList<PacketEntityRef> storedPacketsReplacedBy(ViewContext &context, const QList<PacketJSON> &records)
{
    return replacedByEach(context, records);
}

QList<PacketEntityRef> storedPacketsReplacedBy(ViewContext &context, const PacketArray &records)
{
    return replacedByEach(context, records);
}

QString importSet(ViewContext &context, const PacketJSONSet &set)
{
    Decoded<PacketJSON> decoded = decodePackets(set);
    if (!decoded.ok())
        return QStringLiteral("Error:") + decoded.error;
    // A set comes from someone else: files of this machine that it names (a CA file to trust
    // instead of the system's, a client key to sign with) are not taken from it.
    for (PacketJSON &record : decoded.values) {
        if (record.tls) {
            record.tls->caFile.clear();
            record.tls->certFile.clear();
            record.tls->keyFile.clear();
        }
    }
    importPackets(context, decoded.values);
    return QString();
}

void importSamples(ViewContext &context)
{
    for (const Packet &packet : loadStarterSet())
        storeAsNewRecord(context, packet);
}
