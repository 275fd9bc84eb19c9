/*
 * Turns passwords into salted PBKDF2 digests and checks passwords against them. Hashing, checking
 * and padding all run the same derivation. The salt and the iteration count are kept beside the
 * digest, since checking has to repeat the derivation with both.
 */
#include "setserver/passwordhash.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>


namespace {

QByteArray derive(const QByteArray &password, const QByteArray &salt, int iterations)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, salt, iterations,
                                              PasswordHashing::kHashBytes);
}

} // namespace

bool PasswordHash::isValid() const
{
    // A longer salt is accepted, but the hash must be exactly as long as what derive() gives, or
    // no password could match it.
    return salt.size() >= PasswordHashing::kSaltBytes && hash.size() == PasswordHashing::kHashBytes
        && iterations >= PasswordHashing::kMinimumIterations && iterations <= PasswordHashing::kMaximumIterations;
}

PasswordHash hashPassword(const QByteArray &password, int iterations)
{
    PasswordHash result;
    // Salts must not repeat across runs.
    result.salt = randomBytes(PasswordHashing::kSaltBytes);
    result.iterations = iterations;
    result.hash = derive(password, result.salt, iterations);
    return result;
}

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, '\0');
    for (char &byte : bytes)
        byte = char(QRandomGenerator::system()->bounded(256));
    return bytes;
}

void spendIterations(int iterations)
{
    if (iterations > 0)
        derive(QByteArray(), QByteArray(PasswordHashing::kSaltBytes, '\0'), iterations);
}

bool verifyPassword(const PasswordHash &stored, const QByteArray &password)
{
    return constantTimeEquals(derive(password, stored.salt, stored.iterations), stored.hash);
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    // The loop runs to the end even after a mismatch; stopping early would tell by its time how
    // many leading bytes agree.
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
