#pragma once

#include "store/packetentity.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

struct sqlite3_stmt;

/// What a search of the traffic log keeps: records holding a text, sent, received or failed,
/// by some methods. Each part left empty keeps every record.
struct TrafficFilter {
    /// How a record was recorded; bits, so that several can be chosen at once.
    enum Direction : int { Sent = 1, Received = 2, Failed = 4, AllDirections = 7 };
    /// The method words of a record's method text (methodWords); bits as well, one per
    /// PacketMethod (1 << its value).
    enum Method : int { Tcp = 1, Udp = 2, Ssl = 4, AllMethods = 7 };

    /// Found in the payload's ASCII text, its HEX text (on byte boundaries), an address or a
    /// port, ASCII letters in any case.
    QString text;
    /// Bits of Direction; 0 means every direction.
    int directions = 0;
    /// Bits of Method; 0 means every record, whatever its method.
    int methods = 0;

    bool isActive() const { return !text.isEmpty() || directions != 0 || methods != 0; }
    friend bool operator==(const TrafficFilter &, const TrafficFilter &) = default;
};

/// The direction word ("sent", "received", "failed") as its bit, 0 for any other word.
int trafficDirectionFromName(QStringView name);
/// The method word ("tcp", "udp", "ssl") as its bit, 0 for any other word.
int trafficMethodFromName(QStringView name);

/// A record's direction: received when its toip is "You" (isReceivedAddress), otherwise
/// failed when it carries an error, otherwise sent.
TrafficFilter::Direction trafficDirection(const std::optional<QString> &toip,
                                          const std::optional<QString> &errorstring);
/// The Method bits of a method text, as methodWords reads it.
int trafficMethods(const std::optional<QString> &tcporudp);

/// The canonical HEX text ("de ad") of a searched text made of hexadecimal digits and
/// spaces only, with an even number of digits; nothing otherwise.
std::optional<QString> searchedHex(QStringView text);
/// The canonical HEX text of a record's payload, as the search index keeps it: every byte
/// as two lower-case digits between single spaces, whatever form the record holds.
QString indexedHex(const std::optional<QString> &hexstring);
/// The two endpoints of a record as searched: "fromip:fromport toip:port".
QString indexedAddress(const PacketEntity &record);
/// A text as the search index holds it, and as its phrases look for it: ASCII letters folded
/// to lower case (asciiFolded), as the search compares them.
QString indexedText(QStringView text);
/// A payload's HEX digits as the search index holds them: the canonical HEX text
/// (indexedHex) without its spaces.
QString indexedHexDigits(const std::optional<QString> &hexstring);
/// A record's direction and methods as the search index holds them: "k", the Direction bit
/// and the Method bits, as digits ("k12": sent, UDP).
QString indexedKind(const PacketEntity &record);

/// The one predicate of the search, for a record in memory (a live one that just arrived):
/// what the store's query for `filter` returns. Traffic records only. Built from the same
/// rule table as TrafficSearchSql::predicate().
bool matchesTraffic(const TrafficFilter &filter, const PacketEntity &record);

/// The SQL of the search, over PacketEntity as `e` and the search index TrafficSearch as `s`,
/// built from the rule table that matchesTraffic() reads. Internal to the store.
namespace TrafficSearchSql {

/// A record's direction bit in SQL, exactly as trafficDirection() reads it.
QByteArray direction();
/// A record's Method bits in SQL, exactly as trafficMethods() reads it.
QByteArray methods();
/// The two endpoints in SQL, as indexedAddress() writes them.
QByteArray address();
/// The kind word in SQL, as indexedKind() writes it.
QByteArray kind();

/// The predicate as an SQL condition; parameters :like or :folded, and :hex (bind()).
QByteArray predicate(const TrafficFilter &filter);
/// The keys of the records the text may match: the index's candidates for :match, and every
/// traffic record the indexer has not reached yet. A column `k`.
QByteArray indexedCandidates();
/// The FTS5 query that finds a superset of the text's matches in the index, or nothing when
/// the text is too short for the trigram index (under three characters).
std::optional<QByteArray> indexQuery(const TrafficFilter &filter);
/// The direction and method condition through the PacketEntity_traffic_kind index.
QByteArray kindCondition(const TrafficFilter &filter);
/// Binds :like, :folded, :hex and :match where the statement has them.
void bind(sqlite3_stmt *stmt, const TrafficFilter &filter);
/// Binds a named integer parameter where the statement has it.
void bindInt(sqlite3_stmt *stmt, const char *name, qint64 value);

} // namespace TrafficSearchSql
