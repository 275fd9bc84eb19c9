#pragma once

#include "packet/rendermode.h"
#include "store/packetentity.h"
#include "store/persistencecontroller.h"
#include "store/trafficsearch.h"
#include "store/viewcontext.h"

#include <QByteArray>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class AppContext;
class Settings;

/// What every command of the command line shares: printing, option parsing and the store.
namespace Cli {

/// The program's name in usage lines and messages.
QString programName();

/// Records go to stdout; `flush` for output that a reader waits for line by line.
void printOut(const QByteArray &bytes, bool flush = false);
void printOut(const QString &text, bool flush = false);
/// A diagnostic line on stderr, flushed at once.
void printErr(const QString &text);
QString versionText();

/// The engine's log lines (the wirelark.network category, its info and debug messages) are
/// quiet unless `verbose`; its warnings always show. The check is the category's own, made
/// before a line is formatted, so a quiet engine spends nothing on them.
void setEngineLogVerbose(bool verbose);
/// True when the engine's info lines reach stderr.
bool engineLogVerbose();

/// A bad command line: the message goes to stderr and the program exits with status 2.
struct UsageError {
    QString message;
};

/// One command's parser with the options every command has.
class CommandParser
{
public:
    CommandParser(const QString &command, const QString &description, const QString &synopsis);

    QCommandLineParser &parser() { return m_parser; }
    void addOption(const QCommandLineOption &option) { m_parser.addOption(option); }
    /// A command line shown under "Examples:" in --help, with what it does.
    void addExample(const QString &commandLine, const QString &what);

    /// Parses `arguments` (the command's own, without program and command name). Returns
    /// an exit status when the command is already done (help, version, usage error).
    std::optional<int> parse(const QStringList &arguments, bool acceptsPositionals);
    int usageError(const QString &message) const;

    QString value(const QString &name) const { return m_parser.value(name); }
    QStringList values(const QString &name) const { return m_parser.values(name); }
    bool isSet(const QString &name) const { return m_parser.isSet(name); }
    QStringList positionalArguments() const { return m_parser.positionalArguments(); }

private:
    QString helpText() const;

    QCommandLineParser m_parser;
    QString m_command;
    QString m_synopsis;
    QList<std::pair<QString, QString>> m_examples;
};

/// A multicast TTL or hop limit: 1 to 255 (kMaxMulticastTtl). Throws UsageError.
int parseMulticastTtl(const QString &text);

/// A port number for a server: 0 (the system chooses) to 65535. Throws UsageError.
QString parseListenerPort(const QString &text, const QString &option);
/// A destination port given on the command line: 1 to 65535. Throws UsageError naming `what`.
quint16 parseDestinationPort(const QString &text, const QString &what);
/// A number of seconds, at least 0 (or above 0 when `positive`), as milliseconds. Throws
/// UsageError.
qint64 parseSeconds(const QString &text, const QString &option, bool positive);
/// The render mode given with --mode; without it the one the traffic screen uses, read from
/// `settings`, which is nothing when they hold a text that names no mode (no payload is
/// printed then).
/// Throws UsageError for a --mode that names no mode.
std::optional<RenderMode> renderModeOption(const CommandParser &parser, const Settings &settings);

/// --mode ascii|hex|raw and --json, for the commands that print records.
QCommandLineOption modeOption();
QCommandLineOption jsonOption();

/// The hex digits of a record's id given as `option`'s value: the whole id as `log` prints it
/// (braces and dashes allowed, either case) or its start, at least 8 digits. Throws UsageError.
QString parseRecordId(const QString &text, const QString &option);

/// The traffic record whose id begins with `digits` (parseRecordId), read without loading the
/// log. Nothing, with a line on stderr, when no record has such an id, when several do (they
/// are listed), or when it is a stored packet's; `storedPacketHint` ends that line, with
/// "%1" in it standing for the packet's name.
PacketEntityRef trafficRecordById(ViewContext &context, const QString &digits, const QString &given,
                                  const QString &storedPacketHint);

/// The store of `app`, opened on first use; a store that cannot be opened stops the
/// program with the store's error message. Commands that only read ask for
/// StoreAccess::ReadOnlyWhenNeeded, so they work where the store cannot be written.
ViewContext &viewContext(AppContext &app, StoreAccess access = StoreAccess::ReadWrite);

/// Prints the saved records of `query` in its order, `limit` of them at the most (all when
/// negative), each as `format` gives it. Reads and prints in batches of a bounded size
/// through the index, each flushed before the next is read, so memory stays flat however
/// long the query; a record saved meanwhile above the part already printed is not printed.
void printRecords(ViewContext &context, PacketQuery query, qint64 limit,
                  const std::function<QByteArray(const PacketEntity &)> &format);

/// The traffic records `log` gives: those matching `filter` (all for an inactive filter),
/// newest first, `limit` of them at the most (all when negative), handed to `onBatch` in
/// batches of a bounded size read through the index; nothing of a batch stays behind once
/// `onBatch` has returned, so memory stays flat however long the log. A record saved
/// meanwhile above the part already walked is not reached.
void forEachTrafficRecord(ViewContext &context, const TrafficFilter &filter, qint64 limit,
                          const std::function<void(const QList<PacketEntityRef> &batch)> &onBatch);

/// --grep, --direction and --method, for the commands that walk the traffic log.
QList<QCommandLineOption> trafficFilterOptions();
/// The filter those options give. Throws UsageError.
TrafficFilter trafficFilterOption(const CommandParser &parser);

/// The stored packets of each name in turn (a name given twice gives its packets twice), or
/// nothing, with a line on stderr for every name no packet has.
std::optional<QList<PacketEntityRef>> storedPacketsByName(ViewContext &context, const QStringList &names);

} // namespace Cli
