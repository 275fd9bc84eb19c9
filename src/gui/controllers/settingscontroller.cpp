/*
 * Backs the settings screen: server ports and switches, their listening state, and the cloud login
 * with its password. Most values live in Settings and are read through on each call, with its
 * change signals forwarded, so writes from elsewhere show up too. The exceptions are port texts
 * that were refused, kept here so the field can show them, and the password, which goes to the
 * credential store. Switching a server stores the value and then restarts the engine's listeners.
 * A login commits the password, fetches the packet sets and opens the cloud view if there are sets
 * to show. Callbacks handed to the store and the fetch hold a QPointer, because the screen may be
 * gone when they run.
 */
#include "controllers/settingscontroller.h"

#include "engine/cloudclient.h"
#include "engine/packetnetwork.h"
#include "settings/credentialstore.h"
#include "store/persistence.h"
#include "settings/settings.h"
#include "models/cloudsetmodel.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcSettingsScreen, "wirelark.settings")

SettingsController::SettingsController(QObject *parent)
    : QObject(parent)
    , m_packetSets(std::make_unique<CloudSetModel>())
{
    connect(m_packetSets.get(), &CloudSetModel::imported, this, [this] { setShowCloudUI(false); });
    // A set whose packets do not decode: said where a failed login is said.
    connect(m_packetSets.get(), &CloudSetModel::importFailed, this, [this](const QString &error) {
        setShowCloudUI(false);
        if (m_settings)
            m_settings->setCloudError(error);
    });
}

// The typed flag keeps a password that was only read, or never arrived, from being written back.
SettingsController::~SettingsController()
{
    // The screen went before the field's editing ended: the password is still kept. The
    // credential store outlives the screen; a failure is logged (never the password).
    if (m_credentials && m_passwordTyped && m_password != m_storedPassword) {
        // The callback captures nothing, because this controller no longer exists once the
        // destructor is through.
        m_credentials->writePassword(m_password, [](const QString &error) {
            if (!error.isEmpty())
                qCWarning(lcSettingsScreen).noquote() << error;
        });
    }
}

void SettingsController::setViewContext(ViewContext *context)
{
    if (m_viewContext == context)
        return;
    m_viewContext = context;
    // The set model gets the same context, so both always change together.
    m_packetSets->setViewContext(context);
    Q_EMIT viewContextChanged();
}

void SettingsController::setNetwork(PacketNetwork *network)
{
    if (m_network == network)
        return;
    if (m_network)
        disconnect(m_network, nullptr, this, nullptr);
    m_network = network;
    if (network) {
        // The state lines read the bound ports from the engine, so they are out of date as soon as
        // the listeners restart.
        connect(network, &PacketNetwork::listenersRestarted, this, &SettingsController::udpStateChanged);
        connect(network, &PacketNetwork::listenersRestarted, this, &SettingsController::tcpStateChanged);
    }
    Q_EMIT networkChanged();
    Q_EMIT udpStateChanged();
    Q_EMIT tcpStateChanged();
}

void SettingsController::setSettings(Settings *settings)
{
    if (m_settings == settings)
        return;
    if (m_settings)
        disconnect(m_settings, nullptr, this, nullptr);
    m_settings = settings;
    if (settings) {
        // Whoever writes a key (the engine its bind errors), the screen follows.
        // A port written elsewhere replaces what was refused here.
        connect(settings, &Settings::udpPortChanged, this, [this] {
            // Reset before the signal, or udpPort() would still hand the refused text to whoever
            // rereads it.
            m_udpTyped.reset();
            Q_EMIT udpPortChanged();
        });
        connect(settings, &Settings::tcpPortChanged, this, [this] {
            m_tcpTyped.reset();
            Q_EMIT tcpPortChanged();
        });
        connect(settings, &Settings::udpOnChanged, this, &SettingsController::udpOnChanged);
        connect(settings, &Settings::tcpOnChanged, this, &SettingsController::tcpOnChanged);
        connect(settings, &Settings::udpBindErrorChanged, this, &SettingsController::udpErrorChanged);
        connect(settings, &Settings::tcpBindErrorChanged, this, &SettingsController::tcpErrorChanged);
        // A bind error feeds two properties: the error itself and the state line, which stateOf()
        // builds from it.
        connect(settings, &Settings::udpBindErrorChanged, this, &SettingsController::udpStateChanged);
        connect(settings, &Settings::tcpBindErrorChanged, this, &SettingsController::tcpStateChanged);
        connect(settings, &Settings::cloudErrorChanged, this, &SettingsController::cloudErrorChanged);
        connect(settings, &Settings::cloudUsernameChanged, this, &SettingsController::cloudUsernameChanged);
    }
    Q_EMIT settingsChanged();
    // Every getter behind these signals reads Settings or falls back to a default without it, so a
    // new or null object can change all of them at once.
    for (auto changed : {&SettingsController::udpPortChanged, &SettingsController::tcpPortChanged,
                         &SettingsController::udpOnChanged, &SettingsController::tcpOnChanged,
                         &SettingsController::udpErrorChanged, &SettingsController::tcpErrorChanged,
                         &SettingsController::cloudErrorChanged, &SettingsController::cloudUsernameChanged,
                         &SettingsController::udpStateChanged, &SettingsController::tcpStateChanged})
        Q_EMIT(this->*changed)();
}

void SettingsController::setCredentials(CredentialStore *credentials)
{
    if (m_credentials == credentials)
        return;
    m_credentials = credentials;
    Q_EMIT credentialsChanged();
    if (!credentials)
        return;
    // The store may answer after the screen has closed; the callback then finds a null pointer and
    // stops.
    QPointer<SettingsController> self(this);
    credentials->readPassword([self](const QString &password, const QString &error) {
        if (!self)
            return;
        // Also run on success: an empty error passes through unchanged and clears the one shown
        // before.
        self->setPasswordError(plainPasswordError(error));
        if (error.isEmpty()) {
            // Recorded even if the user has typed already, so commitPassword() compares the typed
            // text with what the store really holds.
            self->m_storedPassword = password;
            // What the user typed meanwhile wins over what was stored.
            if (!self->m_passwordTyped && self->m_password != password) {
                self->m_password = password;
                Q_EMIT self->cloudPasswordChanged();
            }
        }
        // Carries the raw error, while passwordError holds the plain wording.
        Q_EMIT self->passwordRead(error);
    });
}

QString SettingsController::udpPort() const
{
    // A refused text comes before the stored port, so the field keeps what was typed next to its
    // error.
    if (m_udpTyped)
        return *m_udpTyped;
    return m_settings ? m_settings->udpPort() : QStringLiteral("5005");
}

// Takes the text as it is typed, so valid beginnings are stored on the way. From 5005 towards
// "70000", the texts "7" to "7000" are each stored; "70000" is refused, 5005 is put back in the
// settings and the field still shows "70000". Putting it back needs portEditingStarted() to have
// been called first.
void SettingsController::setUdpPort(const QString &port)
{
    if (!m_settings || port == udpPort())
        return;
    if (!portProblem(port).isEmpty()) {
        // What was stored on the way to this text goes; then the text shows, refused.
        if (m_udpAtStart && m_settings->udpPort() != *m_udpAtStart)
            m_settings->setUdpPort(*m_udpAtStart);
        // Must follow the write above: that write leads to the udpPortChanged handler in
        // setSettings(), which clears m_udpTyped.
        m_udpTyped = port;
        Q_EMIT udpPortChanged();
        return;
    }
    // Remembered before the reset, to tell below whether the visible text changes although the
    // stored port does not.
    const bool wasRefused = m_udpTyped.has_value();
    m_udpTyped.reset();
    // Typing the stored port again after a refused text writes nothing, so Settings has no change
    // to report and the signal is sent here.
    if (port != m_settings->udpPort())
        m_settings->setUdpPort(port); // emits udpPortChanged
    else if (wasRefused)
        Q_EMIT udpPortChanged();
}

QString SettingsController::tcpPort() const
{
    if (m_tcpTyped)
        return *m_tcpTyped;
    return m_settings ? m_settings->tcpPort() : QStringLiteral("5005");
}

// Same steps as setUdpPort(), with TCP's own refused text and starting value, so an error in one
// field leaves the other alone.
void SettingsController::setTcpPort(const QString &port)
{
    if (!m_settings || port == tcpPort())
        return;
    if (!portProblem(port).isEmpty()) {
        // What was stored on the way to this text goes; then the text shows, refused.
        if (m_tcpAtStart && m_settings->tcpPort() != *m_tcpAtStart)
            m_settings->setTcpPort(*m_tcpAtStart);
        // After the write above, for the same reason as in setUdpPort(): the tcpPortChanged
        // handler clears this text.
        m_tcpTyped = port;
        Q_EMIT tcpPortChanged();
        return;
    }
    const bool wasRefused = m_tcpTyped.has_value();
    m_tcpTyped.reset();
    if (port != m_settings->tcpPort())
        m_settings->setTcpPort(port);
    else if (wasRefused)
        Q_EMIT tcpPortChanged();
}

// Notes both stored ports as the values to return to when a text is refused. They are taken from
// Settings and not from udpPort() or tcpPort(), which could give a refused text.
void SettingsController::portEditingStarted()
{
    if (!m_settings)
        return;
    m_udpAtStart = m_settings->udpPort();
    m_tcpAtStart = m_settings->tcpPort();
}

// Returns the reason a text is refused, or an empty string when it is a valid port; the port
// setters rely on that.
QString SettingsController::portProblem(const QString &text)
{
    if (text.isEmpty())
        return tr("Type a port from 0 to 64999 (0 lets the system choose one).");
    for (const QChar c : text) {
        // Compares with ASCII digits only, so signs, spaces and digits of other scripts are
        // refused here.
        if (c < u'0' || c > u'9')
            return tr("Not a port: use digits only, from 0 to 64999.");
    }
    // Leading zeros are digits too; the value is what counts.
    bool ok = false;
    // A text longer than nine digits is not converted; ok stays false and it is reported as too
    // large. "00080" converts to 80 and passes.
    const qlonglong value = text.size() > 9 ? -1 : text.toLongLong(&ok);
    if (!ok || value > 64999)
        return tr("Too large: a server port goes from 0 to 64999.");
    return QString();
}

QString SettingsController::startFailureText(const QString &server, quint16 port, const QString &error)
{
    const QString where = port == 0 ? tr("a port the system chooses") : tr("port %1").arg(port);
    // The cause is recognised by words in the error text, whatever their case. An error with none
    // of these words is quoted as it is at the end.
    if (error.contains(QLatin1String("already in use"), Qt::CaseInsensitive))
        return tr("%1 server: %2 is already in use. Choose another port, or close the program that holds it.")
            .arg(server, where);
    if (error.contains(QLatin1String("protected"), Qt::CaseInsensitive)
        || error.contains(QLatin1String("permission"), Qt::CaseInsensitive))
        return tr("%1 server: %2 is reserved for the system. Choose a port from 1024 on.").arg(server, where);
    return tr("%1 server: %2 could not be opened (%3).").arg(server, where, error);
}

QString SettingsController::plainPasswordError(const QString &error)
{
    // What the keychain says when no Secret Service answers: none is installed or running
    // on the session bus, or there is no session bus to reach at all.
    static const QLatin1String missing[] = {
        QLatin1String("org.freedesktop.secrets"), QLatin1String("No keychain service available"),
        QLatin1String("ServiceUnknown"),          QLatin1String("DBUS_SESSION_BUS_ADDRESS"),
        QLatin1String("Cannot autolaunch D-Bus"), QLatin1String("not provided by any .service files"),
        QLatin1String("Could not connect"),
    };
    // One match is enough. Any other error, an empty one included, is returned unchanged.
    for (const QLatin1String &sign : missing) {
        if (error.contains(sign, Qt::CaseInsensitive))
            return tr("No keyring is running, so the password cannot be kept. You can still log in; "
                      "the password is forgotten when Wirelark closes. To keep it, start your "
                      "desktop's keyring (a Secret Service such as GNOME Keyring or KWallet) and "
                      "open Settings again.");
    }
    return error;
}

// Checks in order: no engine gives an empty text, a disabled server "Off", a bound port
// "Listening", and what remains is a failed start.
QString SettingsController::stateOf(bool udp) const
{
    const QString server = udp ? QStringLiteral("UDP") : QStringLiteral("TCP");
    if (!m_network)
        return QString();
    const bool enabled = udp ? m_network->udpEnabled() : m_network->tcpEnabled();
    if (!enabled)
        return tr("Off");
    // The port really in use, which matters when 0 was requested: the line then shows the one the
    // system chose. Zero here means the server is not listening.
    const quint16 bound = udp ? m_network->udpServerPort() : m_network->tcpServerPort();
    if (bound != 0)
        return tr("Listening on 0.0.0.0:%1 and [::]:%1").arg(bound);
    const QString error = udp ? udpError() : tcpError();
    // Names the requested port, as there is no bound one. Without a recorded error the reason
    // reads "not started".
    return startFailureText(server, udp ? m_network->udpRequestedPort() : m_network->tcpRequestedPort(),
                            error.isEmpty() ? tr("not started") : error);
}

QString SettingsController::udpState() const
{
    return stateOf(true);
}

QString SettingsController::tcpState() const
{
    return stateOf(false);
}

bool SettingsController::udpFailed() const
{
    // The same condition under which stateOf() gives a failure text: enabled, but with no bound
    // port. Keep the two in step.
    return m_network && m_network->udpEnabled() && m_network->udpServerPort() == 0;
}

bool SettingsController::tcpFailed() const
{
    return m_network && m_network->tcpEnabled() && m_network->tcpServerPort() == 0;
}

bool SettingsController::udpOn() const
{
    // Without settings the server counts as on, and setUdpOn() does nothing.
    return m_settings ? m_settings->udpOn() : true;
}

void SettingsController::setUdpOn(bool on)
{
    if (!m_settings || on == udpOn())
        return;
    // Stored before serverToggled() restarts the listeners, so the new value is in place by then.
    m_settings->setUdpOn(on);
    serverToggled(on, QStringLiteral("UDP Toggle"));
}

bool SettingsController::tcpOn() const
{
    return m_settings ? m_settings->tcpOn() : true;
}

void SettingsController::setTcpOn(bool on)
{
    // An unchanged value stops here, which spares the listeners a needless restart.
    if (!m_settings || on == tcpOn())
        return;
    m_settings->setTcpOn(on);
    serverToggled(on, QStringLiteral("TCP Toggle"));
}

QString SettingsController::udpError() const
{
    return m_settings ? m_settings->udpBindError() : QString();
}

QString SettingsController::tcpError() const
{
    return m_settings ? m_settings->tcpBindError() : QString();
}

QString SettingsController::cloudError() const
{
    return m_settings ? m_settings->cloudError() : QString();
}

QString SettingsController::cloudUsername() const
{
    return m_settings ? m_settings->cloudUsername() : QString();
}

void SettingsController::setCloudUsername(const QString &name)
{
    if (m_settings && name != cloudUsername())
        m_settings->setCloudUsername(name);
}

void SettingsController::setCloudPassword(const QString &password)
{
    // Set even if the text is unchanged: from now on a late answer from the credential store must
    // not replace the field, and the destructor may save it. Saving otherwise waits for
    // commitPassword().
    m_passwordTyped = true;
    if (m_password == password)
        return;
    m_password = password;
    Q_EMIT cloudPasswordChanged();
}

void SettingsController::setPasswordError(const QString &error)
{
    if (m_passwordError == error)
        return;
    m_passwordError = error;
    Q_EMIT passwordErrorChanged();
}

void SettingsController::setShowCloudUI(bool show)
{
    if (m_showCloudUI == show)
        return;
    m_showCloudUI = show;
    Q_EMIT showCloudUIChanged();
}

void SettingsController::setShowUNPWAlert(bool show)
{
    if (m_showUNPWAlert == show)
        return;
    m_showUNPWAlert = show;
    Q_EMIT showUNPWAlertChanged();
}

void SettingsController::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    Q_EMIT busyChanged();
}

QString SettingsController::appver() const
{
    return QCoreApplication::applicationVersion();
}

QString SettingsController::footer() const
{
    // Without an application version the whole footer is left out, not just the number.
    const QString version = appver();
    if (version.isEmpty())
        return {};
    return tr("Made by the Wirelark developers.") + u' ' + QStringLiteral("Version: ") + version;
}

// The label is only for the log, as in "UDP Toggle:true"; the restart covers both servers
// whichever was switched.
void SettingsController::serverToggled(bool value, const QString &label)
{
    qCInfo(lcSettingsScreen).noquote() << label + u':' + (value ? QStringLiteral("true") : QStringLiteral("false"));
    saveSettings();
}

void SettingsController::saveSettings()
{
    if (!m_network)
        return;
    // The sink is set before the listeners restart, so it is in place when they come up.
    m_network->setTrafficSink(m_viewContext);
    m_network->restartListeners();
}

void SettingsController::commitUsername()
{
    // Goes through the setter, so a name that cleaning leaves unchanged is not written again.
    setCloudUsername(sanitizedUsername(cloudUsername()));
}

void SettingsController::commitPassword()
{
    // Nothing is written if the store already holds this password.
    if (!m_credentials || m_password == m_storedPassword)
        return;
    // A copy, because the field may change before the store answers; what is recorded as stored
    // must be what was written.
    const QString password = m_password;
    QPointer<SettingsController> self(this);
    m_credentials->writePassword(password, [self, password](const QString &error) {
        if (!self)
            return;
        // Updated on success only, so after a failed write the next commit tries again.
        if (error.isEmpty())
            self->m_storedPassword = password;
        self->setPasswordError(plainPasswordError(error));
        Q_EMIT self->passwordWritten(error);
    });
}

void SettingsController::login()
{
    // The busy flag keeps a second login from starting while one is running.
    if (m_busy || !m_settings)
        return;
    if (cloudUsername().isEmpty() || m_password.isEmpty()) {
        setShowUNPWAlert(true);
        return;
    }
    // The login does not depend on this write: the fetch below uses the password in memory, even
    // if the store refuses it.
    commitPassword();
    // Clears the error of an earlier attempt, so one that shows afterwards belongs to this login.
    m_settings->setCloudError(QString());
    setBusy(true);
    QPointer<SettingsController> self(this);
    fetchPacketSets(cloudBaseURL(), cloudUsername(), m_password,
                    [self](const QString &error, const QList<PacketJSONSet> &sets) {
                        if (self)
                            self->loginFinished(error, sets);
                    });
    // Checked again because the controller may have been destroyed during the fetch. Busy is
    // cleared here and not in the callback.
    if (self)
        setBusy(false);
}

void SettingsController::loginFinished(const QString &error, const QList<PacketJSONSet> &sets)
{
    // A failure leaves the model's sets alone, so those of an earlier login are still counted
    // below and the cloud view can open next to the error.
    if (!error.isEmpty()) {
        if (m_settings)
            m_settings->setCloudError(error);
    } else {
        m_packetSets->setSets(sets);
    }
    // Opened once the current action is over, also with the sets of an earlier login.
    if (m_packetSets->count() > 0)
        QTimer::singleShot(0, this, [this] { setShowCloudUI(true); });
}
