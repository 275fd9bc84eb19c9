#pragma once

// The direction and method of a PacketEntity row in SQL, exactly as trafficDirection() and
// trafficMethods() read them. The index PacketEntity_traffic_kind is built on these
// expressions, and SQLite uses an index on expressions only for a query that spells them the
// same way: both take them from here. Internal to src/store.

/// 1 sent, 2 received (toip is "you", any case), 4 failed (an error, not received).
#define WIRELARK_DIRECTION_SQL                                                                                    \
    "(CASE WHEN lower(toip) = 'you' THEN 2 WHEN coalesce(errorstring, '') <> '' THEN 4 ELSE 1 END)"
/// The method words of tcporudp as bits: 1 "tcp", 2 "udp", 4 "ssl", case ignored.
#define WIRELARK_METHOD_SQL                                                                                       \
    "((instr(lower(coalesce(tcporudp, '')), 'tcp') > 0)"                                                          \
    " + 2 * (instr(lower(coalesce(tcporudp, '')), 'udp') > 0)"                                                    \
    " + 4 * (instr(lower(coalesce(tcporudp, '')), 'ssl') > 0))"
/// The search index: a row per traffic record, keyed by its pk, with the payload's ASCII text,
/// its canonical HEX text and its two endpoints ("fromip:fromport toip:port"). Trigrams, so
/// any text of three characters or more is found without reading the log. Its segments are
/// not merged inside the writes, neither a little at a time nor all at once when many have
/// piled up (those merges hold the write lock for tens to hundreds of milliseconds now and
/// then); TrafficIndexer merges a bounded amount after each of its transactions.
#define WIRELARK_TRAFFIC_SEARCH_TABLE                                                                             \
    "CREATE VIRTUAL TABLE main.TrafficSearch USING fts5(ascii, hex, address, tokenize = 'trigram');"             \
    "INSERT INTO main.TrafficSearch (TrafficSearch, rank) VALUES ('automerge', 0);"                            \
    "INSERT INTO main.TrafficSearch (TrafficSearch, rank) VALUES ('crisismerge', 1000)"
