#pragma once

// Sockets of the tests' own senders, servers and brokers: on 127.0.0.1 only.

#include <netinet/in.h>
#include <sys/socket.h>

namespace vork3::testsupport {

// 127.0.0.1 at `port`; 0 lets bind choose a free one.
sockaddr_in LoopbackAddress(int port = 0);

// A port on 127.0.0.1 that was free a moment ago, for sockets of `type`; throws when there is
// none.
int FreePort(int type = SOCK_STREAM);

// A TCP socket listening on 127.0.0.1 at a port bind chose, which goes to `port`; -1 when it
// cannot.
int ListenOnLoopback(int backlog, int& port);

}  // namespace vork3::testsupport
