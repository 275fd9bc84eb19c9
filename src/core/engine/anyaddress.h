#pragma once

#include <QtGlobal>

/// Binds a socket of either family to every interface at port (0: one the system picks).
/// An IPv6 socket is made to take IPv4 too. Returns 0, or -1 with errno set, as bind() does.
int bindToAnyAddress(int fd, bool v6, quint16 port);

/// The port a bound socket holds; 0 where the system cannot say.
quint16 boundPort(int fd);
