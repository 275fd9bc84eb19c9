#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

/// The ports a `serve` says its servers bound, read from its stderr: the engine logs "UDP bound
/// to port N" and "TCP bound to port N" as each server starts, so a test that passes
/// `--udp-port 0` and `--tcp-port 0` learns the ports the system chose, and no two tests race
/// for a port. 0 for a server that has not said so (yet).
struct BoundPorts {
    quint16 udp = 0;
    quint16 tcp = 0;

    static BoundPorts fromLog(const QByteArray &log)
    {
        static const QRegularExpression udpLine(QStringLiteral("(?:^|\\n)UDP bound to port (\\d+)\\n"));
        static const QRegularExpression tcpLine(QStringLiteral("(?:^|\\n)TCP bound to port (\\d+)\\n"));
        const QString text = QString::fromUtf8(log);
        BoundPorts ports;
        if (const QRegularExpressionMatch udp = udpLine.match(text); udp.hasMatch())
            ports.udp = quint16(udp.captured(1).toUInt());
        if (const QRegularExpressionMatch tcp = tcpLine.match(text); tcp.hasMatch())
            ports.tcp = quint16(tcp.captured(1).toUInt());
        return ports;
    }

    /// True once every server asked for has said its port.
    bool has(bool udpOn, bool tcpOn) const { return (!udpOn || udp != 0) && (!tcpOn || tcp != 0); }
};
