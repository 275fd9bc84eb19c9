#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

/// A TCP port of 127.0.0.1 whose connects go unanswered for as long as this object lives: a
/// socket listens there with a backlog of 0 that a few connections of its own fill and that
/// nothing accepts, so the system drops every further SYN and a client's connect neither
/// succeeds nor is refused.
class UnansweredTcpPort
{
public:
    UnansweredTcpPort()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_listener, 0) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        for (int i = 0; i < 3; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), length);
            m_fillers.push_back(filler);
        }
        // The fillers' handshakes finish on loopback at once; a moment lets the queue fill.
        ::usleep(100'000);
        m_port = ntohs(address.sin_port);
    }
    ~UnansweredTcpPort()
    {
        for (int fd : m_fillers)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    UnansweredTcpPort(const UnansweredTcpPort &) = delete;
    UnansweredTcpPort &operator=(const UnansweredTcpPort &) = delete;

    /// 0 when the port could not be set up.
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    std::vector<int> m_fillers;
    quint16 m_port = 0;
};
