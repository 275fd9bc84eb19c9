/*
 * Turns passwords into salted PBKDF2-SHA256 hashes and checks passwords against stored ones. Both
 * paths go through derive(), so equal password, salt and iteration count give equal bytes. A
 * result carries its own salt and count, so hashes made with another count still verify.
 */
#include "server/passwordhash.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>

#include <array>

namespace {

QByteArray derive(const QByteArray &password, const QByteArray &salt, int iterations)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, salt, iterations,
                                              PasswordHashing::kHashBytes);
}

} // namespace

bool PasswordHash::isValid() const
{
    // A longer salt is accepted, but the hash size must match exactly, because derive() asks for
    // kHashBytes.
    return salt.size() >= PasswordHashing::kSaltBytes && hash.size() == PasswordHashing::kHashBytes
        && iterations >= PasswordHashing::kMinimumIterations && iterations <= PasswordHashing::kMaximumIterations;
}

PasswordHash hashPassword(const QByteArray &password, int iterations)
{
    PasswordHash result;
    // The system's generator, seeded by the kernel: salts must not repeat across runs.
    std::array<quint32, PasswordHashing::kSaltBytes / sizeof(quint32)> words;
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    result.salt = QByteArray(reinterpret_cast<const char *>(words.data()), PasswordHashing::kSaltBytes);
    result.iterations = iterations;
    result.hash = derive(password, result.salt, iterations);
    return result;
}

bool verifyPassword(const PasswordHash &stored, const QByteArray &password)
{
    return constantTimeEquals(derive(password, stored.salt, stored.iterations), stored.hash);
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Gathers differing bits over the full length, so the time taken does not show where the first
    // mismatch lies: 0x41 ^ 0x43 leaves 0x02 set whatever follows.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
