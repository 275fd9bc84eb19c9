#pragma once

#include "store/packetentity.h"

class QObject;

/// Where the engine writes the traffic it records, and all it knows of the store: it makes
/// each record here, fills it in, and commits the records it grouped in one go. The store's
/// ViewContext is the one the program uses.
class TrafficSink
{
public:
    /// A new record, written by the next commitTrafficRecords().
    virtual PacketEntityRef createTrafficRecord() = 0;
    /// Writes every record made since the last commit, in one transaction. A failed write
    /// stops the program, as every failed save of the store does.
    virtual void commitTrafficRecords() = 0;
    /// The object whose end is this sink's end: the engine writes nothing here once it is gone.
    virtual QObject *trafficSinkObject() = 0;

protected:
    ~TrafficSink() = default;
};
