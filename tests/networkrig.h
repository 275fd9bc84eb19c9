#pragma once

// A network engine over a temporary store and a temporary settings file, with its log lines
// and its records collected, for the listener and sending suites.

#include "engine/packetnetwork.h"
#include "store/persistence.h"
#include "settings/settings.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

/// Lines of the "wirelark.network" category, in order; other messages pass through.
class NetworkLog
{
public:
    static QStringList &lines()
    {
        static QStringList list;
        return list;
    }
    static void install()
    {
        previous() = qInstallMessageHandler(&handler);
    }
    static bool has(const QString &line) { return lines().contains(line); }

private:
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (context.category && qstrcmp(context.category, "wirelark.network") == 0 && type == QtInfoMsg) {
            lines().append(message);
            return;
        }
        if (previous())
            previous()(type, context, message);
    }
};

class NetworkRig
{
public:
    NetworkRig()
    {
        StoreError error;
        store = PersistenceController::open(dir.filePath(QStringLiteral("store.sqlite")), &error);
        settings = std::make_unique<Settings>(dir.filePath(QStringLiteral("settings.ini")));
        // Ports the system chooses unless a test says otherwise: 5005 may be taken.
        settings->setText(SettingsKey::UdpPort, QStringLiteral("0"));
        settings->setText(SettingsKey::TcpPort, QStringLiteral("0"));
    }

    /// Makes the engine; the timer is stopped so tests drive checkSockets() by hand.
    PacketNetwork &start(ListenerOverrides overrides = {})
    {
        NetworkLog::lines().clear();
        engine = std::make_unique<PacketNetwork>(*settings, std::move(overrides));
        engine->timer().stop();
        engine->setTrafficSink(&store->container().viewContext());
        QObject::connect(engine.get(), &PacketNetwork::trafficRecorded, engine.get(),
                         [this](const Packet &record) { records.append(record); });
        return *engine;
    }

    ViewContext &context() { return store->container().viewContext(); }
    QList<PacketEntityRef> stored() const { return store->container().viewContext().fetch(PacketQuery::Traffic); }

    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<Settings> settings;
    // What trafficRecorded() reported; before the engine, so it outlives the records that the
    // engine's destructor still commits and reports.
    QList<Packet> records;
    std::unique_ptr<PacketNetwork> engine;
};

inline Packet makePacket(const QString &method, const QString &host, qint64 port, const QString &hex)
{
    Packet packet;
    packet.name = QStringLiteral("sample");
    packet.tcporudp = method;
    packet.toip = host;
    packet.port = port;
    packet.hexstring = hex;
    packet.asciistring = QStringLiteral("ascii form");
    packet.requestpath = QStringLiteral("/path");
    return packet;
}
