#include "settings/credentialstore.h"

#include "settings/settings.h"

#include <qt6keychain/keychain.h>

namespace {

const QString readFailed = QStringLiteral("Password could not be read: ");
const QString storeFailed = QStringLiteral("Password could not be stored: ");

// Jobs are never parented to the store: deleting a job whose Secret Service call is still
// in flight leaves the backend calling back into freed memory. They delete themselves
// once finished, and the store is the connection's context, so a store that is gone is
// simply not called back.
template<typename Job>
Job *makeJob(const QString &service)
{
    auto *job = new Job(service);
    job->setAutoDelete(true);
    // Without a secret service the password is not kept at all, never in a plain file.
    job->setInsecureFallback(false);
    job->setKey(SettingsKey::CloudPassword);
    return job;
}

QString reasonOf(const QKeychain::Job &job)
{
    const QString reason = job.errorString();
    return reason.isEmpty() ? QStringLiteral("the secure credential store gave no reason") : reason;
}

} // namespace

CredentialStore::CredentialStore(Settings &settings, const QString &service, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_service(service)
{
}

void CredentialStore::readPassword(ReadCallback done)
{
    migrateThen([this, done = std::move(done)](const QString &moveError) {
        if (!moveError.isEmpty()) {
            done(QString(), readFailed + moveError);
            return;
        }
        auto *job = makeJob<QKeychain::ReadPasswordJob>(m_service);
        connect(job, &QKeychain::Job::finished, this, [done](QKeychain::Job *finished) {
            const auto *read = static_cast<QKeychain::ReadPasswordJob *>(finished);
            switch (finished->error()) {
            case QKeychain::NoError:
                done(read->textData(), QString());
                break;
            case QKeychain::EntryNotFound:
                // No password saved yet.
                done(QString(), QString());
                break;
            default:
                done(QString(), readFailed + reasonOf(*finished));
                break;
            }
        });
        job->start();
    });
}

void CredentialStore::writePassword(const QString &password, WriteCallback done)
{
    migrateThen([this, password, done = std::move(done)](const QString &moveError) {
        if (!moveError.isEmpty()) {
            done(storeFailed + moveError);
            return;
        }
        auto *job = makeJob<QKeychain::WritePasswordJob>(m_service);
        job->setTextData(password);
        connect(job, &QKeychain::Job::finished, this, [done](QKeychain::Job *finished) {
            done(finished->error() == QKeychain::NoError ? QString() : storeFailed + reasonOf(*finished));
        });
        job->start();
    });
}

// An earlier version kept the password in the settings file. It is moved into the
// credential store once, before the first read or write; the file's copy is removed only
// after the store has taken it, so a failed move loses nothing and is tried again next time.
void CredentialStore::migrateThen(std::function<void(const QString &error)> next)
{
    if (m_migrated) {
        next(QString());
        return;
    }
    m_waiting.push_back(std::move(next));
    if (m_migrating)
        return;

    const auto finish = [this](const QString &error) {
        m_migrating = false;
        m_migrated = error.isEmpty();
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        for (auto &continuation : waiting)
            continuation(error);
    };

    const std::optional<QString> legacy = m_settings.text(SettingsKey::CloudPassword);
    if (!legacy) {
        finish(QString());
        return;
    }
    if (legacy->isEmpty()) {
        // Nothing worth moving; writing it would only blank a password the store may hold.
        m_settings.remove(SettingsKey::CloudPassword);
        finish(QString());
        return;
    }

    m_migrating = true;
    auto *job = makeJob<QKeychain::WritePasswordJob>(m_service);
    job->setTextData(*legacy);
    connect(job, &QKeychain::Job::finished, this, [this, finish](QKeychain::Job *finished) {
        if (finished->error() != QKeychain::NoError) {
            finish(reasonOf(*finished));
            return;
        }
        m_settings.remove(SettingsKey::CloudPassword);
        finish(QString());
    });
    job->start();
}

#include "moc_credentialstore.cpp"
