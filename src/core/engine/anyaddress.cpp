/*
 * Binds sockets to the wildcard address of their family and reads back the port they got, which is
 * how a caller that asked for port 0 learns the system's choice.
 */
#include "engine/anyaddress.h"

#include <netinet/in.h>
#include <sys/socket.h>

int bindToAnyAddress(int fd, bool v6, quint16 port)
{
    if (v6) {
        // Must come before bind(), after which the option can no longer be changed. IPv4 peers
        // then appear as mapped addresses such as ::ffff:10.0.0.7.
        const int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        return ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
}

quint16 boundPort(int fd)
{
    // Large enough for either family; ss_family then tells which structure holds the port.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}
