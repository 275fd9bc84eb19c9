/*
 * Deletes the traffic records through clearTraffic() and prints how many went. The parse before it
 * accepts no positional arguments, so a stray word after the command, like a request for help,
 * ends the command with the log untouched.
 */
#include "commands.h"

#include "commandline.h"
#include "commandsupport.h"
#include "store/packetactions.h"
#include "store/persistence.h"

namespace Cli {

int clearCommand(AppContext &app, const QStringList &arguments)
{
    CommandParser parser(QStringLiteral("clear"),
                         QStringLiteral("Deletes the whole traffic log in one save; stored packets stay."),
                         QStringLiteral("[options]"));
    parser.addExample(QStringLiteral("%1 clear").arg(programName()),
                      QStringLiteral("Delete every traffic record; the stored packets stay."));
    if (auto done = parser.parse(arguments, false))
        return *done;
    const qint64 removed = clearTraffic(viewContext(app));
    printOut(QStringLiteral("Deleted %1 traffic records.\n").arg(removed), true);
    return ExitStatus::Success;
}

} // namespace Cli
