#pragma once

#include <QByteArray>

/// A salted PBKDF2-HMAC-SHA256 digest of a password; the password itself is never kept.
struct PasswordHash {
    QByteArray salt;
    int iterations = 0;
    QByteArray hash;

    bool isValid() const;
};

namespace PasswordHashing {
/// OWASP's advice for PBKDF2-HMAC-SHA256 (2023).
inline constexpr int kDefaultIterations = 600'000;
/// Fewer iterations than this are refused, when hashing and when reading a user file.
inline constexpr int kMinimumIterations = 100'000;
/// More than this would let a crafted user file hold the service for minutes per login.
inline constexpr int kMaximumIterations = 10'000'000;
inline constexpr int kSaltBytes = 16;
inline constexpr int kHashBytes = 32;
} // namespace PasswordHashing

/// `count` bytes from the system's generator, seeded by the kernel.
QByteArray randomBytes(int count);
/// A digest of `password` with a new random salt.
PasswordHash hashPassword(const QByteArray &password, int iterations = PasswordHashing::kDefaultIterations);
/// Whether `password` gives `stored`'s digest; the digests are compared in constant time.
/// Takes as long for a wrong password as for the right one.
bool verifyPassword(const PasswordHash &stored, const QByteArray &password);
/// The work of a digest of `iterations` rounds, its result dropped: what pads a cheaper
/// check to the cost of a dearer one.
void spendIterations(int iterations);
/// Compares two byte strings in time that depends on their lengths only.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);
