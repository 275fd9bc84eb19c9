#pragma once

#include "commandsupport.h"
#include "packet/packet.h"
#include "packet/tls.h"

#include <utility>

// The options of the commands that connect to a device (send, connect): its destination and
// the trust of an SSL connection.
namespace Cli {

/// HOST:PORT with a bracketed IPv6 host; the port text is handed on unparsed. `option`
/// names where it was given ("--to", or empty for a command's argument). Throws UsageError.
std::pair<QString, QString> splitDestination(const QString &text, const QString &option);

/// --cafile, --pin, --insecure, --servername, --cert and --key.
void addTlsOptions(CommandParser &parser);

/// The trust options of the command line; each one given replaces the packet's own. Which
/// of them were given, so that a stored packet keeps the rest.
struct TlsOverrides {
    TlsOptions options;
    bool trust = false; ///< --cafile, --pin or --insecure: the packet's trust is replaced whole
    bool serverName = false;
    bool client = false;

    bool any() const { return trust || serverName || client; }
    void applyTo(Packet &packet) const;
};

/// The TLS options given to `parser`. Throws UsageError.
TlsOverrides tlsOverrides(const CommandParser &parser);

} // namespace Cli
