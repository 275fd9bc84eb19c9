#pragma once

#include "packet/packetjson.h"
#include "settings/credentialstore.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class CloudSetModel;
class PacketNetwork;
class Settings;
class ViewContext;

/// The settings screen: the two servers' ports and switches, their restart, the failure
/// texts of the servers and of the last login, the cloud login with its set list, and the
/// version. Every field is bound to its setting and writes it on every change; the password
/// lives in the credential store, read when the screen opens and written when its editing
/// ends and before a login.
class SettingsController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("application/qmltypes.h")
    Q_MOC_INCLUDE("models/cloudsetmodel.h")
    Q_PROPERTY(ViewContext *viewContext READ viewContext WRITE setViewContext NOTIFY viewContextChanged)
    Q_PROPERTY(PacketNetwork *network READ network WRITE setNetwork NOTIFY networkChanged)
    Q_PROPERTY(Settings *settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(CredentialStore *credentials READ credentials WRITE setCredentials NOTIFY credentialsChanged)

    /// The port fields: what the setting holds, or the text typed since when it was refused.
    /// Writing stores the text only when it is a port the server can take (portProblem()).
    Q_PROPERTY(QString udpPort READ udpPort WRITE setUdpPort NOTIFY udpPortChanged)
    Q_PROPERTY(QString tcpPort READ tcpPort WRITE setTcpPort NOTIFY tcpPortChanged)
    /// Why the typed port was refused (and not stored); empty while the field holds a port.
    Q_PROPERTY(QString udpPortError READ udpPortError NOTIFY udpPortChanged)
    Q_PROPERTY(QString tcpPortError READ tcpPortError NOTIFY tcpPortChanged)
    /// The server's state for the line under its switch: "Listening on 0.0.0.0:5005", "Off",
    /// or why it could not start, naming the server and the port.
    Q_PROPERTY(QString udpState READ udpState NOTIFY udpStateChanged)
    Q_PROPERTY(QString tcpState READ tcpState NOTIFY tcpStateChanged)
    /// The state is a failure to start.
    Q_PROPERTY(bool udpFailed READ udpFailed NOTIFY udpStateChanged)
    Q_PROPERTY(bool tcpFailed READ tcpFailed NOTIFY tcpStateChanged)
    /// Writing a switch stores it, then runs serverToggled (its log line, then a restart).
    Q_PROPERTY(bool udpOn READ udpOn WRITE setUdpOn NOTIFY udpOnChanged)
    Q_PROPERTY(bool tcpOn READ tcpOn WRITE setTcpOn NOTIFY tcpOnChanged)
    Q_PROPERTY(QString udpError READ udpError NOTIFY udpErrorChanged)
    Q_PROPERTY(QString tcpError READ tcpError NOTIFY tcpErrorChanged)
    Q_PROPERTY(QString cloudError READ cloudError NOTIFY cloudErrorChanged)
    Q_PROPERTY(QString cloudUsername READ cloudUsername WRITE setCloudUsername NOTIFY cloudUsernameChanged)
    /// The password as the field shows it; kept in memory until written to the credential store.
    Q_PROPERTY(QString cloudPassword READ cloudPassword WRITE setCloudPassword NOTIFY cloudPasswordChanged)
    /// Why the password could not be read or stored, in plain words (a missing Secret Service
    /// says what to do); empty when all is well.
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY passwordErrorChanged)
    Q_PROPERTY(bool showCloudUI READ showCloudUI WRITE setShowCloudUI NOTIFY showCloudUIChanged)
    Q_PROPERTY(bool showUNPWAlert READ showUNPWAlert WRITE setShowUNPWAlert NOTIFY showUNPWAlertChanged)
    /// True while a login waits for the service.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    /// The sets of the last successful login.
    Q_PROPERTY(CloudSetModel *packetSets READ packetSets CONSTANT)
    /// The application's version; the footer shows only when there is one.
    Q_PROPERTY(QString appver READ appver CONSTANT)
    /// The maker notice, then "Version: " and the version; empty without a version.
    Q_PROPERTY(QString footer READ footer CONSTANT)
public:
    explicit SettingsController(QObject *parent = nullptr);
    ~SettingsController() override;

    ViewContext *viewContext() const { return m_viewContext; }
    void setViewContext(ViewContext *context);
    PacketNetwork *network() const { return m_network; }
    void setNetwork(PacketNetwork *network);
    Settings *settings() const { return m_settings; }
    void setSettings(Settings *settings);
    CredentialStore *credentials() const { return m_credentials; }
    /// Reads the stored password into the field (once the store is given).
    void setCredentials(CredentialStore *credentials);

    QString udpPort() const;
    void setUdpPort(const QString &port);
    QString tcpPort() const;
    void setTcpPort(const QString &port);
    bool udpOn() const;
    void setUdpOn(bool on);
    bool tcpOn() const;
    void setTcpOn(bool on);
    QString udpPortError() const { return m_udpTyped ? portProblem(*m_udpTyped) : QString(); }
    QString tcpPortError() const { return m_tcpTyped ? portProblem(*m_tcpTyped) : QString(); }
    QString udpState() const;
    QString tcpState() const;
    bool udpFailed() const;
    bool tcpFailed() const;
    QString udpError() const;
    QString tcpError() const;
    QString cloudError() const;
    QString cloudUsername() const;
    void setCloudUsername(const QString &name);
    QString cloudPassword() const { return m_password; }
    void setCloudPassword(const QString &password);
    QString passwordError() const { return m_passwordError; }
    bool showCloudUI() const { return m_showCloudUI; }
    void setShowCloudUI(bool show);
    bool showUNPWAlert() const { return m_showUNPWAlert; }
    void setShowUNPWAlert(bool show);
    bool busy() const { return m_busy; }
    CloudSetModel *packetSets() const { return m_packetSets.get(); }
    QString appver() const;
    QString footer() const;

    /// Why `text` is no port a server can take, empty when it is one: digits alone, from 0
    /// (the system chooses) to 64999 (the engine puts 5005 in place of larger ones).
    static QString portProblem(const QString &text);
    /// The line for a server that failed to start on `port`, from the engine's error text.
    static QString startFailureText(const QString &server, quint16 port, const QString &error);
    /// A credential store's error as the screen says it: a missing Secret Service in plain
    /// words with what to do, any other error as it came.
    static QString plainPasswordError(const QString &error);

    /// A switch changed: logs "<label>:true" or ":false", attaches the store to the engine and
    /// restarts the listeners, which reread all four server settings.
    Q_INVOKABLE void serverToggled(bool value, const QString &label);
    /// A port field took the keyboard: what both port settings hold now is what a refused
    /// text puts back (typing "99999" stores 9, 99, 999 and 9999 on the way).
    Q_INVOKABLE void portEditingStarted();
    /// Restarts the listeners with whatever the settings hold now.
    Q_INVOKABLE void saveSettings();
    /// The user name committed with Return: reduced to its letters and digits, lowercased.
    Q_INVOKABLE void commitUsername();
    /// The password's editing ended: writes it to the credential store when it changed.
    Q_INVOKABLE void commitPassword();
    /// Asks the cloud service for the user's sets (up to 5 s); alerts instead when the user
    /// name or the password is empty.
    Q_INVOKABLE void login();
    /// The login's completion: the error text to show, or the sets received.
    void loginFinished(const QString &error, const QList<PacketJSONSet> &sets);

Q_SIGNALS:
    void viewContextChanged();
    void networkChanged();
    void settingsChanged();
    void credentialsChanged();
    void udpPortChanged();
    void tcpPortChanged();
    void udpOnChanged();
    void tcpOnChanged();
    void udpErrorChanged();
    void tcpErrorChanged();
    void udpStateChanged();
    void tcpStateChanged();
    void cloudErrorChanged();
    void cloudUsernameChanged();
    void cloudPasswordChanged();
    void passwordErrorChanged();
    void showCloudUIChanged();
    void showUNPWAlertChanged();
    void busyChanged();
    /// A password write ended (error empty on success).
    void passwordWritten(const QString &error);
    /// The stored password has been read into the field (error empty on success).
    void passwordRead(const QString &error);

private:
    void setPasswordError(const QString &error);
    QString stateOf(bool udp) const;
    void setBusy(bool busy);

    QPointer<ViewContext> m_viewContext;
    QPointer<PacketNetwork> m_network;
    QPointer<Settings> m_settings;
    QPointer<CredentialStore> m_credentials;
    std::unique_ptr<CloudSetModel> m_packetSets;
    QString m_password;
    // A port text the field shows that was refused, until a valid one or the setting replaces it.
    std::optional<QString> m_udpTyped;
    std::optional<QString> m_tcpTyped;
    // The port settings as the field's editing found them.
    std::optional<QString> m_udpAtStart;
    std::optional<QString> m_tcpAtStart;
    // What the credential store holds, as far as this screen knows; a write is needed when
    // the field differs from it.
    QString m_storedPassword;
    bool m_passwordTyped = false;
    QString m_passwordError;
    bool m_showCloudUI = false;
    bool m_showUNPWAlert = false;
    bool m_busy = false;
};
