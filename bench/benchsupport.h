#pragma once

#include <QtGlobal>
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QThread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

// The engine logs a line per event; thousands of them would bury a benchmark's table.
inline void quietNetworkLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrcmp(context.category, "wirelark.network") == 0)
        return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
    if (type == QtFatalMsg)
        std::abort();
}

// ---- the verdict lines ----
//
// Every goal of every benchmark is printed as one line of the same form:
//
//   figure                                      value unit | peer name value | ratio | goal | PASS or MISS
//
// The peer is what the figure is compared with, measured in the same run (a bare loop, the
// kernel, another program); "-" where the goal is absolute. The ratio is the figure over its
// peer. A goal bounds the figure, the ratio, or both.

namespace bench {

/// How a figure (or its ratio) must compare with a limit.
enum class Compare { Below, AtMost, AtLeast, Above };

struct Limit {
    Compare compare;
    double value;

    bool holds(double x) const
    {
        switch (compare) {
        case Compare::Below:
            return x < value;
        case Compare::AtMost:
            return x <= value;
        case Compare::AtLeast:
            return x >= value;
        case Compare::Above:
            return x > value;
        }
        return false;
    }
    const char *sign() const
    {
        static const char *const signs[] = {"<", "<=", ">=", ">"};
        return signs[int(compare)];
    }
};

/// One bound of a goal: on the figure itself (in its unit) or on its ratio to the peer.
struct Condition {
    bool onRatio;
    Limit limit;
};

/// Every condition must hold: "< 16 ms", ">= 10x peer", ">= 250 MB/s, >= 0.25x peer".
struct Goal {
    std::vector<Condition> conditions;
};

inline Goal operator&(Goal a, const Goal &b)
{
    a.conditions.insert(a.conditions.end(), b.conditions.begin(), b.conditions.end());
    return a;
}
inline Goal below(double limit)
{
    return {{{false, {Compare::Below, limit}}}};
}
inline Goal atMost(double limit)
{
    return {{{false, {Compare::AtMost, limit}}}};
}
inline Goal atLeast(double limit)
{
    return {{{false, {Compare::AtLeast, limit}}}};
}
inline Goal ratioBelow(double limit)
{
    return {{{true, {Compare::Below, limit}}}};
}
inline Goal ratioAtMost(double limit)
{
    return {{{true, {Compare::AtMost, limit}}}};
}
inline Goal ratioAtLeast(double limit)
{
    return {{{true, {Compare::AtLeast, limit}}}};
}

/// What a figure is compared with, measured in the same run.
struct Peer {
    std::string name;
    double value;
};

/// A number as the lines show it: three significant digits or more, no exponent.
inline std::string number(double x)
{
    char text[32];
    const double magnitude = std::abs(x);
    const int decimals = magnitude >= 1000 || magnitude == 0 ? 0 : magnitude >= 100 ? 1 : magnitude >= 1 ? 2 : 3;
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

inline std::string withUnit(double x, const char *unit)
{
    std::string text = number(x);
    if (unit && *unit)
        text += std::string(unit[0] == '/' || unit[0] == '%' ? "" : " ") + unit;
    return text;
}

// A limit as written: no more digits than it has.
inline std::string limitText(double x, const char *unit = "")
{
    char text[32];
    if (x == std::floor(x) && std::abs(x) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", x);
    else
        std::snprintf(text, sizeof text, "%.3g", x);
    std::string written = text;
    if (unit && *unit)
        written += std::string(unit[0] == '/' || unit[0] == '%' ? "" : " ") + unit;
    return written;
}

inline std::string goalText(const Goal &goal, const char *unit)
{
    std::string text;
    for (const Condition &c : goal.conditions) {
        text += (text.empty() ? "" : ", ") + std::string(c.limit.sign()) + ' '
            + (c.onRatio ? limitText(c.limit.value) + "x peer" : limitText(c.limit.value, unit));
    }
    return text;
}

inline void printLine(const char *figure, const std::string &value, const std::string &peer, const std::string &ratio,
                      const std::string &goal, const std::string &verdict)
{
    std::printf("  %-60s %11s | peer %-16s | ratio %-6s | goal %-18s | %s\n", figure, value.c_str(), peer.c_str(),
                ratio.c_str(), goal.c_str(), verdict.c_str());
    std::fflush(stdout);
}

/// Prints the verdict line of one goal; true when it is met. A goal on the ratio is missed
/// without a peer, or with a peer of zero; a goal of no condition is never met.
inline bool verdict(const char *figure, double value, const char *unit, const std::optional<Peer> &peer,
                    const Goal &goal)
{
    const bool hasRatio = peer && peer->value != 0 && std::isfinite(value);
    const double ratio = hasRatio ? value / peer->value : 0;
    bool met = std::isfinite(value) && !goal.conditions.empty();
    for (const Condition &c : goal.conditions)
        met = met && (c.onRatio ? hasRatio && c.limit.holds(ratio) : c.limit.holds(value));
    printLine(figure, withUnit(value, unit), peer ? peer->name + ' ' + withUnit(peer->value, unit) : "-",
              hasRatio ? number(ratio) + 'x' : "-", goalText(goal, unit), met ? "PASS" : "MISS");
    return met;
}

/// The line of a goal that could not be measured (the run went wrong): always a miss, with why.
inline bool missing(const char *figure, const char *unit, const Goal &goal, const QString &why)
{
    printLine(figure, "-", "-", "-", goalText(goal, unit), "MISS (" + why.toStdString() + ')');
    return false;
}

/// A figure printed beside the goals for understanding, with no goal of its own.
inline void note(const char *figure, double value, const char *unit, const std::string &comment = {})
{
    std::printf("  %-60s %11s   %s\n", figure, withUnit(value, unit).c_str(), comment.c_str());
    std::fflush(stdout);
}

// ---- memory ----

/// A "VmRSS:"-style field of /proc/self/status (or another process's status file), in MB; 0
/// where the file or the field is missing.
inline double statusMegabytes(const QByteArray &field, const QByteArray &file = "/proc/self/status")
{
    QFile status(QString::fromLatin1(file));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

/// Makes the folders a program run by runInHome() writes to: its data, its settings and its
/// runtime folder (which must be the owner's alone).
inline void makeHome(const QString &root)
{
    for (const char *sub : {"data", "config", "run"})
        QDir(root).mkpath(QString::fromLatin1(sub));
    QFile::setPermissions(root + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

/// Starts the program `argv` names (found on PATH; argv and envp end with nullptr) with its
/// output into /dev/null; its process id, or 0 when it could not start.
inline pid_t spawnQuietly(char *const argv[], char *const envp[])
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, envp) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

struct ProgramRun {
    bool ok = false; // it started and exited with 0
    double peakMb = 0;
    double seconds = 0;
};

/// Runs `args[0] args... > /dev/null` with HOME and the XDG folders in `home` (made by
/// makeHome()), and follows its peak resident set (VmHWM) in /proc while it runs. The rusage
/// of wait4 would not do: a spawned child's maximum starts from this process's own peak,
/// which it inherits up to its exec.
inline ProgramRun runInHome(std::vector<QByteArray> args, const QString &home)
{
    std::vector<QByteArray> env;
    for (char **e = environ; *e; ++e) {
        const QByteArray entry(*e);
        if (!entry.startsWith("HOME=") && !entry.startsWith("XDG_"))
            env.push_back(entry);
    }
    const QByteArray root = QFile::encodeName(home);
    env.push_back("HOME=" + root);
    env.push_back("XDG_DATA_HOME=" + root + "/data");
    env.push_back("XDG_CONFIG_HOME=" + root + "/config");
    env.push_back("XDG_RUNTIME_DIR=" + root + "/run");
    std::vector<char *> argv, envp;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (QByteArray &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    QElapsedTimer timer;
    timer.start();
    ProgramRun result;
    if (const pid_t pid = spawnQuietly(argv.data(), envp.data())) {
        const QByteArray status = "/proc/" + QByteArray::number(pid) + "/status";
        int exitStatus = 0;
        for (;;) {
            result.peakMb = std::max(result.peakMb, statusMegabytes("VmHWM:", status));
            const pid_t done = waitpid(pid, &exitStatus, WNOHANG);
            if (done == pid) {
                result.ok = WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0;
                break;
            }
            if (done < 0)
                break;
            QThread::usleep(2000);
        }
    }
    result.seconds = timer.nsecsElapsed() / 1e9;
    return result;
}

} // namespace bench
