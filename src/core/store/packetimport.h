#pragma once

#include "packet/packet.h"
#include "packet/packetjson.h"
#include "store/packetentity.h"

#include <QList>
#include <QString>

class ViewContext;

/// Stores the packets of a set, each replacing the stored packets of the same name (exact,
/// case-sensitive; nameless packets are never deleted), one save per record. Their TLS
/// options keep the pin, "no verification" and the host name, never a path of this machine
/// (CA file, client certificate or key): a set is someone else's. Returns the
/// decoding error text ("Error:" + description) when "packetjson" does not decode, in which
/// case nothing is stored; an empty text on success.
QString importSet(ViewContext &context, const PacketJSONSet &set);
/// The same for records already decoded (an imported file), or checked and decoded one at a
/// time (a large file: one record in memory at a time besides the text).
void importPackets(ViewContext &context, const QList<PacketJSON> &records);
void importPackets(ViewContext &context, const PacketArray &records);
/// The stored packets that importing `records` would replace (those of a name among them),
/// in the list's order, each once.
QList<PacketEntityRef> storedPacketsReplacedBy(ViewContext &context, const QList<PacketJSON> &records);
QList<PacketEntityRef> storedPacketsReplacedBy(ViewContext &context, const PacketArray &records);
/// Stores the starter set as the packet list's "Import samples" does: no replacing, a new
/// id per record, one save per record.
void importSamples(ViewContext &context);
