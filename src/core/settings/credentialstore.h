#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class Settings;

/// The cloud password, kept as the item "CLOUDPW_KEY" of the Secret Service (through
/// QtKeychain). Never falls back to a plain file and never logs the secret: when no secret
/// service answers, the callback gets an error text to show.
class CredentialStore : public QObject
{
    Q_OBJECT
public:
    /// `settings` is where an earlier version may have left the password in the clear;
    /// it is moved into the credential store before the first read.
    explicit CredentialStore(Settings &settings, const QString &service = QStringLiteral("Wirelark"),
                             QObject *parent = nullptr);

    /// password: the stored text, empty when there is none; error: empty on success,
    /// otherwise "Password could not be read: " + reason.
    using ReadCallback = std::function<void(const QString &password, const QString &error)>;
    /// error: empty on success, otherwise "Password could not be stored: " + reason.
    using WriteCallback = std::function<void(const QString &error)>;

    void readPassword(ReadCallback done);
    void writePassword(const QString &password, WriteCallback done);

private:
    void migrateThen(std::function<void(const QString &error)> next);

    Settings &m_settings;
    QString m_service;
    bool m_migrated = false;
    bool m_migrating = false;
    /// Reads and writes asked for while the move is under way, run in order once it ends.
    std::vector<std::function<void(const QString &error)>> m_waiting;
};
