#pragma once

#include "store/packetentity.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

struct sqlite3;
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
/// The canonical HEX text of a record's payload, as the search's predicate compares it: every
/// byte as two lower-case digits between single spaces, whatever form the record holds.
QString indexedHex(const std::optional<QString> &hexstring);

/// A record's kind as the search index tells kinds apart: its direction and its Method bits
/// as one number, 0 to 23 (8 * (direction / 2) + methods).
constexpr int trafficKind(int direction, int methods)
{
    return 8 * (direction / 2) + methods;
}
/// Texts of the search index as written for the records of one kind: ASCII letters folded to
/// lower case (asciiFolded), as the search compares them, and then every ASCII character
/// moved into the kind's own block of the Private Use Area (U+E000 + 128 * kind + the
/// character). A text's trigrams are then terms of that kind alone, so a text and a filter
/// meet inside the index: a common text whose records all fail the filter has no term in the
/// filter's kinds at all. Other characters stay as they are (a record holding Private Use
/// characters may come up for another kind's text, and the predicate leaves it out).
QString searchAlphabet(int kind, QStringView text);
/// What the index ends each text with (U+0001 twice, which no text written in a kind's
/// alphabet holds), so that a text of one or two characters at a field's end begins a
/// trigram too, as it does anywhere else.
inline constexpr char16_t kSearchTextEnd = u'\x01';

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
/// The two endpoints in SQL ("fromip:fromport toip:port"), as the search reads them.
QByteArray address();
/// The kind (trafficKind()) in SQL.
QByteArray kind();

/// The columns of a record's row in the search index (rowid, ascii, bytes, address), in SQL
/// over PacketEntity as `e`, for an INSERT ... SELECT: the ASCII text, the payload's bytes as
/// ASCII text with escapes where they differ from it (otherwise nothing: a HEX text is looked
/// for as those bytes' ASCII text), and the endpoints, each in the alphabet of the record's
/// kind with the end marks. Needs StoreSchema::registerFunctions().
QByteArray indexedRow();

/// The predicate as an SQL condition; parameters :like or :folded, and :hex (bind()).
QByteArray predicate(const TrafficFilter &filter);
/// The keys of the records the text may match: the index's candidates for :match, and every
/// traffic record the indexer has not reached yet. A column `k`.
QByteArray indexedCandidates();
/// Most index entries a text of one or two characters may have for the index to narrow it;
/// past that, its records are many and the newest rows come first.
constexpr qint64 kShortTextEntries = 20000;
/// The FTS5 query (:match) that finds a superset of the matches of the filter's text among
/// the records of the filter's kinds, or nothing when the index does not narrow them: no
/// text, or a text of one or two characters whose index terms (the trigrams that begin with
/// it, read from the index's vocabulary on `db`) hold more than kShortTextEntries entries.
/// Read it in the same transaction as the query it is bound to: a record indexed meanwhile
/// may bring a term of its own.
std::optional<QByteArray> indexQuery(sqlite3 *db, const TrafficFilter &filter);
/// The direction and method condition through the PacketEntity_traffic_kind index.
QByteArray kindCondition(const TrafficFilter &filter);
/// Binds :like, :folded and :hex where the statement has them, and :match to `match`.
void bind(sqlite3_stmt *stmt, const TrafficFilter &filter, const std::optional<QByteArray> &match = std::nullopt);
/// Binds a named integer parameter where the statement has it.
void bindInt(sqlite3_stmt *stmt, const char *name, qint64 value);

} // namespace TrafficSearchSql
