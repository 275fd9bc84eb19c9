#pragma once

#include "store/trafficsearch.h"
#include "store/viewcontext.h"

#include <QString>

namespace Cli {

/// `log --pcapng FILE`: the records `log` prints, those matching `filter`, taken from the
/// same walk over the log (forEachTrafficRecord), written as a pcapng capture, oldest first ("-" writes to stdout). Says on
/// stderr how many were exported and what was left out; returns the exit status.
int writeLogAsPcapng(ViewContext &context, const TrafficFilter &filter, qint64 limit, const QString &file);

} // namespace Cli
