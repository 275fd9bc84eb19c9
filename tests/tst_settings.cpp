/*
 * Checks how Settings keeps texts and booleans in an INI file: which default each getter gives for
 * an absent key, what reaches the disk, and which signals a write or removal sends. Each test
 * starts on an empty temporary directory made by init(), and most then write through one Settings
 * object and read through another on the same path. Where the bytes on disk matter, fileContents()
 * reads the file with no settings object in between. One test leaves the temporary file aside and
 * builds Settings and AppContext on their own default paths, in the test mode of QStandardPaths.
 */
#include "context/appcontext.h"
#include "settings/settings.h"

#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The order matters: keysAreSpelledAsStored() compares this list position by position with the
// stored spellings, so a key added here needs its text at the same place there.
const QStringList allKeys = {
    SettingsKey::UdpPort,      SettingsKey::TcpPort,       SettingsKey::UdpOn,
    SettingsKey::TcpOn,        SettingsKey::UdpBindError,  SettingsKey::TcpBindError,
    SettingsKey::CloudUsername, SettingsKey::CloudPassword, SettingsKey::CloudError,
    SettingsKey::RenderMode,   SettingsKey::WindowSize,
};

// Gives an empty array for a file that cannot be opened as well as for an empty one. A check that
// some text is absent therefore also holds when there is no file.
QByteArray fileContents(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data fills a table. The directory is the only state held between calls, and init() replaces it.
class TestSettings : public QObject
{
    Q_OBJECT

private:
    // Only builds the path and creates nothing, so a test can tell whether Settings itself wrote
    // the file. It needs the directory that init() makes.
    QString iniFile() const { return m_dir->filePath(QStringLiteral("Wirelark.conf")); }
    // Held by pointer so that init() can swap it; destroying the old QTemporaryDir deletes that
    // directory with its contents.
    std::unique_ptr<QTemporaryDir> m_dir;

private Q_SLOTS:
    // Qt Test calls this before every test function and again before every data row, so no row
    // sees a key stored by the row before it. If the check fails, the test itself is not run.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void keysAreSpelledAsStored()
    {
        // Other programs and earlier installations read these exact texts.
        const QStringList expected = {
            "UDPPORT_KEY",     "TCPPORT_KEY",      "UDPON_KEY",   "TCPON_KEY",
            "UDPBINDERROR_KEY", "TCP_BINDERROR_KEY", "CLOUDUN_KEY", "CLOUDPW_KEY",
            "CLOUD_ERROR_KEY", "RENDERMODE_KEY", "WINDOWSIZE_KEY",
        };
        // Uneven spellings are part of what is pinned: TCP_BINDERROR_KEY has an underscore that
        // UDPBINDERROR_KEY lacks. Evening them out would leave values already stored under the old
        // text unread.
        QCOMPARE(allKeys, expected);
    }

    void emptyFileReadsDefaultsAndHoldsNothing()
    {
        Settings settings(iniFile());
        QCOMPARE(settings.udpPort(), QStringLiteral("5005"));
        QCOMPARE(settings.tcpPort(), QStringLiteral("5005"));
        QCOMPARE(settings.udpOn(), true);
        QCOMPARE(settings.tcpOn(), true);
        QCOMPARE(settings.udpBindError(), QString());
        QCOMPARE(settings.tcpBindError(), QString());
        QCOMPARE(settings.cloudUsername(), QString());
        QCOMPARE(settings.cloudError(), QString());
        QCOMPARE(settings.renderMode(), QStringLiteral("ascii"));
        // The defaults above come from the getters alone: the same keys must still count as
        // absent, and text() must give nullopt rather than an empty string.
        for (const QString &key : allKeys) {
            QVERIFY2(!settings.settingExists(key), qPrintable(key));
            QCOMPARE(settings.text(key), std::nullopt);
        }
        // The default of true belongs to udpOn(), not to boolean(): for the same absent key,
        // boolean() gives back the fallback it was handed, here false.
        QCOMPARE(settings.boolean(SettingsKey::UdpOn, false), false);
        // Reading a default writes nothing.
        QVERIFY(!QFile::exists(iniFile()) || !fileContents(iniFile()).contains("_KEY"));
    }

    void defaultConstructorUsesTheApplicationFile()
    {
        // Must come before the objects below work out their paths, so that what QStandardPaths
        // supplies is a test location and not the user's own. The mode holds for the whole process
        // and is not switched off again.
        QStandardPaths::setTestModeEnabled(true);
        Settings settings;
        QVERIFY2(settings.fileName().endsWith(QStringLiteral("/Wirelark/Wirelark.conf")),
                 qPrintable(settings.fileName()));
        // The program's context over the user's files keeps its settings there too, and its
        // store in the application's data folder.
        AppContext context;
        QCOMPARE(context.settings().fileName(), settings.fileName());
        QCOMPARE(context.storePath(), PersistenceController::defaultStorePath());
        QVERIFY(!context.hasStore());
    }

    void textRoundTripsThroughTheFile_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("port") << SettingsKey::UdpPort << "6000";
        // An emptied field is a stored value: the key must exist and hold an empty text, which
        // differs from a key that is absent.
        QTest::newRow("emptied port") << SettingsKey::TcpPort << "";
        // In an INI file a bare comma separates list items and outer spaces are dropped, so this
        // text survives only if it is quoted when written.
        QTest::newRow("port as typed") << SettingsKey::UdpPort << " 12a, 3 ";
        // QSettings itself writes an invalid QVariant as this text, so a user's text that starts
        // with an at sign has to be escaped to come back as text.
        QTest::newRow("at sign") << SettingsKey::CloudUsername << "@Invalid()";
        QTest::newRow("quotes, semicolon, equals") << SettingsKey::CloudError
                                                   << "Error:\"x\"; a=b \\ c";
        QTest::newRow("line break") << SettingsKey::UdpBindError << "line one\nline two";
        QTest::newRow("non-ASCII") << SettingsKey::CloudUsername << QString::fromUtf8("Jürgen 名前");
        QTest::newRow("text looking boolean") << SettingsKey::RenderMode << "true";
        QTest::newRow("bind error key") << SettingsKey::TcpBindError << "The address is protected";
    }

    void textRoundTripsThroughTheFile()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        {
            // The inner scope destroys the writer before the reader is made.
            Settings writer(iniFile());
            writer.setText(key, value);
            QVERIFY(writer.settingExists(key));
        }
        // A different object on the same file, and a plain QSettings, as at the next launch.
        Settings reader(iniFile());
        QVERIFY(reader.settingExists(key));
        // Comparing optionals keeps the emptied port honest: an empty string inside the optional
        // passes, while nullopt would fail.
        QCOMPARE(reader.text(key), std::optional<QString>(value));
        QCOMPARE(QSettings(iniFile(), QSettings::IniFormat).value(key).toString(), value);
    }

    void typedGettersReadWhatWasWritten()
    {
        {
            Settings writer(iniFile());
            writer.setUdpPort(QStringLiteral("7001"));
            // A null QString is stored as an empty text, so the key exists afterwards; storing it
            // is not the same as calling remove().
            writer.setTcpPort(QString());
            writer.setCloudUsername(QStringLiteral("alice"));
            writer.setCloudError(QStringLiteral("Error:Connection Timeout"));
            writer.setRenderMode(QStringLiteral("hex"));
            writer.setText(SettingsKey::UdpBindError, QStringLiteral("udp failed"));
            writer.setText(SettingsKey::TcpBindError, QStringLiteral("tcp failed"));
            writer.setUdpOn(false);
        }
        Settings reader(iniFile());
        QCOMPARE(reader.udpPort(), QStringLiteral("7001"));
        // An emptied port field stays empty text, not the default.
        QCOMPARE(reader.tcpPort(), QString());
        QVERIFY(reader.settingExists(SettingsKey::TcpPort));
        QCOMPARE(reader.cloudUsername(), QStringLiteral("alice"));
        QCOMPARE(reader.cloudError(), QStringLiteral("Error:Connection Timeout"));
        QCOMPARE(reader.renderMode(), QStringLiteral("hex"));
        QCOMPARE(reader.udpBindError(), QStringLiteral("udp failed"));
        QCOMPARE(reader.tcpBindError(), QStringLiteral("tcp failed"));
        QCOMPARE(reader.udpOn(), false);
        // TcpOn was not written above, so this true is the default, and the next check shows that
        // reading it stored nothing.
        QCOMPARE(reader.tcpOn(), true);
        QVERIFY(!reader.settingExists(SettingsKey::TcpOn));
    }

    void booleansRoundTrip_data()
    {
        QTest::addColumn<bool>("value");
        QTest::newRow("false") << false;
        QTest::newRow("true") << true;
    }

    void booleansRoundTrip()
    {
        QFETCH(bool, value);
        {
            Settings writer(iniFile());
            writer.setBoolean(SettingsKey::TcpOn, value);
        }
        Settings reader(iniFile());
        QVERIFY(reader.settingExists(SettingsKey::TcpOn));
        // The fallback is the opposite of the stored value, so a key that was not read shows up:
        // with true stored, a lost value would give false.
        QCOMPARE(reader.boolean(SettingsKey::TcpOn, !value), value);
        QCOMPARE(reader.tcpOn(), value);
        QCOMPARE(reader.text(SettingsKey::TcpOn),
                 std::optional<QString>(value ? QStringLiteral("true") : QStringLiteral("false")));
    }

    // Rows with a recognised text use a fallback opposite to the expected result, so only the text
    // can produce it. In the last three rows the two are equal because the text is not understood:
    // "off" with fallback true gives true, not false.
    void booleanReadsStoredText_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<bool>("expected");
        QTest::newRow("false") << "false" << true << false;
        QTest::newRow("FALSE") << "FALSE" << true << false;
        QTest::newRow("0") << "0" << true << false;
        QTest::newRow("true") << "true" << false << true;
        QTest::newRow("1") << "1" << false << true;
        QTest::newRow("not a boolean, fallback true") << "off" << true << true;
        QTest::newRow("not a boolean, fallback false") << "yes" << false << false;
        QTest::newRow("empty") << "" << true << true;
    }

    void booleanReadsStoredText()
    {
        QFETCH(QString, stored);
        QFETCH(bool, fallback);
        QFETCH(bool, expected);
        {
            // A plain QSettings can store texts that setBoolean() would not write. Its destructor
            // writes them out before Settings opens the file.
            QSettings raw(iniFile(), QSettings::IniFormat);
            raw.setValue(SettingsKey::UdpOn, stored);
        }
        Settings settings(iniFile());
        QCOMPARE(settings.boolean(SettingsKey::UdpOn, fallback), expected);
    }

    // The signals are given as SIGNAL() strings because each row picks its own at run time, and
    // QSignalSpy accepts that form. The password key has no row, since writes to it are refused.
    void everyWriterIsSignalled_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("notifySignal");
        QTest::addColumn<bool>("isBoolean");
        QTest::newRow("udp port") << SettingsKey::UdpPort << QByteArray(SIGNAL(udpPortChanged())) << false;
        QTest::newRow("tcp port") << SettingsKey::TcpPort << QByteArray(SIGNAL(tcpPortChanged())) << false;
        QTest::newRow("udp on") << SettingsKey::UdpOn << QByteArray(SIGNAL(udpOnChanged())) << true;
        QTest::newRow("tcp on") << SettingsKey::TcpOn << QByteArray(SIGNAL(tcpOnChanged())) << true;
        QTest::newRow("udp bind error") << SettingsKey::UdpBindError
                                        << QByteArray(SIGNAL(udpBindErrorChanged())) << false;
        QTest::newRow("tcp bind error") << SettingsKey::TcpBindError
                                        << QByteArray(SIGNAL(tcpBindErrorChanged())) << false;
        QTest::newRow("user name") << SettingsKey::CloudUsername
                                   << QByteArray(SIGNAL(cloudUsernameChanged())) << false;
        QTest::newRow("cloud error") << SettingsKey::CloudError
                                     << QByteArray(SIGNAL(cloudErrorChanged())) << false;
        QTest::newRow("render mode") << SettingsKey::RenderMode
                                     << QByteArray(SIGNAL(renderModeChanged())) << false;
    }

    void everyWriterIsSignalled()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, notifySignal);
        QFETCH(bool, isBoolean);

        // The screen observes one object while the engine writes through another.
        Settings screen(iniFile());
        Settings engine(iniFile());
        QSignalSpy screenAny(&screen, &Settings::valueChanged);
        QSignalSpy screenKey(&screen, notifySignal.constData());
        QSignalSpy engineAny(&engine, &Settings::valueChanged);
        QSignalSpy engineKey(&engine, notifySignal.constData());
        // A misspelled signal string still compiles but gives an invalid spy, which would count
        // nothing.
        QVERIFY(screenKey.isValid() && engineKey.isValid());

        // Each step must differ from the one before, because an unchanged write sends no signal.
        // Steps 0, 1 and 2 give true, false, true for a boolean, and "value 0", "value 1", "value
        // 2" for a text.
        const auto write = [&](Settings &writer, int step) {
            if (isBoolean)
                writer.setBoolean(key, step % 2 == 0);
            else
                writer.setText(key, QStringLiteral("value %1").arg(step));
        };
        write(engine, 0);
        write(screen, 1);
        for (QSignalSpy *spy : {&screenAny, &engineAny})
            QCOMPARE(spy->count(), 2);
        for (QSignalSpy *spy : {&screenKey, &engineKey})
            QCOMPARE(spy->count(), 2);
        // Each check looks at the change made through the other object: the screen's first signal
        // came from the engine's write, and the engine's second from the screen's.
        QCOMPARE(screenAny.at(0).at(0).toString(), key);
        QCOMPARE(engineAny.at(1).at(0).toString(), key);

        // Once a value is read from a change signal, it is already the new one.
        QVariant seen;
        connect(&screen, &Settings::valueChanged, &screen, [&](const QString &changed) {
            if (changed == key)
                seen = isBoolean ? QVariant(screen.boolean(key, true)) : QVariant(screen.text(key).value_or(QString()));
        });
        // Step 1 left false or "value 1" behind, so a handler that still read the old value would
        // be caught here.
        write(engine, 2);
        QCOMPARE(seen, isBoolean ? QVariant(true) : QVariant(QStringLiteral("value 2")));

        screen.remove(key);
        // Three writes and one removal make four, and the engine's object hears of the removal
        // made through the screen's.
        QCOMPARE(engineKey.count(), 4);
        QCOMPARE(engineAny.last().at(0).toString(), key);
    }

    // A write counts as unchanged when it equals what the file holds, not what the getter returns.
    // The getter already gives "5005" for the absent TCP port, yet storing "5005" is a change.
    void unchangedWritePersistsWithoutSignal()
    {
        Settings settings(iniFile());
        settings.setRenderMode(QStringLiteral("raw"));
        QSignalSpy changed(&settings, &Settings::renderModeChanged);
        settings.setRenderMode(QStringLiteral("raw"));
        QCOMPARE(changed.count(), 0);
        settings.setUdpOn(true);
        QSignalSpy onChanged(&settings, &Settings::udpOnChanged);
        settings.setUdpOn(true);
        QCOMPARE(onChanged.count(), 0);
        // Writing a default over an empty key does store it and does signal.
        QSignalSpy tcpChanged(&settings, &Settings::tcpPortChanged);
        settings.setTcpPort(QStringLiteral("5005"));
        QCOMPARE(tcpChanged.count(), 1);
        QVERIFY(Settings(iniFile()).settingExists(SettingsKey::TcpPort));
    }

    // Reads the raw file because QSettings objects on one file within a process share values not
    // yet saved, so a second reader could see a value that is not on disk.
    void everyWriteIsOnDiskAtOnce()
    {
        Settings settings(iniFile());
        settings.setCloudUsername(QStringLiteral("bob"));
        settings.setTcpOn(false);
        // No destructor has run, so only an immediate sync puts these in the file.
        const QByteArray contents = fileContents(iniFile());
        QVERIFY2(contents.contains("CLOUDUN_KEY=bob"), contents.constData());
        QVERIFY2(contents.contains("TCPON_KEY=false"), contents.constData());
        settings.remove(SettingsKey::CloudUsername);
        QVERIFY(!fileContents(iniFile()).contains("CLOUDUN_KEY"));
    }

    void removeLeavesTheKeyHoldingNothing()
    {
        Settings settings(iniFile());
        settings.setUdpPort(QStringLiteral("6001"));
        settings.setText(SettingsKey::UdpBindError, QStringLiteral("failed"));
        QSignalSpy any(&settings, &Settings::valueChanged);
        QSignalSpy portChanged(&settings, &Settings::udpPortChanged);
        settings.remove(SettingsKey::UdpPort);
        QVERIFY(!settings.settingExists(SettingsKey::UdpPort));
        QCOMPARE(settings.udpPort(), QStringLiteral("5005"));
        QCOMPARE(portChanged.count(), 1);
        // Removing what is not there changes nothing and says nothing.
        settings.remove(SettingsKey::UdpPort);
        // The spy was made after the two writes, so the single signal is that of the first
        // removal.
        QCOMPARE(any.count(), 1);
        // Removing one key leaves its neighbours in the file alone.
        QCOMPARE(Settings(iniFile()).udpBindError(), QStringLiteral("failed"));
        QVERIFY(!Settings(iniFile()).settingExists(SettingsKey::UdpPort));
    }

    void passwordIsNeverWrittenToTheFile()
    {
        const QString secret = QStringLiteral("s3cret-Pa55");
        Settings settings(iniFile());
        // An accepted write first gives the file some content, so the absence checks at the end do
        // not merely look at a missing file.
        settings.setCloudUsername(QStringLiteral("carol"));
        QSignalSpy any(&settings, &Settings::valueChanged);
        // Has to be set up before the call that warns. Each expectation covers one message and
        // fails the test if that message does not come, so both refused writes need their own.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Settings: refusing to write CLOUDPW_KEY")));
        settings.setText(SettingsKey::CloudPassword, secret);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Settings: refusing to write CLOUDPW_KEY")));
        settings.setBoolean(SettingsKey::CloudPassword, true);
        QVERIFY(!settings.settingExists(SettingsKey::CloudPassword));
        // A refused write is not announced either, so no observer takes the password for stored.
        QCOMPARE(any.count(), 0);
        const QByteArray contents = fileContents(iniFile());
        QVERIFY(!contents.contains(secret.toUtf8()));
        QVERIFY(!contents.contains("CLOUDPW_KEY"));
    }
};

// A QCoreApplication is enough here, as no test opens a window. The moc file is included below
// because the Q_OBJECT class is declared in this .cpp file and not in a header.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
