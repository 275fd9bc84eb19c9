/*
 * Maps an errno value to text: fixed wording for address in use, protected or not available, and
 * the system's own strerror text otherwise.
 */
#include "engine/socketerror.h"

#include <cerrno>
#include <cstring>

QString socketErrorText(int error)
{
    switch (error) {
    case EADDRINUSE:
        return QStringLiteral("The bound address is already in use");
    case EACCES:
    case EPERM:
        return QStringLiteral("The address is protected");
    case EADDRNOTAVAIL:
        return QStringLiteral("The address is not available");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}
