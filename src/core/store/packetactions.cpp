#include "store/packetactions.h"

#include "store/persistence.h"

#include <QUuid>

void deletePackets(ViewContext &context, const QList<PacketEntityRef> &records)
{
    if (records.isEmpty())
        return;
    for (const PacketEntityRef &record : records)
        context.deleteEntity(record);
    context.save();
}

QList<PacketEntityRef> restorePackets(ViewContext &context, const QList<PacketEntityRef> &deleted)
{
    QList<PacketEntityRef> restored;
    for (const PacketEntityRef &old : deleted) {
        if (!old || !old->isDeleted())
            continue;
        const PacketEntityRef record = context.createEntity();
        record->setAsciistring(old->asciistring());
        record->setErrorstring(old->errorstring());
        record->setFromip(old->fromip());
        record->setFromport(old->fromport());
        record->setHexstring(old->hexstring());
        record->setId(old->id());
        record->setName(old->name());
        record->setPort(old->port());
        record->setRequestpath(old->requestpath());
        record->setTcporudp(old->tcporudp());
        record->setTimestamp(old->timestamp());
        record->setToip(old->toip());
        record->setTraffic(old->traffic());
        record->setReplyTo(old->replyTo());
        record->setRttMs(old->rttMs());
        restored << record;
    }
    if (!restored.isEmpty())
        context.save();
    return restored;
}

qint64 clearTraffic(ViewContext &context)
{
    qint64 removed = 0;
    const auto counting = QObject::connect(&context, &ViewContext::saved,
                                           [&removed](const SaveChanges &changes) { removed += changes.clearedRows; });
    context.deleteAll(PacketQuery::Traffic);
    context.save();
    QObject::disconnect(counting);
    return removed;
}

PacketEntityRef saveEditedPacket(ViewContext &context, const Packet &packet)
{
    // The others of this name are collected before the new record exists, so it is never
    // among them.
    const QList<PacketEntityRef> sameName = storedPacketsNamed(context, packet.name);
    const PacketEntityRef record = context.createEntity();
    fillEntity(packet, *record);
    record->setTimestamp(QDateTime::currentDateTime());
    record->setId(QUuid::createUuid());
    record->setTraffic(0);
    // What the picker shows is what is stored: "udp" reads as UDP and is saved as "UDP".
    record->setTcporudp(rawValue(packet.packetMethod()));
    for (const PacketEntityRef &other : sameName)
        context.deleteEntity(other);
    context.save();
    return record;
}

QList<PacketEntityRef> storedPacketsNamed(ViewContext &context, const QString &name)
{
    return context.fetchStoredPacketsNamed(name);
}

bool isReceivedRecord(const PacketEntity &record)
{
    // As fromEntity reads it (a nameless record is a default packet), without building it:
    // the traffic rows ask this of every row they draw.
    return record.name() && isReceivedAddress(record.toip().value_or(QString()));
}

Packet packetFromRecord(const PacketEntity &record)
{
    const Packet recorded = fromEntity(record);
    Packet packet;
    packet.tcporudp = recorded.tcporudp;
    packet.asciistring = recorded.asciistring;
    packet.hexstring = recorded.hexstring;
    if (isReceivedAddress(recorded.toip)) {
        packet.toip = recorded.fromip;
        packet.port = recorded.fromport;
    } else {
        packet.toip = recorded.toip;
        packet.port = recorded.port;
        packet.requestpath = recorded.requestpath;
        // A send is made again with the trust it was made with.
        packet.tls = recorded.tls;
    }
    return packet;
}
