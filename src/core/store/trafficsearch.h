#pragma once

// TrafficSearch, the search of the traffic log, in its three parts: the rules (one table from
// which both the SQL condition and the predicate for live records are built), the planner
// that runs a search on the context's connection, and the count on a snapshot of its own.
#include "store/trafficmatchcount.h"
#include "store/trafficsearchplanner.h"
#include "store/trafficsearchrules.h"
