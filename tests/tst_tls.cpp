// TLS trust per packet against real peers: openssl s_server on 127.0.0.1 with certificates of
// a CA made for the run, which nothing on the machine trusts.

#include "networkrig.h"
#include "opensslpeer.h"
#include "testca.h"

#include "engine/tlspeer.h"
#include "packet/tls.h"
#include "store/certificatetrust.h"
#include "store/packetactions.h"
#include "store/packetentity.h"

#include <QSslError>

namespace {

// The fingerprint as `openssl x509 -fingerprint -sha256` prints it, the form a user pastes.
QString opensslFingerprint(const QString &certFile)
{
    // The fingerprint comes from the openssl tool, not from the program's own hashing, so
    // comparing the two is an independent check. Standard output alone is read: if openssl cannot
    // run or rejects the file, the result is an empty string.
    QProcess process;
    process.start(QStringLiteral("openssl"), {"x509", "-noout", "-fingerprint", "-sha256", "-in", certFile});
    process.waitForFinished(10000);
    return QString::fromLatin1(process.readAllStandardOutput()).trimmed();
}

// The engine's records of one send, oldest first, once the exchange is over.
QList<PacketEntityRef> sendAndSettle(NetworkRig &rig, const Packet &packet)
{
    // Sends the packet, then polls for at most 15 seconds until no exchange is open. An expired
    // deadline is not reported here; it shows up in the callers as a wrong number or content of
    // records.
    PacketNetwork &engine = *rig.engine;
    engine.sendPacket(packet);
    QDeadlineTimer deadline(15000);
    // qWait runs the event loop between polls, which lets socket signals be delivered while the
    // test waits. A plain sleep would stall them.
    while (!deadline.hasExpired() && engine.hasOpenExchanges())
        QTest::qWait(20);
    engine.retireSettledConnections();
    // The commit comes before the read from the rig, so the list taken next includes what this
    // send recorded.
    engine.commitRecords();
    QList<PacketEntityRef> records = rig.stored();
    // Callers address records by index, for instance the sent one at 0 and its reply at 1, so the
    // order must be fixed. The list covers the whole rig: a second send on the same rig returns
    // the first send's records in front of its own.
    std::sort(records.begin(), records.end(),
              [](const PacketEntityRef &a, const PacketEntityRef &b) { return a->storeKey() < b->storeKey(); });
    return records;
}

} // namespace

// The authorities and certificates are made once in initTestCase and shared by all rows, while
// each row starts its own openssl peer and its own rig. A row therefore sees no records or stored
// packets of another.
class TlsTest : public QObject
{
    Q_OBJECT

    TestCa m_ca;
    // Its file stands in as the wrong authority: a chain issued by m_ca must not verify against
    // it.
    TestCa m_otherCa;
    // Keyed by the short names the data rows use. Lookup with [] on a missing key would insert an
    // empty entry instead of failing, so a new row may name only keys that initTestCase fills.
    QMap<QString, TestCa::Issued> m_certs;

private slots:
    // Qt Test calls this once before the first test, and a failure here keeps the others from
    // running.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_ca.create(&error), qPrintable(error));
        QVERIFY2(m_otherCa.create(&error), qPrintable(error));
        // Names only: a device reached by its address whose certificate names it otherwise.
        m_certs["named"] = m_ca.issue("device.test", {"device.test"}, {}, &error);
        m_certs["byAddress"] = m_ca.issue("board", {}, {"127.0.0.1"}, &error);
        // Differs from "byAddress" in the trailing -1, and the rows using it expect the expiry
        // error; its address still matches, so the name is not a second cause.
        m_certs["expired"] = m_ca.issue("old board", {}, {"127.0.0.1"}, &error, -1);
        m_certs["self"] = m_ca.selfSigned("printer", {}, {"127.0.0.1"}, &error);
        m_certs["other"] = m_otherCa.issue("stranger", {}, {"127.0.0.1"}, &error);
        m_certs["client"] = m_ca.issueClient("board-17", &error);
        for (auto it = m_certs.cbegin(); it != m_certs.cend(); ++it)
            QVERIFY2(!it->isNull(), qPrintable(it.key() + ": " + error));
        NetworkLog::install();
    }

    // Every trust option against a real peer, the refusals included. `pin` names the
    // certificate whose fingerprint is pinned; `error` is a part of the failure record's text,
    // empty for an exchange that goes through.
    void trust_data()
    {
        QTest::addColumn<QString>("server");
        // A protocol switch handed to the peer, such as "-tls1_3". Left empty, the row pins no
        // version and the protocol check in trust() is skipped.
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("wantsClient");
        QTest::addColumn<bool>("caFile");
        // Normally a key of m_certs, whose fingerprint becomes the pin. The special value
        // "missing-ca" sets no pin but points the CA file at a path that does not exist.
        QTest::addColumn<QString>("pin");
        QTest::addColumn<bool>("insecure");
        QTest::addColumn<QString>("serverName");
        // Either empty, "client" for the issued pair, or "missing-key" for the real certificate
        // with a key path that does not exist, so that the key alone is at fault.
        QTest::addColumn<QString>("clientCert");
        QTest::addColumn<QString>("error");
        // The start of the verification text, checked on rows that succeed. Rows with an error
        // leave it empty, as trust() expects "failed: " there.
        QTest::addColumn<QString>("verification");

        // The expected texts are taken from QSslError itself, so the rows do not depend on how the
        // Qt in use words them.
        const QString noIssuer = QSslError(QSslError::UnableToGetLocalIssuerCertificate).errorString();
        const QString selfSigned = QSslError(QSslError::SelfSignedCertificate).errorString();
        const QString expired = QSslError(QSslError::CertificateExpired).errorString();
        const QString wrongName = QSslError(QSslError::HostNameMismatch).errorString();
        const QString notPinned = "the peer's certificate is not the pinned one";
        // Stops before the path, which differs from run to run; the comparison is by prefix.
        const QString caVerified = "verified against the authorities in ";

        QTest::newRow("system trust refuses a private CA")
            << "byAddress" << "" << false << false << "" << false << "" << "" << noIssuer << "";
        QTest::newRow("CA file, TLS 1.3")
            << "byAddress" << "-tls1_3" << false << true << "" << false << "" << "" << "" << caVerified;
        QTest::newRow("CA file, TLS 1.2")
            << "byAddress" << "-tls1_2" << false << true << "" << false << "" << "" << "" << caVerified;
        // trust() recognises this row by its tag to choose the other authority's file. Renaming it
        // here alone would give it the right CA, and the expected refusal would not come.
        QTest::newRow("CA file of another CA")
            << "byAddress" << "" << false << true << "" << false << "" << "" << noIssuer << "";
        QTest::newRow("wrong name: the address is not in the certificate")
            << "named" << "" << false << true << "" << false << "" << "" << wrongName << "";
        // The same certificate as the row before, which names no address: giving the server name
        // makes the check use "device.test" in place of 127.0.0.1.
        QTest::newRow("server name checked and sent")
            << "named" << "" << false << true << "" << false << "device.test" << "" << "" << caVerified;
        QTest::newRow("wrong server name")
            << "named" << "" << false << true << "" << false << "other.test" << "" << wrongName << "";
        QTest::newRow("expired")
            << "expired" << "" << false << true << "" << false << "" << "" << expired << "";
        QTest::newRow("self-signed under a CA file")
            << "self" << "" << false << true << "" << false << "" << "" << selfSigned << "";
        // No CA file is set in this row or the next, so the pin alone must carry the trust, past a
        // missing authority here and a past expiry date there.
        QTest::newRow("pin of a self-signed certificate")
            << "self" << "-tls1_2" << false << false << "self" << false << "" << "" << "" << "the pinned certificate";
        QTest::newRow("pin of an expired certificate")
            << "expired" << "" << false << false << "expired" << false << "" << "" << "" << "the pinned certificate";
        QTest::newRow("wrong pin")
            << "self" << "" << false << false << "byAddress" << false << "" << "" << notPinned << "";
        // The CA file would accept this peer, but the pin belongs to another certificate: a pin is
        // required to match even when the chain is good.
        QTest::newRow("wrong pin on a chain that verifies")
            << "byAddress" << "" << false << true << "self" << false << "" << "" << notPinned << "";
        QTest::newRow("no verification")
            << "self" << "" << false << false << "" << true << "" << "" << "" << "not verified";
        QTest::newRow("client certificate, TLS 1.3")
            << "byAddress" << "-tls1_3" << true << true << "" << false << "" << "client" << "" << caVerified;
        QTest::newRow("client certificate, TLS 1.2")
            << "byAddress" << "-tls1_2" << true << true << "" << false << "" << "client" << "" << caVerified;
        // In TLS 1.3 the client can finish its side of the handshake before the server judges the
        // client certificate, so this refusal arrives as a later alert from the peer.
        QTest::newRow("no client certificate, TLS 1.3")
            << "byAddress" << "-tls1_3" << true << true << "" << false << "" << "" << "certificate required" << "";
        // What a TLS 1.2 peer says is only "handshake failure": the record adds the likely cause.

        QTest::newRow("no client certificate, TLS 1.2")
            << "byAddress" << "-tls1_2" << true << true << "" << false << "" << ""
            << "(the peer may want a client certificate)" << "";
        QTest::newRow("CA file that cannot be read")
            << "byAddress" << "" << false << true << "missing-ca" << false << "" << "" << "TLS not started: CA file"
            << "";
        QTest::newRow("client key that cannot be read")
            << "byAddress" << "" << true << true << "" << false << "" << "missing-key"
            << "TLS not started: Client key" << "";
    }
    // Starts a peer with the row's certificate, builds the packet's trust options from the row,
    // sends once, then splits: an empty error means a sent record and a reply are checked in full,
    // anything else means exactly one failure record and no reply.
    void trust()
    {
        QFETCH(QString, server);
        QFETCH(QString, version);
        QFETCH(bool, wantsClient);
        QFETCH(bool, caFile);
        QFETCH(QString, pin);
        QFETCH(bool, insecure);
        QFETCH(QString, serverName);
        QFETCH(QString, clientCert);
        QFETCH(QString, error);
        QFETCH(QString, verification);

        const TestCa::Issued &peerCert = m_certs[server];
        OpensslPeer peer;
        QString why;
        // The CA file for client certificates is passed only when the row wants one; an empty
        // string leaves the peer not asking. A port of 0 means the peer did not start.
        const quint16 port = peer.start({peerCert.certFile, peerCert.keyFile, version,
                                         wantsClient ? m_ca.caFile() : QString()},
                                        &why);
        QVERIFY2(port != 0, qPrintable(why));

        Packet packet = makePacket(QStringLiteral("SSL"), QStringLiteral("127.0.0.1"), port,
                                   QStringLiteral("68 65 6c 6c 6f 0a"));
        if (caFile)
            packet.tls.caFile = QTest::currentDataTag() == QByteArray("CA file of another CA") ? m_otherCa.caFile()
                                                                                                : m_ca.caFile();
        // Runs after the CA file was chosen, so it overrides m_ca's file in that row.
        if (pin == "missing-ca") {
            packet.tls.caFile = QDir::temp().filePath("wirelark-no-such-ca.pem");
        } else if (!pin.isEmpty()) {
            // The pin goes in through normalizedPin from openssl's printed form, and the same
            // normal form is what the records' fingerprints are compared with below.
            const std::optional<QString> pinned = normalizedPin(opensslFingerprint(m_certs[pin].certFile));
            QVERIFY(pinned);
            packet.tls.pin = *pinned;
        }
        packet.tls.insecure = insecure;
        packet.tls.serverName = serverName;
        if (clientCert == "client") {
            packet.tls.certFile = m_certs["client"].certFile;
            packet.tls.keyFile = m_certs["client"].keyFile;
        } else if (clientCert == "missing-key") {
            packet.tls.certFile = m_certs["client"].certFile;
            packet.tls.keyFile = QDir::temp().filePath("wirelark-no-such-key.pem");
        }

        NetworkRig rig;
        rig.start();
        const QList<PacketEntityRef> records = sendAndSettle(rig, packet);
        QVERIFY(!records.isEmpty());
        const QString serverFingerprint = *normalizedPin(opensslFingerprint(peerCert.certFile));

        if (error.isEmpty()) {
            // Exactly the sent record and its reply; a third would mean a repeated send or a stray
            // failure.
            QCOMPARE(records.size(), 2);
            const PacketEntity &sent = *records.at(0);
            const PacketEntity &reply = *records.at(1);
            QCOMPARE(sent.errorstring().value_or(QString()), QString());
            // The peer answers with the line reversed and the final 0a kept in place: 68 65 6c 6c
            // 6f comes back as 6f 6c 6c 65 68. That proves the payload went through the peer and
            // back.
            QCOMPARE(reply.hexstring(), QStringLiteral("6f 6c 6c 65 68 0a"));
            // The packet's trust goes with the records it makes.
            QCOMPARE(TlsOptions::fromStoreText(sent.tls()), packet.tls);
            for (const PacketEntity *record : {&sent, &reply}) {
                const std::optional<TlsDetails> details = TlsDetails::fromStoreText(record->tlsDetails());
                QVERIFY(details);
                QCOMPARE(details->fingerprint, serverFingerprint);
                QCOMPARE(details->subject, subjectText(peerCert.certificate));
                QVERIFY2(details->verification.startsWith(verification), qPrintable(details->verification));
                // A pin counts as verified just as a CA chain does. Only the row that turns
                // verification off must be recorded as unverified, even though its exchange
                // succeeds.
                QCOMPARE(details->verified, !insecure);
                QVERIFY(!details->cipher.isEmpty());
                if (!version.isEmpty())
                    QCOMPARE(details->protocol, version == "-tls1_3" ? "TLS 1.3" : "TLS 1.2");
            }
            // The store keeps the key's path, never the key: neither its PEM nor its DER
            // bytes are in the file or its log.
            if (clientCert == "client") {
                // SQLite in write-ahead mode can hold recent rows in the -wal file before they
                // reach the main one, so both are searched as one buffer.
                QByteArray file;
                for (const QString &name : {QStringLiteral("store.sqlite"), QStringLiteral("store.sqlite-wal")}) {
                    QFile part(rig.dir.filePath(name));
                    if (part.open(QIODevice::ReadOnly))
                        file += part.readAll();
                }
                // Finding the path shows that the buffer really holds this packet's data. Without
                // it the two negative checks below would also pass on an empty buffer.
                QVERIFY(file.contains(m_certs["client"].keyFile.toUtf8()));
                QVERIFY(!file.contains("PRIVATE KEY"));
                QVERIFY(!file.contains(m_certs["client"].key.toDer()));
            }
            return;
        }

        // One failure, naming its cause, and nothing read back: the payload never reached
        // the peer's application.
        QList<PacketEntityRef> failures;
        for (const PacketEntityRef &record : records) {
            QVERIFY2(record->toip() != QStringLiteral("You"), "a refused exchange recorded a reply");
            if (!record->errorstring().value_or(QString()).isEmpty())
                failures << record;
        }
        QCOMPARE(failures.size(), 1);
        const QString cause = *failures.at(0)->errorstring();
        QVERIFY2(cause.contains(error), qPrintable(cause));
        // These rows fail while loading a local file, before any handshake, so there is no peer
        // certificate to compare.
        if (error.startsWith(u"TLS not started"))
            return;
        // The failed record shows the certificate the peer presented, to judge and pin it.
        const std::optional<TlsDetails> details = TlsDetails::fromStoreText(failures.at(0)->tlsDetails());
        QVERIFY(details);
        QVERIFY(!details->verified);
        QVERIFY2(details->verification.startsWith(u"failed: "), qPrintable(details->verification));
        // A TLS 1.2 server refuses a missing client certificate before the client has judged
        // the server's: there is no certificate to show then.
        if (wantsClient && version == "-tls1_2" && clientCert.isEmpty()) {
            QVERIFY(!details->hasCertificate());
            return;
        }
        QCOMPARE(details->fingerprint, serverFingerprint);
        QCOMPARE(details->subject, subjectText(peerCert.certificate));
        QCOMPARE(details->issuer, issuerText(peerCert.certificate));
        // The stored expiry is UTC in ISO form, hence the conversion before comparing.
        QCOMPARE(details->notAfter, peerCert.certificate.expiryDate().toUTC().toString(Qt::ISODate));
    }

    // Trust on first use: the failed record's certificate is pinned on the stored SSL packet
    // of that destination (not on a TCP one, nor on one elsewhere), or on a new packet when
    // there is none, without replacing a packet that has the new one's name; the pinned
    // packet then goes through. Records that are not failed handshakes offer nothing.
    void trustOnFirstUseFromTheLog_data()
    {
        QTest::addColumn<bool>("storedPacket");
        QTest::newRow("pins the packet of that destination") << true;
        QTest::newRow("makes a packet for the destination") << false;
    }
    void trustOnFirstUseFromTheLog()
    {
        QFETCH(bool, storedPacket);
        const TestCa::Issued &peerCert = m_certs["self"];
        OpensslPeer peer;
        QString why;
        // No protocol switch and no client CA: the one cause of refusal is the self-signed
        // certificate.
        const quint16 port = peer.start({peerCert.certFile, peerCert.keyFile, {}, {}}, &why);
        QVERIFY2(port != 0, qPrintable(why));
        NetworkRig rig;
        rig.start();
        ViewContext &context = rig.context();

        Packet device = makePacket(QStringLiteral("SSL"), QStringLiteral("127.0.0.1"), port, "68 69 0a");
        device.name = QStringLiteral("Printer");
        device.tls.serverName = QStringLiteral("printer.local");
        // Three decoys, each a near miss for the destination: "plain" has the same address and
        // port but is TCP, "elsewhere" is SSL on the next port, and "taken" is a TCP packet
        // already bearing the name a new packet would get.
        Packet plain = device;
        plain.name = QStringLiteral("Printer raw");
        plain.tcporudp = QStringLiteral("TCP");
        Packet elsewhere = device;
        elsewhere.name = QStringLiteral("Other printer");
        elsewhere.port = port + 1;
        Packet taken = plain;
        taken.name = QStringLiteral("127.0.0.1:%1").arg(port);
        saveEditedPacket(context, plain);
        saveEditedPacket(context, elsewhere);
        saveEditedPacket(context, taken);
        // The device packet is sent in both rows but stored in one, which decides whether trusting
        // finds a target or has to create one.
        if (storedPacket)
            saveEditedPacket(context, device);

        QList<PacketEntityRef> records = sendAndSettle(rig, device);
        // The refused send leaves a single record, the failure itself, from which the certificate
        // is offered.
        QCOMPARE(records.size(), 1);
        const PacketEntityRef failed = records.first();
        const std::optional<CertificateTrust> trust = certificateTrust(context, *failed);
        QVERIFY(trust);
        const QString fingerprint = *normalizedPin(opensslFingerprint(peerCert.certFile));
        QCOMPARE(trust->certificate.fingerprint, fingerprint);
        // The plain address and port name is occupied by the "taken" packet, so the new one gets
        // the suffix " (2)".
        const QString newName = QStringLiteral("127.0.0.1:%1 (2)").arg(port);
        QCOMPARE(trust->targetText(), storedPacket ? QStringLiteral("the packet “Printer”")
                                                   : QStringLiteral("a new packet “%1”").arg(newName));

        const QStringList pinnedOn = trustCertificate(context, *trust, *failed);
        QCOMPARE(pinnedOn, QStringList{storedPacket ? QStringLiteral("Printer") : newName});
        // Four in both rows: three decoys plus either the stored device packet, updated in place,
        // or the newly made one.
        QCOMPARE(context.count(PacketQuery::StoredPackets), 4);
        for (const PacketEntityRef &stored : context.fetch(PacketQuery::StoredPackets)) {
            const Packet packet = fromEntity(*stored);
            const bool isTarget = packet.name == pinnedOn.first();
            // The decoys must keep an empty pin; the fingerprint may appear on the target alone.
            QCOMPARE(packet.tls.pin, isTarget ? fingerprint : QString());
            if (isTarget)
                QCOMPARE(packet.tls.serverName, QStringLiteral("printer.local"));
        }

        // The target is read back from the store, so the second send uses the pin as it was saved
        // and not a copy held by the test.
        const PacketEntityRef target = storedPacketsNamed(context, pinnedOn.first()).first();
        records = sendAndSettle(rig, fromEntity(*target));
        // The earlier failure at index 0, then the successful send at 1 and its reply at 2.
        QCOMPARE(records.size(), 3);
        QCOMPARE(records.at(1)->errorstring().value_or(QString()), QString());
        QCOMPARE(records.at(2)->hexstring(), QStringLiteral("69 68 0a"));

        // The successful send and its reply are no failures to trust.
        QVERIFY(!certificateTrust(context, *records.at(1)));
        QVERIFY(!certificateTrust(context, *records.at(2)));
    }
};

QTEST_MAIN(TlsTest)
#include "tst_tls.moc"
