#pragma once

#include <QHostAddress>

#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

/// A TCP port of a loopback address that refuses every connection for as long as this object
/// lives. A socket is bound to it and never listens: a connection is refused as it would be
/// on a free port, and since the bind asks for no address reuse, the system gives the port to
/// no other socket meanwhile. (A port taken from the system and given back could be handed to
/// another test's server before it is used.)
class ClosedTcpPort
{
public:
    explicit ClosedTcpPort(const QHostAddress &address = QHostAddress::LocalHost)
    {
        const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
        m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return;
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            static_assert(sizeof(bytes) == sizeof(in6->sin6_addr));
            std::memcpy(&in6->sin6_addr, &bytes, sizeof(bytes));
            length = sizeof(sockaddr_in6);
        } else {
            auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof(sockaddr_in);
        }
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&storage), length) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
            return;
        m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                          : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    }
    ~ClosedTcpPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ClosedTcpPort(const ClosedTcpPort &) = delete;
    ClosedTcpPort &operator=(const ClosedTcpPort &) = delete;

    /// 0 when no port could be had.
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};
