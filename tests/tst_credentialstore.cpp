/*
 * Checks that CredentialStore keeps the password in the Secret Service and out of the settings
 * file, also when an earlier version left it there. The store answers through callbacks; await()
 * turns a call into a bounded wait, and readPassword() and writePassword() build on it. For a
 * second process, runChild() starts this binary again, and main() then branches to childRead() or
 * childNoService(), which report by exit code and stdout. Cases share one keyring and stay apart
 * through fresh service names. initTestCase() has to come first, as it registers the map type that
 * secretServiceItems() sends.
 */
#include "settings/credentialstore.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <cstdio>
#include <memory>
#include <optional>

// Runs inside tests/with-keyring: a private D-Bus session with an unlocked gnome-keyring in
// a temporary home. The test binary also serves as the "other process" of some cases, chosen
// by WIRELARK_CREDENTIAL_CHILD; a child never prints a secret, only errors and verdicts.

namespace {

using StringMap = QMap<QString, QString>;

// Joins the two callback arguments into the one value await() can carry. Both empty means that
// nothing is stored; a failed read has its cause in `error`.
struct ReadResult {
    QString password;
    QString error;
};

// Needs the application object, which main() creates before it starts a child mode or the tests.
bool onMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Waits (bounded) for a callback that must come exactly once, on the main thread. The state
// is shared with the callback so a late call after a timeout touches nothing freed.
template<typename Result, typename Start>
std::optional<Result> await(Start start)
{
    // `calls` tells a callback that did not come from one that came twice, and `mainThread` stays
    // false once a call came on another thread.
    struct State {
        std::optional<Result> result;
        int calls = 0;
        bool mainThread = true;
        QEventLoop loop;
    };
    const auto state = std::make_shared<State>();
    start([state](Result value) {
        ++state->calls;
        state->mainThread = state->mainThread && onMainThread();
        // Stored before quit(), so the result is in place when exec() returns.
        state->result = std::move(value);
        state->loop.quit();
    });
    // The callback may already have run inside start(). A quit() before exec() has no effect, so
    // entering the loop then would wait out the full 20 s.
    if (state->calls == 0) {
        // With the loop as its context the timer is dropped together with the state, so it cannot
        // fire into a later wait.
        QTimer::singleShot(20000, &state->loop, &QEventLoop::quit);
        state->loop.exec();
    }
    // Let a stray second call show itself.
    QCoreApplication::processEvents();
    // A timeout, a second call and a call on the wrong thread all end as an empty optional, so the
    // callers' QVERIFY on the result covers the three.
    if (state->calls != 1 || !state->mainThread) {
        qWarning("callback called %d times, on the main thread: %d", state->calls, state->mainThread);
        return std::nullopt;
    }
    return state->result;
}

// `done` is copied into the store's callback because that callback may outlive this function; the
// copy holds the shared state of await(). The outer lambda can take `store` by reference, as
// await() runs it before returning.
std::optional<ReadResult> readPassword(CredentialStore &store)
{
    return await<ReadResult>([&](auto done) {
        store.readPassword([done](const QString &password, const QString &error) {
            done(ReadResult{password, error});
        });
    });
}

// An empty string in the result means stored, other text is the error, and an empty optional means
// the callback did not come as it should.
std::optional<QString> writePassword(CredentialStore &store, const QString &password)
{
    return await<QString>([&](auto done) {
        store.writePassword(password, [done](const QString &error) { done(error); });
    });
}

// Lets a child judge a password it is not told. Parent and child both hash the UTF-8 form, so
// equal texts give equal digests.
QString sha256(const QString &text)
{
    return QString::fromLatin1(
            QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A name of its own per call means that items of other cases are not found, so counts start from
// 0.
QString freshService()
{
    return QStringLiteral("WirelarkTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString freshPassword()
{
    // Non-ASCII and spaces on purpose: the item must hold the text exactly.
    return QStringLiteral("pä ss-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Asks the Secret Service itself, so the item is known to be in the keyring and not in
// some store of the library's own.
int secretServiceItems(const QString &service)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // An item has to match both attributes, so the count covers the password of this one service
    // and nothing else in the keyring.
    const StringMap attributes{{QStringLiteral("user"), SettingsKey::CloudPassword},
                               {QStringLiteral("server"), service}};
    // The map travels as a D-Bus dictionary of strings, which works once initTestCase() has
    // registered StringMap.
    call << QVariant::fromValue(attributes);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    // A failed call gives -1, which matches neither the 0 nor the 1 the tests expect, so it cannot
    // pass for an empty keyring.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
        qWarning("SearchItems failed: %s", qPrintable(reply.errorMessage()));
        return -1;
    }
    // The reply lists unlocked and locked items apart. Both are counted, so an item in a locked
    // collection is not overlooked: one unlocked and none locked gives 1.
    const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
    const auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    return int(unlocked.size() + locked.size());
}

// A file that is missing or cannot be opened reads as empty, so a check that it does not contain a
// password also holds when it was not written at all.
QByteArray fileContents(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes through QSettings directly, the way the file would look before the store has touched it.
// `raw` flushes to disk when it goes out of scope, so a Settings opened afterwards sees both
// values. The user name is there to show that the move leaves other entries alone.
void writeLegacyPassword(const QString &iniFile, const QString &password)
{
    QSettings raw(iniFile, QSettings::IniFormat);
    raw.setValue(SettingsKey::CloudPassword, password);
    raw.setValue(SettingsKey::CloudUsername, QStringLiteral("legacyuser"));
}

// --- child processes ---------------------------------------------------------------------

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    // Stdout is a pipe here and thus buffered in blocks; flushing hands over each line even if the
    // child crashes later.
    std::fflush(stdout);
}

// Reads the password and compares it with the expected hash: 0 same, 1 different, 2 failed.
int childRead()
{
    Settings settings(qEnvironmentVariable("WIRELARK_CHILD_SETTINGS"));
    CredentialStore store(settings, qEnvironmentVariable("WIRELARK_CHILD_SERVICE"));
    const auto result = readPassword(store);
    // No callback and a reported error both end with 2, so the parent can tell a failed read from
    // a password that differs.
    if (!result || !result->error.isEmpty()) {
        say(QStringLiteral("read failed: ") + (result ? result->error : QStringLiteral("no callback")));
        return 2;
    }
    return sha256(result->password) == qEnvironmentVariable("WIRELARK_CHILD_EXPECT_SHA256") ? 0 : 1;
}

// Without a reachable secret service: a write into an empty settings file, then a read over
// a file that still holds a password of an earlier version. Prints the two error texts.
int childNoService()
{
    {
        // The two halves have scopes of their own, so the first store and settings are gone before
        // the second pair is opened.
        Settings settings(qEnvironmentVariable("WIRELARK_CHILD_SETTINGS"));
        CredentialStore store(settings, qEnvironmentVariable("WIRELARK_CHILD_SERVICE"));
        const auto error = writePassword(store, qEnvironmentVariable("WIRELARK_CHILD_PASSWORD"));
        say(QStringLiteral("write:") + (error ? *error : QStringLiteral("no callback")));
    }
    {
        Settings settings(qEnvironmentVariable("WIRELARK_CHILD_LEGACY_SETTINGS"));
        CredentialStore store(settings, qEnvironmentVariable("WIRELARK_CHILD_SERVICE"));
        const auto result = readPassword(store);
        say(QStringLiteral("read:") + (result ? result->error : QStringLiteral("no callback")));
        // "yes" needs a callback as well as an empty password; without a callback the line says
        // "no".
        say(QStringLiteral("read password empty:") +
            (result && result->password.isEmpty() ? QStringLiteral("yes") : QStringLiteral("no")));
    }
    // The exit code says no more than that the child got to its end; the verdict is in the three
    // printed lines.
    return 0;
}

// The default of -1 stands for a child that was killed after the time limit; a crash gives the
// same code.
struct ChildRun {
    int exitCode = -1;
    QString output;
};

ChildRun runChild(const QString &mode, const QProcessEnvironment &extra)
{
    QProcess child;
    // The order decides who wins: the inherited environment first, then the mode, then `extra`,
    // which can thus replace an inherited value such as the D-Bus address.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WIRELARK_CREDENTIAL_CHILD"), mode);
    for (const QString &name : extra.keys())
        env.insert(name, extra.value(name));
    child.setProcessEnvironment(env);
    // The child's stderr goes straight to the test's own, which leaves stdout to the lines the
    // tests compare.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    // childNoService() can wait twice for up to 20 s, so 60 s lets it report a missing callback
    // itself before it is killed.
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return {};
    }
    return {child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1,
            QString::fromUtf8(child.readAllStandardOutput())};
}

} // namespace

class TestCredentialStore : public QObject
{
    Q_OBJECT

private:
    // Shared by the cases and removed with the test object; each case picks its own file name in
    // it.
    QTemporaryDir m_dir;
    QString iniFile(const QString &name) const { return m_dir.filePath(name + QStringLiteral(".conf")); }

private Q_SLOTS:
    // QtTest runs this before the other slots and skips them if it fails, so outside the wrapper
    // no case gets to the keyring.
    void initTestCase()
    {
        // Never touch the keyring of the user running the tests.
        if (qEnvironmentVariable("WIRELARK_KEYRING_INNER") != QLatin1String("1"))
            QFAIL("run this suite through tests/with-keyring (ctest does)");
        QVERIFY(m_dir.isValid());
        qDBusRegisterMetaType<StringMap>();
    }

    void writtenPasswordReadsBack()
    {
        const QString service = freshService();
        Settings settings(iniFile(QStringLiteral("write")));
        CredentialStore store(settings, service);

        // The second round writes over the item of the first, which the count of 1 after the loop
        // relies on: a write that added an item would give 2.
        for (const QString &password : {freshPassword(), freshPassword()}) {
            const auto error = writePassword(store, password);
            QVERIFY(error);
            QCOMPARE(*error, QString());
            const auto read = readPassword(store);
            QVERIFY(read);
            QCOMPARE(read->error, QString());
            QCOMPARE(read->password, password);
            QVERIFY(!fileContents(settings.fileName()).contains(password.toUtf8()));
        }
        // Replaced, not added.
        QCOMPARE(secretServiceItems(service), 1);
        QVERIFY(!settings.settingExists(SettingsKey::CloudPassword));

        // Another object for the same service sees it too.
        CredentialStore other(settings, service);
        // The written passwords went out of scope with the loop, so it is enough here that
        // something is found.
        const auto again = readPassword(other);
        QVERIFY(again);
        QCOMPARE(again->error, QString());
        QVERIFY(!again->password.isEmpty());
    }

    // An item that was never stored is not an error: both texts come back empty, unlike when the
    // service cannot be reached.
    void missingItemReadsEmpty()
    {
        Settings settings(iniFile(QStringLiteral("missing")));
        CredentialStore store(settings, freshService());
        const auto read = readPassword(store);
        QVERIFY(read);
        QCOMPARE(read->error, QString());
        QCOMPARE(read->password, QString());
    }

    void passwordSurvivesTheProcess()
    {
        const QString service = freshService();
        const QString password = freshPassword();
        {
            // Store and settings are closed before the child starts, so it can get the password
            // from nowhere but the keyring.
            Settings settings(iniFile(QStringLiteral("survive")));
            CredentialStore store(settings, service);
            const auto error = writePassword(store, password);
            QVERIFY(error);
            QCOMPARE(*error, QString());
        }
        QProcessEnvironment env;
        env.insert(QStringLiteral("WIRELARK_CHILD_SETTINGS"), iniFile(QStringLiteral("survive")));
        env.insert(QStringLiteral("WIRELARK_CHILD_SERVICE"), service);
        env.insert(QStringLiteral("WIRELARK_CHILD_EXPECT_SHA256"), sha256(password));
        const ChildRun same = runChild(QStringLiteral("read"), env);
        QVERIFY2(same.exitCode == 0, qPrintable(same.output));
        QVERIFY(!same.output.contains(password));

        // The child's comparison can tell a different password apart.
        env.insert(QStringLiteral("WIRELARK_CHILD_EXPECT_SHA256"), sha256(password + QLatin1Char('x')));
        // 1 and not 2: the read itself worked and the comparison is what failed.
        QCOMPARE(runChild(QStringLiteral("read"), env).exitCode, 1);
    }

    void passwordLeftInTheFileMovesBeforeTheFirstRead()
    {
        const QString service = freshService();
        const QString legacy = freshPassword();
        const QString file = iniFile(QStringLiteral("legacy-read"));
        writeLegacyPassword(file, legacy);

        Settings settings(file);
        CredentialStore store(settings, service);
        // Creating the store has put nothing into the keyring yet, so the item counted after the
        // read comes from the move.
        QCOMPARE(secretServiceItems(service), 0);
        const auto read = readPassword(store);
        QVERIFY(read);
        QCOMPARE(read->error, QString());
        QCOMPARE(read->password, legacy);

        QCOMPARE(secretServiceItems(service), 1);
        QVERIFY(!settings.settingExists(SettingsKey::CloudPassword));
        const QByteArray contents = fileContents(file);
        QVERIFY(!contents.contains(legacy.toUtf8()));
        // The entry has to go as a whole; a key left behind with an empty value would fail here.
        QVERIFY(!contents.contains("CLOUDPW_KEY"));
        QCOMPARE(settings.cloudUsername(), QStringLiteral("legacyuser"));

        // From now on it comes from the credential store alone.
        Settings later(file);
        // New objects over the same file and service: the file no longer holds the password, so
        // the keyring must supply it.
        CredentialStore laterStore(later, service);
        const auto again = readPassword(laterStore);
        QVERIFY(again);
        QCOMPARE(again->password, legacy);
    }

    void moveRunsBeforeAWriteAskedForAtOnce()
    {
        // A read and a write asked for together, while the move is still under way: the read
        // sees the moved password, and the new one is not overwritten by the old.
        const QString service = freshService();
        const QString legacy = freshPassword();
        const QString fresh = freshPassword();
        const QString file = iniFile(QStringLiteral("legacy-write"));
        writeLegacyPassword(file, legacy);

        Settings settings(file);
        CredentialStore store(settings, service);
        std::optional<ReadResult> read;
        std::optional<QString> written;
        store.readPassword([&](const QString &password, const QString &error) {
            // Shows that the read is answered before the write. On failure QVERIFY leaves just
            // this lambda, so `read` stays empty and the wait below runs into its limit.
            QVERIFY(!written);
            read = ReadResult{password, error};
        });
        // Asked for before the event loop runs again, so read and write are both pending when the
        // first answer is handled.
        store.writePassword(fresh, [&](const QString &error) { written = error; });
        QTRY_VERIFY_WITH_TIMEOUT(read && written, 20000);
        QCOMPARE(read->error, QString());
        QCOMPARE(read->password, legacy);
        QCOMPARE(*written, QString());

        const auto after = readPassword(store);
        QVERIFY(after);
        // The order has to be move, read, write. Had the move come after the write, the old
        // password would be read here.
        QCOMPARE(after->password, fresh);
        QVERIFY(!settings.settingExists(SettingsKey::CloudPassword));
        QVERIFY(!fileContents(file).contains(legacy.toUtf8()));
    }

    void emptyLeftoverIsDroppedWithoutBlankingTheStore()
    {
        const QString service = freshService();
        const QString password = freshPassword();
        {
            Settings settings(iniFile(QStringLiteral("blank")));
            CredentialStore store(settings, service);
            // Comparing with an optional that holds an empty string checks in one step that the
            // callback came and that it brought no error.
            QCOMPARE(writePassword(store, password), std::optional<QString>(QString()));
        }
        writeLegacyPassword(iniFile(QStringLiteral("blank")), QString(QLatin1String("")));
        Settings settings(iniFile(QStringLiteral("blank")));
        // Makes sure the key is present with an empty value, which is a different case from a key
        // that is absent.
        QVERIFY(settings.settingExists(SettingsKey::CloudPassword));
        CredentialStore store(settings, service);
        const auto read = readPassword(store);
        QVERIFY(read);
        // An empty leftover moved like a real password would have replaced the stored one, and
        // this read would come back empty.
        QCOMPARE(read->password, password);
        QVERIFY(!settings.settingExists(SettingsKey::CloudPassword));
    }

    void noSecretServiceIsAClearErrorAndNoFile()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString password = freshPassword();
        const QString legacy = freshPassword();
        const QString settingsFile = home.filePath(QStringLiteral("config/Wirelark/Wirelark.conf"));
        const QString legacyFile = home.filePath(QStringLiteral("config/Legacy/Legacy.conf"));
        writeLegacyPassword(legacyFile, legacy);

        QProcessEnvironment env;
        // No socket exists at this path, so the child cannot reach the session bus, and with it
        // the secret service.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
        // Home, configuration and data directories all point into one temporary directory, so the
        // walk below covers what the child writes through them.
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("WIRELARK_CHILD_SETTINGS"), settingsFile);
        env.insert(QStringLiteral("WIRELARK_CHILD_LEGACY_SETTINGS"), legacyFile);
        env.insert(QStringLiteral("WIRELARK_CHILD_SERVICE"), freshService());
        env.insert(QStringLiteral("WIRELARK_CHILD_PASSWORD"), password);
        const ChildRun run = runChild(QStringLiteral("no-service"), env);
        QCOMPARE(run.exitCode, 0);

        // The last line end would leave an empty piece; skipping it makes the count equal to the
        // number of say() calls.
        const QStringList lines = run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        const QString storePrefix = QStringLiteral("write:Password could not be stored: ");
        const QString readPrefix = QStringLiteral("read:Password could not be read: ");
        // The size check asks for a cause after the prefix, so a bare "could not be stored" is not
        // enough.
        QVERIFY2(lines.at(0).startsWith(storePrefix) && lines.at(0).size() > storePrefix.size(),
                 qPrintable(lines.at(0)));
        QVERIFY2(lines.at(1).startsWith(readPrefix) && lines.at(1).size() > readPrefix.size(),
                 qPrintable(lines.at(1)));
        QCOMPARE(lines.at(2), QStringLiteral("read password empty:yes"));
        QVERIFY(!run.output.contains(password));
        QVERIFY(!run.output.contains(legacy));

        // Nothing fell back to a file anywhere in the child's home...
        QDirIterator it(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        // Hidden files are included and directories are followed, as a fallback store might use a
        // dotted name or a folder of its own.
        while (it.hasNext()) {
            const QString path = it.next();
            QVERIFY2(!fileContents(path).contains(password.toUtf8()), qPrintable(path));
        }
        // ...and the failed move kept the earlier version's copy.
        QVERIFY(fileContents(legacyFile).contains(legacy.toUtf8()));
        // Read back through Settings as well, since the password has to stay usable for a move
        // once a service can be reached.
        QCOMPARE(Settings(legacyFile).text(SettingsKey::CloudPassword), std::optional<QString>(legacy));
    }
};

// Entry point for the test run and for both child modes. The desktop variables are cleared before
// anything else, and children started later inherit the cleared environment.
int main(int argc, char *argv[])
{
    // The library picks its backend from the desktop session; with none named it takes the
    // Secret Service through libsecret, which is what this suite's gnome-keyring serves.
    for (const char *name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                             "KDE_FULL_SESSION", "KDE_SESSION_VERSION"})
        qunsetenv(name);

    // Needed in the child modes too: await() runs an event loop and onMainThread() asks for the
    // application's thread.
    QCoreApplication app(argc, argv);
    const QString child = qEnvironmentVariable("WIRELARK_CREDENTIAL_CHILD");
    if (child == QLatin1String("read"))
        return childRead();
    if (child == QLatin1String("no-service"))
        return childNoService();

    TestCredentialStore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_credentialstore.moc"
