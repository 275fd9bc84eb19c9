#pragma once

#include "model/packet.h"
#include "store/packetentity.h"

#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>

class QSslSocket;
class QTcpServer;
class QTcpSocket;
class QUdpSocket;
class Settings;
class ViewContext;

Q_DECLARE_LOGGING_CATEGORY(lcNetwork)

/// One watched outgoing TCP or SSL connection.
struct ConnectionStat {
    std::shared_ptr<QSslSocket> socket; ///< dropping the last hold closes the connection
    Packet sentPacket;
    bool connected = false;
    qint64 numChecked = 0;
};

/// Listener settings that replace the stored ones for one run (the command line's serve and
/// send); nothing here is ever written to the settings.
struct ListenerOverrides {
    std::optional<QString> udpPort;
    std::optional<QString> tcpPort;
    std::optional<bool> udpOn;
    std::optional<bool> tcpOn;
};

/// The network engine: the UDP and TCP servers, sending, the outgoing connections and the
/// traffic capture. Everything runs on the main thread, socket events included.
class PacketNetwork : public QObject
{
    Q_OBJECT
public:
    /// The program's engine, made on first use over Settings::shared(); runs the start-up.
    static PacketNetwork &shared();

    /// Runs the start-up: the one-second timer, both sockets, restartListeners().
    explicit PacketNetwork(Settings &settings, ListenerOverrides overrides = {}, QObject *parent = nullptr);
    ~PacketNetwork() override;

    void setViewContext(ViewContext *context);
    ViewContext *viewContext() const;

    void restartListeners();
    quint16 readPortSetting(const QString &key) const;
    bool settingExists(const QString &key) const;

    void sendPacket(const Packet &packet);
    /// The timer's tick; public so tests can drive retirement without waiting.
    void checkSockets();

    const QList<ConnectionStat> &connectionMap() const { return m_connectionMap; }
    QTimer &timer() { return m_timer; }
    /// Actual local ports of the servers, 0 while a server is closed.
    quint16 udpServerPort() const;
    quint16 tcpServerPort() const;

    /// One "%02X" text per byte.
    static QStringList hexBytes(const QByteArray &bytes);

Q_SIGNALS:
    /// A traffic record was written and saved (the value as Packet::fromEntity reads it).
    void trafficRecorded(const Packet &record);

private:
    void sendUDP(const Packet &packet);
    void sendTCP(const Packet &packet);
    void recordTraffic(const PacketEntityRef &record, bool incoming);

    Settings &m_settings;
    ListenerOverrides m_overrides;
    std::unique_ptr<QUdpSocket> m_udpSocket;
    std::unique_ptr<QTcpServer> m_tcpSocket;
    QList<ConnectionStat> m_connectionMap;
    QTimer m_timer;
    QPointer<ViewContext> m_viewContext;
};
