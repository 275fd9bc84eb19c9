#pragma once

#include "packet/packetjson.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <optional>

/// The most a file of packet records may hold: far above any real packet file, and small
/// enough that decoding it stays within memory. A longer input (or an endless one, such as
/// /dev/zero) is refused whole.
inline constexpr qint64 kPacketFileLimit = 64 * 1024 * 1024;

/// The whole of `file`, or nothing when it holds more than `limit` bytes. Reads at most
/// `limit` + 1 bytes, from a file, a pipe or a device alike; a read error is left in
/// file.error().
std::optional<QByteArray> readAtMost(QFile &file, qint64 limit);

/// A file of packet records (a JSON array of PacketJSON, as `wirelark import` reads it).
struct PacketFile {
    enum class Status {
        Ok,
        Unreadable,  ///< `error` is the system's reason
        TooLarge,    ///< more than kPacketFileLimit bytes
        Undecodable, ///< `error` is the decoder's description
    };
    Status status = Status::Ok;
    QString error;
    /// The records, checked whole and decoded one at a time: the file's text and little else.
    PacketArray records;
    /// The file's bytes, kept only when asked for (the packet-set service serves them).
    QByteArray text;
};

/// Reads and decodes the packet records at `path`, within kPacketFileLimit.
PacketFile readPacketFile(const QString &path, bool keepText = false);
