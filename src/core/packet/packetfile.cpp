/*
 * Reads a packet file in bounded chunks, then has PacketArray check it whole; the outcome is a
 * status with an error text, and records are set only on success.
 */
#include "packet/packetfile.h"

#include <algorithm>

namespace {

constexpr qint64 kReadChunk = 1024 * 1024;

} // namespace

std::optional<QByteArray> readAtMost(QFile &file, qint64 limit)
{
    QByteArray bytes;
    if (!file.isSequential())
        bytes.reserve(std::min(file.size(), limit) + 1);
    for (;;) {
        const qsizetype before = bytes.size();
        // One byte past the limit proves the input too long. With a limit of 4, a 4-byte file
        // leaves room for 1 more and the next read finds the end; a fifth byte brings the room to
        // 0.
        const qint64 room = limit + 1 - before;
        if (room == 0)
            return std::nullopt;
        bytes.resize(before + std::min(room, kReadChunk));
        const qint64 got = file.read(bytes.data() + before, bytes.size() - before);
        bytes.resize(before + std::max<qint64>(got, 0));
        if (got <= 0) // the end, or an error that the caller finds in file.error()
            return bytes;
    }
}

PacketFile readPacketFile(const QString &path, bool keepText)
{
    PacketFile result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        result.status = PacketFile::Status::Unreadable;
        result.error = file.errorString();
        return result;
    }
    std::optional<QByteArray> bytes = readAtMost(file, kPacketFileLimit);
    // Checked before the bytes are used, because a read that fails midway still returns what it
    // had got.
    if (file.error() != QFileDevice::NoError) {
        result.status = PacketFile::Status::Unreadable;
        result.error = file.errorString();
        return result;
    }
    if (!bytes) {
        result.status = PacketFile::Status::TooLarge;
        return result;
    }
    PacketArray records = PacketArray::read(std::move(*bytes), &result.error);
    bytes.reset();
    // The error text is the sign of failure, as an empty array is a valid file with no records.
    if (!result.error.isEmpty()) {
        result.status = PacketFile::Status::Undecodable;
        return result;
    }
    result.records = std::move(records);
    // The records hold the text already: the same bytes, not a copy.
    if (keepText)
        result.text = result.records.text();
    return result;
}
