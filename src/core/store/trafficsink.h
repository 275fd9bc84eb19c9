#pragma once

#include "store/packetentity.h"

#include <QList>

#include <functional>

class QObject;

/// Where the engine writes the traffic it records, and all it knows of the store: it makes
/// each record here, fills it in, and commits the records it grouped in one go. The store's
/// ViewContext is the one the program uses.
class TrafficSink
{
public:
    /// A new record, written once it is handed to writeTrafficRecords(); no other save
    /// writes it.
    virtual PacketEntityRef createTrafficRecord() = 0;
    /// Writes `records` (made here, filled in, and changed by nobody from now on) after the
    /// ones handed over before, and returns without waiting for the file; `committed` runs
    /// on this thread once they are committed, and only then do they take their keys and
    /// join the store's view. A failed write stops the program, as every failed save of the
    /// store does.
    virtual void writeTrafficRecords(QList<PacketEntityRef> records,
                                     std::function<void(const QList<PacketEntityRef> &)> committed) = 0;
    /// Returns once every record handed over is committed (and its `committed` has run).
    virtual void flushTrafficRecords() = 0;
    /// The object whose end is this sink's end: the engine writes nothing here once it is gone.
    virtual QObject *trafficSinkObject() = 0;

protected:
    ~TrafficSink() = default;
};
