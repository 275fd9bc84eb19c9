#pragma once

#include "packet/packet.h"
#include "packet/tls.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

/// One packet as it travels in JSON (the starter set, a set's "packetjson").
struct PacketJSON {
    QString name;
    QString asciistring; // Base64 of the UTF-8 ASCII text, as sent
    QString errorstring;
    QString fromip;
    QString hexstring;
    QString port; // decimal digits in a JSON string
    std::optional<QString> requestpath;
    QString tcporudp;
    QString toip;
    /// "tls": an object of TlsOptions::toJson(); absent for the default trust, as in files
    /// written before it existed.
    std::optional<TlsOptions> tls;

    friend bool operator==(const PacketJSON &, const PacketJSON &) = default;
};

/// One packet set as the packet-set service lists it.
struct PacketJSONSet {
    QString name;
    QString description;
    QString count;
    QString path;
    QString user;
    QString lastupdate;
    QString packetjson; // the text of a JSON array of PacketJSON

    friend bool operator==(const PacketJSONSet &, const PacketJSONSet &) = default;
};

/// Result of decoding a JSON document: the records, or a description of what was wrong and
/// where ("record 2: key \"port\" is not a string"); `error` is empty on success.
template <typename T>
struct Decoded {
    QList<T> values;
    QString error;
    bool ok() const { return error.isEmpty(); }
};

/// RFC 4648 Base64 with the standard alphabet and "=" padding, nothing else (no line
/// breaks, no missing padding); nothing when the text is not that.
std::optional<QByteArray> strictBase64(const QByteArray &text);

/// A JSON array of PacketJSON records, checked whole as decodePacketArray checks it, kept as its
/// text and where each record stands in it. A record is decoded when it is asked for, so a
/// long file costs little more memory than its own bytes (a document of every record at once
/// costs ten times as much).
class PacketArray
{
public:
    /// An empty array.
    PacketArray() = default;
    /// Checks `json` record by record; on failure the array is empty and `error` says what
    /// was wrong and where, in decodePacketArray's words.
    static PacketArray read(QByteArray json, QString *error);

    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }
    /// Record `i` (0 <= i < size()), decoded anew.
    PacketJSON at(qsizetype i) const;
    QList<PacketJSON> toList() const;
    /// The text the records were read from.
    const QByteArray &text() const { return m_text; }

private:
    QByteArray m_text;
    // Where each record's object stands in the text: start and length.
    std::vector<std::pair<qsizetype, qsizetype>> m_spans;
    // The records decoded at once, for a text the record-by-record reading does not take
    // (whitespace or nesting it does not expect): it is read whole, as a document.
    QList<PacketJSON> m_whole;
};

/// A JSON array of PacketJSON objects; one bad record spoils the document. Taken by value, so
/// a caller that moves its text in has it freed as soon as it is parsed.
Decoded<PacketJSON> decodePacketArray(QByteArray json);
/// A JSON array of PacketJSONSet objects.
Decoded<PacketJSONSet> decodePacketSetArray(const QByteArray &json);
/// The packets carried in a set's "packetjson".
Decoded<PacketJSON> decodePackets(const PacketJSONSet &set);

/// A stored packet (traffic 0) made from a JSON record, with a new id and the time now.
/// An "asciistring" that is not valid Base64 or UTF-8 is replaced by hexToAscii of the HEX text.
Packet fromJSON(const PacketJSON &record);

/// The record of a packet in the import format, which fromJSON turns back into the same
/// packet (name, method, addresses, port, request path and both payload forms): the ASCII
/// text as Base64 of its UTF-8, the port as decimal digits, no "requestpath" when it is empty.
PacketJSON toJSON(const Packet &packet);

/// Writes a JSON array of PacketJSON records a piece at a time, in the form decodePacketArray
/// reads, one record per line, so a long list is never held in memory whole.
class PacketArrayEncoder
{
public:
    /// The record's text, after the opening bracket (the first record) or a separator.
    QByteArray encode(const PacketJSON &record);
    /// What closes the array: the closing bracket, with the opening one when no record came.
    QByteArray finish() const;
    qint64 count() const { return m_count; }

private:
    qint64 m_count = 0;
};

/// Reads a resource of the application (":/" + fileName) as a JSON array of PacketJSON;
/// a missing, unreadable or undecodable resource stops the program with its message.
QList<PacketJSON> loadJSON(const QString &fileName);
/// The packets of "starter_set.json", in file order, read anew at every call.
QList<Packet> loadStarterSet();
