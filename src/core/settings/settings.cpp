#include "settings/settings.h"

#include "packet/rendermode.h"

#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QSettings>
#include <QVariant>

namespace {

// Every live Settings object by file, so a write through one object is signalled by all
// objects over the same file: a screen observing its own instance still sees what the
// engine wrote through another. Everything runs on the main thread, so no lock.
QHash<QString, QList<Settings *>> &liveSettings()
{
    static QHash<QString, QList<Settings *>> objects;
    return objects;
}

// Two names for one file (relative and absolute) must meet in one entry.
QString registryKey(const QSettings &settings)
{
    return QFileInfo(settings.fileName()).absoluteFilePath();
}

void warnIfNotSaved(const QSettings &settings, const QString &key)
{
    if (settings.status() != QSettings::NoError)
        qWarning("Settings: %s could not be saved to %s", qPrintable(key),
                 qPrintable(settings.fileName()));
}

} // namespace

Settings::Settings(QObject *parent)
    : QObject(parent)
    // The native form: on Linux the INI file ~/.config/Wirelark/Wirelark.conf.
    , m_settings(std::make_unique<QSettings>(QStringLiteral("Wirelark"), QStringLiteral("Wirelark")))
{
    liveSettings()[registryKey(*m_settings)].append(this);
}

Settings::Settings(const QString &fileName, QObject *parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(fileName, QSettings::IniFormat))
{
    liveSettings()[registryKey(*m_settings)].append(this);
}

Settings::~Settings()
{
    auto &objects = liveSettings();
    auto it = objects.find(registryKey(*m_settings));
    if (it != objects.end()) {
        it->removeAll(this);
        if (it->isEmpty())
            objects.erase(it);
    }
}

std::optional<QString> Settings::text(const QString &key) const
{
    const QVariant value = m_settings->value(key);
    if (!value.isValid())
        return std::nullopt;
    // An INI value written by hand as `a, b` reads back as a list; keep it as the text it was.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QStringLiteral(", "));
    return value.toString();
}

bool Settings::boolean(const QString &key, bool fallback) const
{
    const QVariant value = m_settings->value(key);
    if (!value.isValid())
        return fallback;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // INI keeps booleans as text. Only the spellings a boolean is written as count; any other
    // text (say "yes" or "off" edited into the file) is not a boolean, so the key's default
    // applies rather than QVariant's "every non-empty text but 'false' and '0' is true".
    const QString word = value.toString().trimmed().toLower();
    if (word == QLatin1String("true") || word == QLatin1String("1"))
        return true;
    if (word == QLatin1String("false") || word == QLatin1String("0"))
        return false;
    return fallback;
}

bool Settings::settingExists(const QString &key) const
{
    return m_settings->contains(key);
}

void Settings::setText(const QString &key, const QString &value)
{
    if (key == SettingsKey::CloudPassword) {
        // The password belongs in the credential store; the settings file is plain text.
        qWarning("Settings: refusing to write %s to the settings file; it is kept in the "
                 "credential store", qPrintable(key));
        return;
    }
    const bool changed = text(key) != value;
    m_settings->setValue(key, value);
    m_settings->sync();
    warnIfNotSaved(*m_settings, key);
    if (changed)
        notify(key);
}

void Settings::setBoolean(const QString &key, bool value)
{
    if (key == SettingsKey::CloudPassword) {
        qWarning("Settings: refusing to write %s to the settings file; it is kept in the "
                 "credential store", qPrintable(key));
        return;
    }
    const QVariant before = m_settings->value(key);
    const bool changed = !before.isValid() || boolean(key, !value) != value;
    m_settings->setValue(key, value);
    m_settings->sync();
    warnIfNotSaved(*m_settings, key);
    if (changed)
        notify(key);
}

void Settings::remove(const QString &key)
{
    if (!m_settings->contains(key))
        return;
    m_settings->remove(key);
    m_settings->sync();
    warnIfNotSaved(*m_settings, key);
    notify(key);
}

QString Settings::udpPort() const { return text(SettingsKey::UdpPort).value_or(QStringLiteral("5005")); }
QString Settings::tcpPort() const { return text(SettingsKey::TcpPort).value_or(QStringLiteral("5005")); }
bool Settings::udpOn() const { return boolean(SettingsKey::UdpOn, true); }
bool Settings::tcpOn() const { return boolean(SettingsKey::TcpOn, true); }
QString Settings::udpBindError() const { return text(SettingsKey::UdpBindError).value_or(QString()); }
QString Settings::tcpBindError() const { return text(SettingsKey::TcpBindError).value_or(QString()); }
QString Settings::udpGroups() const { return text(SettingsKey::UdpGroups).value_or(QString()); }
QString Settings::udpJoinError() const { return text(SettingsKey::UdpJoinError).value_or(QString()); }
QString Settings::cloudUsername() const { return text(SettingsKey::CloudUsername).value_or(QString()); }
QString Settings::cloudError() const { return text(SettingsKey::CloudError).value_or(QString()); }
QString Settings::renderMode() const { return text(SettingsKey::RenderMode).value_or(rawValue(RenderMode::Ascii)); }

int Settings::sessionIdleSeconds() const
{
    bool ok = false;
    const int seconds = text(SettingsKey::SessionIdle).value_or(QString()).toInt(&ok);
    return ok && seconds >= 0 ? seconds : kDefaultSessionIdleSeconds;
}

void Settings::setSessionIdleSeconds(int seconds)
{
    const QString value = QString::number(std::max(0, seconds));
    if (text(SettingsKey::SessionIdle) != value)
        setText(SettingsKey::SessionIdle, value);
}

void Settings::setUdpPort(const QString &value) { setText(SettingsKey::UdpPort, value); }
void Settings::setTcpPort(const QString &value) { setText(SettingsKey::TcpPort, value); }
void Settings::setUdpOn(bool value) { setBoolean(SettingsKey::UdpOn, value); }
void Settings::setTcpOn(bool value) { setBoolean(SettingsKey::TcpOn, value); }
void Settings::setUdpGroups(const QString &value) { setText(SettingsKey::UdpGroups, value); }
void Settings::setCloudUsername(const QString &value) { setText(SettingsKey::CloudUsername, value); }
void Settings::setCloudError(const QString &value) { setText(SettingsKey::CloudError, value); }
void Settings::setRenderMode(const QString &value) { setText(SettingsKey::RenderMode, value); }

QString Settings::fileName() const
{
    return m_settings->fileName();
}

void Settings::notify(const QString &key)
{
    // Copies: a slot may create or destroy Settings objects, this one included.
    const QString file = registryKey(*m_settings);
    const QList<Settings *> objects = liveSettings().value(file);
    for (Settings *object : objects) {
        if (!liveSettings().value(file).contains(object))
            continue;
        Q_EMIT object->valueChanged(key);
        if (key == SettingsKey::UdpPort)
            Q_EMIT object->udpPortChanged();
        else if (key == SettingsKey::TcpPort)
            Q_EMIT object->tcpPortChanged();
        else if (key == SettingsKey::UdpOn)
            Q_EMIT object->udpOnChanged();
        else if (key == SettingsKey::TcpOn)
            Q_EMIT object->tcpOnChanged();
        else if (key == SettingsKey::UdpBindError)
            Q_EMIT object->udpBindErrorChanged();
        else if (key == SettingsKey::TcpBindError)
            Q_EMIT object->tcpBindErrorChanged();
        else if (key == SettingsKey::UdpGroups)
            Q_EMIT object->udpGroupsChanged();
        else if (key == SettingsKey::UdpJoinError)
            Q_EMIT object->udpJoinErrorChanged();
        else if (key == SettingsKey::CloudUsername)
            Q_EMIT object->cloudUsernameChanged();
        else if (key == SettingsKey::CloudError)
            Q_EMIT object->cloudErrorChanged();
        else if (key == SettingsKey::RenderMode)
            Q_EMIT object->renderModeChanged();
        else if (key == SettingsKey::SessionIdle)
            Q_EMIT object->sessionIdleSecondsChanged();
    }
}

// Keeps this class's meta-object code in this object file, so linking Settings alone
// does not drag in every other class of the library.
#include "moc_settings.cpp"
