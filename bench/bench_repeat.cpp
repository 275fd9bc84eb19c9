// The repeat's schedule under load: 1,000 UDP sends a second for a few seconds to a peer on
// loopback that answers each, every send and every reply recorded in a real store. The rate
// achieved over the run (sends after the first, over the time to the last) must stay within
// 1 % of the one asked.
#include "benchsupport.h"

#include "engine/packetnetwork.h"
#include "repeat/repeatrunner.h"
#include "settings/settings.h"
#include "store/persistence.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <cmath>

// Runs the repeat against an echoing UDP socket in the same process, then prints the achieved rate
// with PASS or MISS. The echo is served by the event loop that also waits for the runner's
// finished signal, so both halves of a round trip need that loop to keep turning. The runner is
// given the store's view context as well as the network, and its summary supplies the counts and
// round trips. A missed goal does not change the exit code; a store that cannot be opened returns
// 1.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietNetworkLog);
    QTemporaryDir dir;
    StoreError error;
    std::unique_ptr<PersistenceController> store =
        PersistenceController::open(dir.filePath(QStringLiteral("store.sqlite")), &error);
    if (!store) {
        std::fprintf(stderr, "%s\n", qPrintable(error.message()));
        return 1;
    }
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    ListenerOverrides overrides;
    overrides.udpPort = QStringLiteral("0");
    overrides.udpOn = true;
    overrides.tcpOn = false;
    overrides.udpGroups = QList<MulticastJoin>();
    PacketNetwork network(settings, overrides);
    network.setTrafficSink(&store->container().viewContext());

    QUdpSocket peer;
    // Port 0 lets the system pick a free port; localPort() below reads it back as the packet's
    // target, so the bind has to come first.
    peer.bind(QHostAddress::LocalHost, 0);
    QObject::connect(&peer, &QUdpSocket::readyRead, &peer, [&] {
        // QUdpSocket does not signal readyRead again until a pending datagram has been read, so
        // each signal drains the queue.
        while (peer.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = peer.receiveDatagram();
            peer.writeDatagram(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
        }
    });

    constexpr double rate = 1000;
    constexpr double seconds = 5;
    Packet packet;
    packet.name = QStringLiteral("bench");
    packet.tcporudp = QStringLiteral("UDP");
    packet.toip = QStringLiteral("127.0.0.1");
    packet.port = peer.localPort();
    packet.hexstring = QStringLiteral("01 02 03 04 05 06 07 08");
    packet.asciistring = QStringLiteral("\\01\\02\\03\\04\\05\\06\\07\\08");
    RepeatPlan plan = RepeatPlan::byRate(rate, seconds);
    plan.wait = std::chrono::milliseconds(500);
    RepeatRunner runner(network, store->container().viewContext(), packet, plan);
    QEventLoop loop;
    // Connected before start(), so the finish cannot go by unheard.
    QObject::connect(&runner, &RepeatRunner::finished, &loop, &QEventLoop::quit);
    runner.start();
    loop.exec();

    const RttSummary summary = runner.summary();
    // N sends span N - 1 gaps: 5,000 sends with the last at 4.999 s give 4,999 / 4.999 = 1,000 a
    // second.
    const double achieved = double(runner.issued() - 1) * 1e9 / double(runner.lastSendAtNs());
    const double offBy = std::abs(achieved - rate) / rate * 100.0;
    std::printf("bench_repeat: UDP repeat at %.0f/s for %.0f s, every send and reply recorded\n", rate, seconds);
    std::printf("  sent %lld, answered %lld, lost %lld; round trip median %.2f ms, p95 %.2f ms\n",
                static_cast<long long>(summary.sent), static_cast<long long>(summary.answered),
                static_cast<long long>(summary.lost), summary.medianMs.value_or(0), summary.p95Ms.value_or(0));
    // The count must match the plan too: a run cut short at the right pace is a MISS.
    std::printf("  %-48s %8.1f   goal within 1 %% of %.0f   %s\n\n", "repeat rate achieved (sends/s)", achieved, rate,
                offBy <= 1.0 && runner.issued() == plan.count ? "PASS" : "MISS");
    return 0;
}
