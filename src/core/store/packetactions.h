#pragma once

#include "packet/packet.h"
#include "store/packetentity.h"

#include <QList>
#include <QString>

class ViewContext;

/// The packet list's and the command line's deletion: every record, then one save.
void deletePackets(ViewContext &context, const QList<PacketEntityRef> &records);

/// The packet list's Undo of a deletion: stores each record again as it was when it went
/// (its id, time, every field), all in one save. `deleted` are the handles deletePackets was
/// given; a deleted record keeps its values. Records that are not deleted are passed over.
/// Returns the restored records.
QList<PacketEntityRef> restorePackets(ViewContext &context, const QList<PacketEntityRef> &deleted);

/// The editor's save: stores `packet` as a new record (new id, now as its time, traffic 0,
/// the method written as one of "TCP", "UDP", "SSL" as the picker reads it) and deletes
/// every stored packet of the same name, all in one save. The caller refuses packets whose
/// name is empty or whose ports do not fit the store (Packet::hasStorablePorts()).
PacketEntityRef saveEditedPacket(ViewContext &context, const Packet &packet);

/// The stored packets named exactly `name` (case-sensitive), in the list's order.
QList<PacketEntityRef> storedPacketsNamed(ViewContext &context, const QString &name);

/// Whether a traffic record is of something received (rather than sent or failed to send),
/// by the one rule, isReceivedAddress(), on the record as fromEntity reads it.
bool isReceivedRecord(const PacketEntity &record);

/// The packet a traffic record gives for sending again or keeping ("Send again", "Save as
/// packet", send --again, packets --save-record): a new packet without a name, with the
/// record's method and payload (ASCII and HEX as recorded), going to where a sent record went
/// (its address, port and request path) or back to whoever sent a received one (its sender's
/// address and port). The record is read as fromEntity reads it.
Packet packetFromRecord(const PacketEntity &record);

/// The traffic screen's and the command line's clear: the whole traffic log in one statement
/// and one save; stored packets stay. Returns how many records went.
qint64 clearTraffic(ViewContext &context);
