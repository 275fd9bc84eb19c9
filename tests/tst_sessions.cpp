// Sessions that stay open, against real peers on loopback: a Python device that talks in
// turns and openssl s_server with a CA of its own. Every record of a session names it; what
// arrives answers the newest send of the session before it.

#include "closedport.h"
#include "networkrig.h"
#include "opensslpeer.h"
#include "testca.h"
#include "turntakingdevice.h"

#include "engine/streamsession.h"
#include "packet/payload.h"
#include "packet/sessionmark.h"
#include "packet/tls.h"
#include "store/packetentity.h"
#include "store/storeschema.h"

#include <sqlite3.h>

namespace {

// The session's records, oldest first, once what is grouped is committed.
QList<PacketEntityRef> recordsOf(NetworkRig &rig)
{
    rig.engine->commitRecords();
    QList<PacketEntityRef> records = rig.stored();
    std::sort(records.begin(), records.end(),
              [](const PacketEntityRef &a, const PacketEntityRef &b) { return a->storeKey() < b->storeKey(); });
    return records;
}

SessionMark markOf(const PacketEntity &record)
{
    return SessionMark::fromStoreText(record.session()).value_or(SessionMark{});
}

// Waits for `bytes` more bytes to arrive in the session.
bool waitForBytes(StreamSession *session, qint64 total)
{
    QDeadlineTimer deadline(10000);
    while (session && session->bytesIn() < total && !deadline.hasExpired())
        QTest::qWait(10);
    return session && session->bytesIn() >= total;
}

QString opensslFingerprint(const QString &certFile)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), {"x509", "-noout", "-fingerprint", "-sha256", "-in", certFile});
    process.waitForFinished(10000);
    return QString::fromLatin1(process.readAllStandardOutput()).trimmed();
}

Packet textPacket(const QString &method, quint16 port, const QString &text)
{
    Packet packet = makePacket(method, QStringLiteral("127.0.0.1"), port, QString());
    packet.asciistring = text;
    packet.hexstring = bytesToHex(text.toLatin1());
    return packet;
}

} // namespace

class SessionsTest : public QObject
{
    Q_OBJECT

    TestCa m_ca;
    TestCa::Issued m_cert;

private slots:
    void initTestCase()
    {
        NetworkLog::install();
        QString error;
        QVERIFY2(m_ca.create(&error), qPrintable(error));
        m_cert = m_ca.issue("board", {}, {"127.0.0.1"}, &error);
        QVERIFY2(!m_cert.isNull(), qPrintable(error));
    }

    // Several turns in one session: the greeting answers nothing, each echo answers the send
    // before it (with its round trip), and the user's close ends it after the last write.
    void turnsInOneSession()
    {
        TurnTakingDevice device;
        QString error;
        const quint16 port = device.start(&error);
        QVERIFY2(port, qPrintable(error));
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QSignalSpy changed(&engine, &PacketNetwork::sessionsChanged);

        StreamSession *session = engine.openSession(textPacket("TCP", port, QString()));
        QVERIFY(session);
        QCOMPARE(engine.sessions(), QList<StreamSession *>{session});
        QCOMPARE(engine.session(session->id().left(8)), session);
        QPointer<StreamSession> alive(session);
        // The device speaks first; then each side waits for the other's turn.
        QVERIFY(waitForBytes(session, 6));
        QCOMPARE(session->state(), StreamSession::State::Open);
        QVERIFY(session->send(textPacket("TCP", port, "one\n")));
        QVERIFY(waitForBytes(session, 6 + 9));
        QVERIFY(session->send(textPacket("TCP", port, "two\n")));
        QVERIFY(waitForBytes(session, 6 + 9 + 9));
        QVERIFY(session->send(textPacket("TCP", port, "last\n")));
        session->close();
        QVERIFY(!session->send(textPacket("TCP", port, "too late\n")));
        QTRY_VERIFY(alive.isNull());
        QVERIFY(engine.sessions().isEmpty());
        QVERIFY(changed.size() >= 2);
        QTRY_VERIFY(device.clientClosed());
        QCOMPARE(device.received(), QByteArray("one\ntwo\nlast\n"));

        const QList<PacketEntityRef> records = recordsOf(rig);
        QStringList shape;
        for (const PacketEntityRef &record : records) {
            const SessionMark mark = markOf(*record);
            QCOMPARE(mark.id.size(), 36);
            QCOMPARE(mark.id, markOf(*records.first()).id);
            const bool received = isReceivedAddress(record->toip().value_or(QString()));
            shape << (received ? QStringLiteral("in") : QStringLiteral("out")) + mark.line().mid(16) + u':'
                    + QString::fromLatin1(hexToData(record->hexstring().value_or(QString())));
        }
        // "last\n" may get its echo before the close or not; what is recorded is all there is.
        if (shape.size() == 9)
            QCOMPARE(shape.at(7), QStringLiteral("in:echo:last\n"));
        else
            QVERIFY2(shape.size() == 8, qPrintable(shape.join(u'|')));
        QCOMPARE(shape.mid(0, 7), (QStringList{"out opened:", "in:hello\n", "out:one\n", "in:echo:one\n", "out:two\n",
                                                 "in:echo:two\n", "out:last\n"}));
        QCOMPARE(shape.last(), QStringLiteral("out closed by you:"));

        // The greeting answers no send; each echo answers the send just before it.
        QVERIFY(!records.at(1)->replyTo());
        QCOMPARE(records.at(3)->replyTo(), records.at(2)->id());
        QCOMPARE(records.at(5)->replyTo(), records.at(4)->id());
        QVERIFY(records.at(3)->rttMs() && *records.at(3)->rttMs() >= 0 && *records.at(3)->rttMs() < 10000);
        for (const PacketEntityRef &record : records) {
            QCOMPARE(record->tcporudp(), QStringLiteral("TCP"));
            QVERIFY(record->errorstring().value_or(QString()).isEmpty());
        }
        QCOMPARE(records.at(2)->toip(), QStringLiteral("127.0.0.1"));
        QCOMPARE(records.at(2)->port(), port);
        QCOMPARE(records.at(3)->fromport(), port);
    }

    // The peer closing ends the session with a record that says so; a refused connection is
    // a failed record of the session, and the session goes.
    void peerCloseAndRefusal()
    {
        TurnTakingDevice device;
        QString error;
        const quint16 port = device.start(&error);
        QVERIFY2(port, qPrintable(error));
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QPointer<StreamSession> session = engine.openSession(textPacket("TCP", port, "bye\n"), true);
        QVERIFY(session);
        QSignalSpy finished(session.data(), &StreamSession::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(session->closedBy(), SessionMark::Closer::Peer);
        QVERIFY(session->failure().isEmpty());
        QTRY_VERIFY(session.isNull());
        const QList<PacketEntityRef> records = recordsOf(rig);
        QCOMPARE(markOf(*records.last()).line().mid(16), QStringLiteral(" closed by the peer"));
        // The payload went out once open; the device's last words came before its close.
        QByteArray heard;
        for (const PacketEntityRef &record : records) {
            if (isReceivedAddress(record->toip().value_or(QString())))
                heard += hexToData(record->hexstring().value_or(QString()));
        }
        QCOMPARE(heard, QByteArray("hello\nbye\n"));
        QCOMPARE(device.received(), QByteArray("bye\n"));

        ClosedTcpPort closed;
        QPointer<StreamSession> refused = engine.openSession(textPacket("TCP", closed.port(), "x"), true);
        QVERIFY(refused);
        QTRY_VERIFY(refused.isNull());
        const PacketEntityRef failed = recordsOf(rig).last();
        QVERIFY2(failed->errorstring().value_or(QString()).startsWith(u"Failed to connect: "),
                 qPrintable(failed->errorstring().value_or(QString())));
        QCOMPARE(markOf(*failed).event, SessionMark::Event::Failed);
        QVERIFY(engine.sessions().isEmpty());

        // A UDP packet opens no session.
        QVERIFY(!engine.openSession(textPacket("UDP", port, "x")));
    }

    // No traffic for the idle time closes the session; traffic keeps it open. The shipped
    // default is five minutes.
    void idleTimeout()
    {
        TurnTakingDevice device;
        QString error;
        const quint16 port = device.start(&error);
        QVERIFY2(port, qPrintable(error));
        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        // The shipped default, which the settings give while they hold none; a value the
        // user set there is what the engine uses.
        QCOMPARE(PacketNetwork::kDefaultSessionIdle, std::chrono::minutes(5));
        QCOMPARE(rig.settings->sessionIdleSeconds(), 300);
        QCOMPARE(engine.sessionIdleTimeout(), PacketNetwork::kDefaultSessionIdle);
        rig.settings->setSessionIdleSeconds(42);
        QCOMPARE(engine.sessionIdleTimeout(), std::chrono::seconds(42));
        rig.settings->setText(SettingsKey::SessionIdle, QStringLiteral("soon"));
        QCOMPARE(rig.settings->sessionIdleSeconds(), 300);
        rig.settings->setSessionIdleSeconds(-5);
        QCOMPARE(rig.settings->sessionIdleSeconds(), 0);
        engine.setSessionIdleTimeout(std::chrono::milliseconds(600));
        QPointer<StreamSession> session = engine.openSession(textPacket("TCP", port, QString()));
        QVERIFY(session);
        QVERIFY(waitForBytes(session, 6));
        // Sends every 300 ms keep it open past its idle time.
        for (int i = 0; i < 4; ++i) {
            QTest::qWait(300);
            QVERIFY(session);
            QVERIFY(session->send(textPacket("TCP", port, "ping\n")));
        }
        QVERIFY(session);
        QSignalSpy finished(session.data(), &StreamSession::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(session->closedBy(), SessionMark::Closer::Idle);
        const SessionMark last = markOf(*recordsOf(rig).last());
        QCOMPARE(last.event, SessionMark::Event::Closed);
        QCOMPARE(last.by, SessionMark::Closer::Idle);
        QCOMPARE(last.line().mid(16), QStringLiteral(" closed after 0.6 s idle"));
        QTRY_VERIFY(device.clientClosed());

        // A session still open when the engine goes is recorded as closed by the user.
        TurnTakingDevice second;
        const quint16 secondPort = second.start(&error);
        QVERIFY2(secondPort, qPrintable(error));
        QPointer<StreamSession> left = engine.openSession(textPacket("TCP", secondPort, QString()));
        QVERIFY(waitForBytes(left, 6));
        rig.engine.reset();
        const SessionMark closing = markOf(*rig.stored().constFirst());
        QCOMPARE(closing.event, SessionMark::Event::Closed);
        QCOMPARE(closing.by, SessionMark::Closer::You);
    }

    // An SSL session trusted by a CA of its own and by a pin, in turns with s_server (which
    // answers a line reversed); a wrong pin fails the session with the cause and the
    // certificate.
    void sslSession_data()
    {
        QTest::addColumn<QString>("trust");
        QTest::addColumn<QString>("error");
        QTest::newRow("CA file") << "ca" << "";
        QTest::newRow("pin") << "pin" << "";
        QTest::newRow("wrong pin") << "wrong pin" << "TLS handshake failed: the peer's certificate is not the pinned one";
        QTest::newRow("system trust") << "system" << "TLS handshake failed: ";
    }
    void sslSession()
    {
        QFETCH(QString, trust);
        QFETCH(QString, error);
        OpensslPeer peer;
        QString why;
        const quint16 port = peer.start({m_cert.certFile, m_cert.keyFile, QString(), QString()}, &why);
        QVERIFY2(port, qPrintable(why));
        const QString fingerprint = *normalizedPin(opensslFingerprint(m_cert.certFile));

        Packet packet = textPacket("SSL", port, "abc\n");
        if (trust == u"ca")
            packet.tls.caFile = m_ca.caFile();
        else if (trust == u"pin")
            packet.tls.pin = fingerprint;
        else if (trust == u"wrong pin")
            packet.tls.pin = *normalizedPin(QString(64, u'a'));

        NetworkRig rig;
        PacketNetwork &engine = rig.start();
        QPointer<StreamSession> session = engine.openSession(packet, true);
        QVERIFY(session);
        if (!error.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(session.isNull(), 15000);
            const PacketEntityRef failed = recordsOf(rig).last();
            QVERIFY2(failed->errorstring().value_or(QString()).startsWith(error),
                     qPrintable(failed->errorstring().value_or(QString())));
            QCOMPARE(markOf(*failed).event, SessionMark::Event::Failed);
            const std::optional<TlsDetails> details = TlsDetails::fromStoreText(failed->tlsDetails());
            QVERIFY(details);
            QCOMPARE(details->fingerprint, fingerprint);
            QVERIFY(!details->verified);
            return;
        }
        QVERIFY(waitForBytes(session, 4));
        QVERIFY(session->send(textPacket("SSL", port, "hello\n")));
        QVERIFY(waitForBytes(session, 10));
        QCOMPARE(session->method(), QStringLiteral("SSL"));
        session->close();
        QTRY_VERIFY(session.isNull());

        const QList<PacketEntityRef> records = recordsOf(rig);
        QCOMPARE(records.size(), 6);
        QCOMPARE(markOf(*records.first()).event, SessionMark::Event::Opened);
        QCOMPARE(hexToData(records.at(2)->hexstring().value_or(QString())), QByteArray("cba\n"));
        QCOMPARE(records.at(2)->replyTo(), records.at(1)->id());
        QCOMPARE(hexToData(records.at(4)->hexstring().value_or(QString())), QByteArray("olleh\n"));
        QCOMPARE(records.at(4)->replyTo(), records.at(3)->id());
        QCOMPARE(markOf(*records.last()).by, SessionMark::Closer::You);
        for (int i = 0; i < 5; ++i) {
            const std::optional<TlsDetails> details = TlsDetails::fromStoreText(records.at(i)->tlsDetails());
            QVERIFY2(details, qPrintable(QString::number(i)));
            QCOMPARE(details->fingerprint, fingerprint);
            QVERIFY(details->verified);
            QVERIFY(!details->protocol.isEmpty());
            QVERIFY(details->verification.startsWith(trust == u"pin" ? u"the pinned certificate"
                                                                      : u"verified against the authorities in "));
        }
    }

    // A file of version 7 (before sessions) reads its records with no session, and a session
    // saved after the step reads back.
    void versionSevenFileGainsSessionColumn()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("store.sqlite");
        {
            StoreError error;
            auto store = PersistenceController::open(path, &error);
            QVERIFY(store);
            auto record = store->container().viewContext().createEntity();
            fillEntity(makePacket("TCP", "10.0.0.1", 7, "68 69"), *record);
            record->setTraffic(1);
            store->container().viewContext().save();
        }
        {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, "ALTER TABLE PacketEntity DROP COLUMN session; PRAGMA user_version = 7", nullptr,
                                  nullptr, nullptr),
                     SQLITE_OK);
            sqlite3_close(db);
        }
        const QString mark = SessionMark{QStringLiteral("5f0c2a9e-0d3b-4c1e-9a57-3f6e2b8d1c40")}.toStoreText();
        {
            StoreError error;
            auto store = PersistenceController::open(path, &error);
            QVERIFY2(store, qPrintable(error.message()));
            ViewContext &context = store->container().viewContext();
            const QList<PacketEntityRef> records = context.fetch(PacketQuery::Traffic);
            QCOMPARE(records.size(), 1);
            QVERIFY(!records.first()->session());
            records.first()->setSession(mark);
            context.save();
        }
        StoreError error;
        auto store = PersistenceController::open(path, &error);
        QCOMPARE(store->container().viewContext().fetch(PacketQuery::Traffic).first()->session(), mark);
    }
};

QTEST_GUILESS_MAIN(SessionsTest)
#include "tst_sessions.moc"
