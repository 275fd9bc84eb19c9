/*
 * Serves a folder of packet sets over HTTPS, or edits the user file that its logins are checked
 * against. serveSetsCommand settles the folder and the user file first, since both modes need
 * them, and then either hands over to addUser and returns or fills the service's options and runs
 * an event loop until a signal or the time limit ends it. The helpers that read serving options
 * throw UsageError, which is caught in one place, while addUser reports through its exit status.
 * Password input blocks on stdin and runs before any event loop or signal watcher exists; its
 * prompt shares the saved terminal state with a signal handler.
 */
#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "signalwatcher.h"
#include "engine/cloudclient.h"
#include "setserver/packetsetservice.h"
#include "setserver/userfile.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace Cli {

namespace {

constexpr int kDefaultPort = 8443;
// Here this value only feeds the help text, which shows it as 10 seconds. Without --timeout the
// service keeps the default of its own Options, so the two have to be kept equal.
constexpr qint64 kDefaultTimeoutMs = 10'000;
// Far more than any password; keeps a pipe of endless bytes from filling memory.
constexpr qsizetype kPasswordLimit = 4096;

/// One line from stdin, without its line end; nothing at end of input or past the limit.
std::optional<QByteArray> readLine()
{
    QByteArray line;
    for (;;) {
        char c = 0;
        // Reads one byte at a time, without a buffer, so that nothing after the line end is taken
        // from stdin and a following read starts at the next line.
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // A signal that interrupts the read is not the end of input, so the read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // At end of input or on an error, the bytes read so far count as the line, so a password
        // piped in without a line end is accepted. An empty line ended by a newline returns an
        // empty array instead of nothing.
        if (n <= 0)
            return line.isEmpty() ? std::nullopt : std::optional<QByteArray>(line);
        if (c == '\n')
            break;
        line += c;
        // 4096 bytes pass and the 4097th gives up. Cutting the line short instead would set a
        // password other than the one that was typed.
        if (line.size() > kPasswordLimit)
            return std::nullopt;
    }
    // Input with Windows line ends leaves one '\r' before the newline: "abc\r\n" becomes "abc".
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Global because a signal handler gets nothing but the signal number. It must hold the real state
// before restoreTerminalAndStop is installed.
termios g_savedTerminal{};

// Ctrl-C at the prompt: the terminal gets its echo back before the program ends as it would.
void restoreTerminalAndStop(int signalNumber)
{
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    // With this handler still in place, raise would only lead back to it. The default action ends
    // the process by the signal itself, which is what the parent process then sees.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

/// Asks for a line on the terminal with its echo off, restoring the terminal afterwards.
std::optional<QByteArray> readHidden(const QString &prompt)
{
    // The prompt goes to stderr so that stdout carries only the command's result. It has no line
    // end, hence the flush before the read blocks.
    std::fputs(prompt.toUtf8().constData(), stderr);
    std::fflush(stderr);
    // This fails when stdin is not a terminal; the line is then read with no change of echo or
    // signal handlers.
    const bool terminal = ::tcgetattr(STDIN_FILENO, &g_savedTerminal) == 0;
    if (terminal) {
        // The handlers go in after the state is saved and before the echo is turned off, so an
        // interrupt cannot leave the shell without echo.
        std::signal(SIGINT, restoreTerminalAndStop);
        std::signal(SIGTERM, restoreTerminalAndStop);
        termios quiet = g_savedTerminal;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // ECHONL still shows the newline of the Enter key, so the next prompt or message starts on
        // a line of its own.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::optional<QByteArray> line = readLine();
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        // Reset only once the echo is back. The handlers return to the default and not to earlier
        // ones, so a prompt must not run while something else, such as a SignalWatcher, handles
        // these signals.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
    return line;
}

// Adds or replaces one entry by reading the whole user file, changing the list in memory and
// writing it back. The name, the iterations and the file are checked before the password is asked
// for, so nobody types one in vain, and the file is not touched until the write near the end.
int addUser(const CommandParser &parser, const QString &usersFile, const QString &root)
{
    const QString given = parser.value(QStringLiteral("add-user"));
    // From here on the sanitized name is used for the entry and the folder, and the text as given
    // appears only in errors. The test for "public" therefore also catches spellings that are
    // reduced to it.
    const QString name = sanitizedUsername(given);
    if (name.isEmpty())
        return parser.usageError(QStringLiteral("The user name '%1' has no letters or digits.").arg(given));
    // ROOT/public holds the sets served without a login; no user may own it.
    if (name == u"public")
        return parser.usageError(QStringLiteral("The user name '%1' is taken by the folder of public sets.").arg(given));
    int iterations = PasswordHashing::kDefaultIterations;
    if (parser.isSet(QStringLiteral("iterations"))) {
        bool ok = false;
        iterations = parser.value(QStringLiteral("iterations")).toInt(&ok);
        // Both limits are themselves allowed. Text that is not a whole number, or does not fit an
        // int, fails through ok.
        if (!ok || iterations < PasswordHashing::kMinimumIterations || iterations > PasswordHashing::kMaximumIterations)
            return parser.usageError(QStringLiteral("--iterations takes a number from %1 to %2, not '%3'.")
                                         .arg(PasswordHashing::kMinimumIterations)
                                         .arg(PasswordHashing::kMaximumIterations)
                                         .arg(parser.value(QStringLiteral("iterations"))));
    }

    // A file that cannot be read stops the command here, because writing back an incomplete list
    // would drop the other users.
    UserFile users = readUserFile(usersFile);
    if (!users.ok()) {
        printErr(QStringLiteral("Error: %1").arg(users.error));
        return ExitStatus::Failure;
    }

    std::optional<QByteArray> password;
    if (parser.isSet(QStringLiteral("password-stdin"))) {
        // Piped input is read once and not confirmed, as there is nobody to mistype it.
        password = readLine();
    } else if (!::isatty(STDIN_FILENO)) {
        return parser.usageError(
            QStringLiteral("stdin is not a terminal; give --password-stdin to read the password from it."));
    } else {
        password = readHidden(QStringLiteral("Password for %1: ").arg(name));
        // Asked even when the first prompt gave nothing; the comparison is then skipped, so the
        // user is told that no password was given and not that the two differ.
        const std::optional<QByteArray> again = readHidden(QStringLiteral("The same password again: "));
        if (password && again != password) {
            printErr(QStringLiteral("Error: the passwords differ; nothing was changed."));
            return ExitStatus::Failure;
        }
    }
    // Catches all the ways to end up without a password: end of input, a line past the limit and
    // an empty line.
    if (!password || password->isEmpty()) {
        printErr(QStringLiteral("Error: no password was given; nothing was changed."));
        return ExitStatus::Failure;
    }

    ServiceUser user{name, hashPassword(*password, iterations)};
    // The plain text has no use once the hash exists, so this buffer is overwritten. It has to
    // come after hashPassword, which reads it.
    password->fill('\0');
    bool replaced = false;
    // The loop goes on after a match, so if the file lists a name twice, no entry keeps the old
    // password.
    for (ServiceUser &existing : users.users) {
        if (existing.name == name) {
            existing = user;
            replaced = true;
        }
    }
    if (!replaced)
        users.users.append(user);
    const QString error = writeUserFile(usersFile, users.users);
    if (!error.isEmpty()) {
        printErr(QStringLiteral("Error: %1").arg(error));
        return ExitStatus::Failure;
    }
    // The user's folder, made now so the team sees where the sets go.
    QDir(root).mkpath(name);
    printOut((replaced ? QStringLiteral("Changed the password of %1 in %2.") : QStringLiteral("Added the user %1 to %2."))
                     .arg(name, usersFile)
                 + QStringLiteral(" Their sets go in %1.\n").arg(QDir(root).filePath(name)),
             true);
    return ExitStatus::Success;
}

QHostAddress listenAddress(const QString &text)
{
    // 'any' is matched in any letter case. Other text must be a numeric address: host names are
    // not looked up, so they give a null address and the error below.
    if (text.compare(u"any", Qt::CaseInsensitive) == 0)
        return QHostAddress::Any;
    const QHostAddress address(text);
    if (address.isNull())
        throw UsageError{QStringLiteral("--listen takes an IP address or 'any', not '%1'.").arg(text)};
    return address;
}

QList<QSslCertificate> readCertificates(const QString &path)
{
    // Checked first because fromPath also accepts a folder and would load the certificates of the
    // files in it.
    if (!QFileInfo(path).isFile())
        throw UsageError{QStringLiteral("--cert: %1 is not a file.").arg(path)};
    // The order in the file matters: the server's own certificate must come first, since the
    // caller takes the first entry as the leaf.
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certificates.isEmpty())
        throw UsageError{QStringLiteral("--cert: %1 holds no PEM certificate.").arg(path)};
    return certificates;
}

QSslKey readKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UsageError{QStringLiteral("--key: %1: %2").arg(path, file.errorString())};
    const QByteArray pem = file.readAll();
    // QSslKey has to be told the algorithm and is null when the key does not fit it, so each is
    // tried in turn: for an EC key the RSA try fails and the second returns. No passphrase is
    // given, so an encrypted key ends in the error below.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        const QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    throw UsageError{QStringLiteral("--key: %1 holds no unencrypted PEM private key (RSA, EC or DSA).").arg(path)};
}

} // namespace

int serveSetsCommand(AppContext &, const QStringList &arguments)
{
    CommandParser parser(
        QStringLiteral("serve-sets"),
        QStringLiteral("Serves the packet sets of a folder over HTTPS, to the cloud import of the packet editor and "
                       "the cloud login of the settings, until SIGINT or SIGTERM. ROOT/USER/NAME.json is the set "
                       "NAME of USER, found at https://HOST:PORT/USER/NAME.json; a login answers USER's sets. "
                       "With --add-user, adds a user (or changes a password) and exits."),
        QStringLiteral("--root DIR --cert FILE --key FILE [options] | --root DIR --add-user NAME"));
    parser.addOption({QStringLiteral("root"), QStringLiteral("The folder of packet sets, one JSON file each."),
                      QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("users"),
                      QStringLiteral("The user file (default: beside the folder, DIR-users.json)."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("cert"),
                      QStringLiteral("The server's certificate in PEM, followed by its chain."), QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("key"), QStringLiteral("The certificate's private key in PEM, unencrypted."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("port"),
                      QStringLiteral("The HTTPS port (default %1; 0: any free port).").arg(kDefaultPort),
                      QStringLiteral("PORT")});
    parser.addOption({QStringLiteral("listen"),
                      QStringLiteral("The address to listen on, or 'any' for all of them (default: any)."),
                      QStringLiteral("ADDRESS")});
    parser.addOption({QStringLiteral("timeout"),
                      QStringLiteral("Seconds a client has for its TLS handshake, again for its request, "
                                     "and a request for its answer (default %1).")
                          .arg(kDefaultTimeoutMs / 1000),
                      QStringLiteral("SECONDS")});
    parser.addOption({QStringLiteral("for"), QStringLiteral("Stop after this many seconds."), QStringLiteral("SECONDS")});
    parser.addOption({QStringLiteral("add-user"),
                      QStringLiteral("Add the user NAME (or change their password), asking for the password twice "
                                     "on the terminal, and exit."),
                      QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("password-stdin"),
                      QStringLiteral("With --add-user: read the password as one line from stdin instead.")});
    parser.addOption({QStringLiteral("iterations"),
                      QStringLiteral("With --add-user: PBKDF2 iterations (default %1, at least %2).")
                          .arg(PasswordHashing::kDefaultIterations)
                          .arg(PasswordHashing::kMinimumIterations),
                      QStringLiteral("N")});
    parser.addExample(QStringLiteral("%1 serve-sets --root sets --cert cert.pem --key key.pem --port 8443").arg(programName()),
                      QStringLiteral("Serve the packet sets in the folder sets over HTTPS on port 8443."));
    // A value here is the exit status of a command line that is already dealt with, so nothing
    // more is done.
    if (auto done = parser.parse(arguments, false))
        return *done;

    if (!parser.isSet(QStringLiteral("root")))
        return parser.usageError(QStringLiteral("Give the folder of packet sets with --root DIR."));
    // Makes the path independent of the working folder and drops a trailing slash: --root ./sets/
    // given in /srv becomes /srv/sets. The default user file path is derived from this form.
    const QString root = QDir::cleanPath(QFileInfo(parser.value(QStringLiteral("root"))).absoluteFilePath());
    if (!QFileInfo(root).isDir())
        return parser.usageError(QStringLiteral("--root: %1 is not a folder.").arg(root));
    const QString usersFile = parser.isSet(QStringLiteral("users"))
        ? QFileInfo(parser.value(QStringLiteral("users"))).absoluteFilePath()
        : defaultUserFilePath(root);
    // Inside the folder it would be served as a set, with every user's salt and hash.
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    // Links are resolved so that another route to the same folder is recognized. The file's folder
    // is taken, not the file, because canonicalFilePath is empty for a file that does not exist
    // yet, as before the first --add-user.
    const QString realUsersFolder = QFileInfo(QFileInfo(usersFile).absolutePath()).canonicalFilePath();
    // The added slash limits the match to whole folder names: with the root /srv/sets,
    // /srv/sets/team is inside but /srv/sets-old is not. Both modes pass this test.
    if (!realUsersFolder.isEmpty() && (realUsersFolder == realRoot || realUsersFolder.startsWith(realRoot + u'/')))
        return parser.usageError(QStringLiteral("--users: %1 is inside the folder of packet sets; keep it outside.")
                                     .arg(usersFile));

    const bool adding = parser.isSet(QStringLiteral("add-user"));
    // Options that the chosen mode would ignore are refused. A new option for one mode belongs in
    // this list or in the one below.
    for (const char *option : {"password-stdin", "iterations"}) {
        if (!adding && parser.isSet(QString::fromLatin1(option)))
            return parser.usageError(QStringLiteral("--%1 goes with --add-user.").arg(QString::fromLatin1(option)));
    }
    if (adding) {
        for (const char *option : {"cert", "key", "port", "listen", "timeout", "for"}) {
            if (parser.isSet(QString::fromLatin1(option)))
                return parser.usageError(QStringLiteral("--%1 does not go with --add-user.").arg(QString::fromLatin1(option)));
        }
        // Adding a user ends here, so it needs neither a certificate nor a TLS library.
        return addUser(parser, usersFile, root);
    }

    PacketSetService::Options options;
    options.root = root;
    options.usersFile = usersFile;
    std::optional<qint64> runFor;
    // The helpers called here throw UsageError, and the single catch turns each into the parser's
    // usage message and exit status.
    try {
        if (!parser.isSet(QStringLiteral("cert")) || !parser.isSet(QStringLiteral("key")))
            throw UsageError{QStringLiteral("Give the certificate and its key with --cert FILE --key FILE; "
                                            "there is no plain HTTP.")};
        options.certificates = readCertificates(parser.value(QStringLiteral("cert")));
        options.key = readKey(parser.value(QStringLiteral("key")));
        options.port = quint16(kDefaultPort);
        if (parser.isSet(QStringLiteral("port")))
            options.port = quint16(parseListenerPort(parser.value(QStringLiteral("port")), QStringLiteral("port")).toUInt());
        if (parser.isSet(QStringLiteral("listen")))
            options.address = listenAddress(parser.value(QStringLiteral("listen")));
        // parseSeconds gives milliseconds, which are capped at one hour so that they fit the int:
        // 90 becomes 90'000, and 7200 is held to 3'600'000.
        if (parser.isSet(QStringLiteral("timeout")))
            options.requestTimeoutMs =
                int(std::min<qint64>(parseSeconds(parser.value(QStringLiteral("timeout")), QStringLiteral("timeout"), true),
                                     3'600'000));
        if (parser.isSet(QStringLiteral("for")))
            runFor = parseSeconds(parser.value(QStringLiteral("for")), QStringLiteral("for"), true);
    } catch (const UsageError &error) {
        return parser.usageError(error.message);
    }
    if (!QSslSocket::supportsSsl()) {
        printErr(QStringLiteral("Error: this system has no TLS library that Qt can use."));
        return ExitStatus::Failure;
    }
    // first() is valid because readCertificates throws on an empty list. An expired certificate
    // only brings a warning, and the server still starts.
    const QSslCertificate &leaf = options.certificates.first();
    if (leaf.expiryDate() < QDateTime::currentDateTimeUtc())
        printErr(QStringLiteral("Warning: the certificate expired on %1; clients will refuse it.")
                     .arg(leaf.expiryDate().toUTC().toString(Qt::ISODate)));

    // Read here only to report a bad or empty file at the start; the service is given the path,
    // not this list.
    const UserFile users = readUserFile(usersFile);
    if (!users.ok()) {
        printErr(QStringLiteral("Error: %1").arg(users.error));
        return ExitStatus::Failure;
    }
    // No users is not an error, since the sets in ROOT/public need no login.
    if (users.users.isEmpty())
        printErr(QStringLiteral("No users in %1 yet; every login is refused until '%2 serve-sets --root %3 "
                                "--add-user NAME' adds one.")
                     .arg(usersFile, programName(), root));

    // Made before the service listens, so that a server that could not be stopped in order never
    // opens its port.
    SignalWatcher stopSignals;
    if (!stopSignals.isActive()) {
        printErr(QStringLiteral("Could not watch for SIGINT and SIGTERM."));
        return ExitStatus::Failure;
    }
    PacketSetService service(options);
    QString error;
    if (!service.listen(&error)) {
        printErr(QStringLiteral("Error: %1").arg(error));
        return ExitStatus::Failure;
    }
    // service.port() is the port really bound, so with --port 0 this line is where the user learns
    // which one the system chose.
    printErr(QStringLiteral("Serving the packet sets in %1 on %2 port %3 (users: %4).")
                 .arg(root,
                      options.address == QHostAddress::Any ? QStringLiteral("every address")
                                                           : options.address.toString())
                 .arg(service.port())
                 .arg(usersFile));

    QEventLoop loop;
    QObject::connect(&stopSignals, &SignalWatcher::stopRequested, &loop, &QEventLoop::quit);
    QTimer stopTimer;
    stopTimer.setSingleShot(true);
    QObject::connect(&stopTimer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // QTimer takes an int of milliseconds, so the time is held to its maximum, about 24.8 days,
    // instead of overflowing. Without --for the timer never starts and the stop signal ends the
    // loop.
    if (runFor)
        stopTimer.start(int(std::min<qint64>(*runFor, std::numeric_limits<int>::max())));
    loop.exec();
    // Ending by signal or by time is the normal end, so both return Success; the service is
    // destroyed on the way out.
    return ExitStatus::Success;
}

} // namespace Cli
