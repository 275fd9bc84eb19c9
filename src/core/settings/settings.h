#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QSettings;

/// The preferences keys, spelled as stored.
namespace SettingsKey {
inline const QString UdpPort = QStringLiteral("UDPPORT_KEY");
inline const QString TcpPort = QStringLiteral("TCPPORT_KEY");
inline const QString UdpOn = QStringLiteral("UDPON_KEY");
inline const QString TcpOn = QStringLiteral("TCPON_KEY");
inline const QString UdpBindError = QStringLiteral("UDPBINDERROR_KEY");
/// The multicast groups the UDP server joins: "GROUP[%IFACE]" texts separated by commas or
/// spaces (parseMulticastJoins).
inline const QString UdpGroups = QStringLiteral("UDPGROUPS_KEY");
/// Why the UDP server's last start joined not every group; empty when it joined them all.
inline const QString UdpJoinError = QStringLiteral("UDPJOINERROR_KEY");
inline const QString TcpBindError = QStringLiteral("TCP_BINDERROR_KEY");
inline const QString CloudUsername = QStringLiteral("CLOUDUN_KEY");
inline const QString CloudPassword = QStringLiteral("CLOUDPW_KEY"); ///< credential store only
inline const QString CloudError = QStringLiteral("CLOUD_ERROR_KEY");
inline const QString RenderMode = QStringLiteral("RENDERMODE_KEY");
/// The window's size when it was last closed ("WIDTHxHEIGHT").
inline const QString WindowSize = QStringLiteral("WINDOWSIZE_KEY");
/// Seconds without traffic after which a session that stays open is closed; 0: never.
inline const QString SessionIdle = QStringLiteral("SESSIONIDLE_KEY");
} // namespace SettingsKey

/// The idle time-out of sessions while the settings hold none: five minutes.
inline constexpr int kDefaultSessionIdleSeconds = 300;

/// A settings object over QSettings; the program's one is its AppContext's. Keys hold nothing until written (no
/// registered defaults); each typed getter applies the default of its key. Every write is
/// persisted at once and signalled, whoever made it, so a screen shows an engine-written
/// error immediately.
class Settings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString udpPort READ udpPort WRITE setUdpPort NOTIFY udpPortChanged)
    Q_PROPERTY(QString tcpPort READ tcpPort WRITE setTcpPort NOTIFY tcpPortChanged)
    Q_PROPERTY(bool udpOn READ udpOn WRITE setUdpOn NOTIFY udpOnChanged)
    Q_PROPERTY(bool tcpOn READ tcpOn WRITE setTcpOn NOTIFY tcpOnChanged)
    Q_PROPERTY(QString udpBindError READ udpBindError NOTIFY udpBindErrorChanged)
    Q_PROPERTY(QString tcpBindError READ tcpBindError NOTIFY tcpBindErrorChanged)
    Q_PROPERTY(QString udpGroups READ udpGroups WRITE setUdpGroups NOTIFY udpGroupsChanged)
    Q_PROPERTY(QString udpJoinError READ udpJoinError NOTIFY udpJoinErrorChanged)
    Q_PROPERTY(QString cloudUsername READ cloudUsername WRITE setCloudUsername NOTIFY cloudUsernameChanged)
    Q_PROPERTY(QString cloudError READ cloudError WRITE setCloudError NOTIFY cloudErrorChanged)
    Q_PROPERTY(QString renderMode READ renderMode WRITE setRenderMode NOTIFY renderModeChanged)
    Q_PROPERTY(int sessionIdleSeconds READ sessionIdleSeconds WRITE setSessionIdleSeconds NOTIFY sessionIdleSecondsChanged)
public:
    /// The application's settings (on Linux ~/.config/Wirelark/Wirelark.conf).
    explicit Settings(QObject *parent = nullptr);
    /// Settings kept in the INI file `fileName` (tests).
    explicit Settings(const QString &fileName, QObject *parent = nullptr);
    ~Settings() override;

    std::optional<QString> text(const QString &key) const;
    /// The boolean stored under `key`, or `fallback` when the key holds nothing.
    bool boolean(const QString &key, bool fallback) const;
    bool settingExists(const QString &key) const;
    void setText(const QString &key, const QString &value);
    void setBoolean(const QString &key, bool value);
    void remove(const QString &key);

    QString udpPort() const;      // "5005"
    QString tcpPort() const;      // "5005"
    bool udpOn() const;           // true
    bool tcpOn() const;           // true
    QString udpBindError() const; // ""
    QString tcpBindError() const; // ""
    QString udpGroups() const;    // ""
    QString udpJoinError() const; // ""
    QString cloudUsername() const;
    QString cloudError() const;
    /// The stored text, as written: a RenderMode's raw value (renderModeFromRawValue() reads
    /// it), or any other text, which is kept and shows no payload.
    QString renderMode() const;   // "ascii"
    /// The idle time-out of sessions in seconds, 0 for never; kDefaultSessionIdleSeconds for
    /// a key that holds nothing or no whole number of seconds.
    int sessionIdleSeconds() const;

    void setUdpPort(const QString &value);
    void setTcpPort(const QString &value);
    void setUdpOn(bool value);
    void setTcpOn(bool value);
    void setUdpGroups(const QString &value);
    void setCloudUsername(const QString &value);
    void setCloudError(const QString &value);
    void setRenderMode(const QString &value);
    /// Negative values are stored as 0 (never).
    void setSessionIdleSeconds(int seconds);

    /// The underlying QSettings file name.
    QString fileName() const;

Q_SIGNALS:
    /// Any key written or removed.
    void valueChanged(const QString &key);
    void udpPortChanged();
    void tcpPortChanged();
    void udpOnChanged();
    void tcpOnChanged();
    void udpBindErrorChanged();
    void tcpBindErrorChanged();
    void udpGroupsChanged();
    void udpJoinErrorChanged();
    void cloudUsernameChanged();
    void cloudErrorChanged();
    void renderModeChanged();
    void sessionIdleSecondsChanged();

private:
    void notify(const QString &key);
    std::unique_ptr<QSettings> m_settings;
};
