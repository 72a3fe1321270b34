#include "testsupport/Loopback.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace vork3::testsupport {

namespace {

// Binds `socket` to a port bind chooses and returns it; -1 when it cannot.
int BindAnyPort(int socket) {
  sockaddr_in address = LoopbackAddress();
  socklen_t length = sizeof address;
  // bind leaves the 0 in `address`; getsockname overwrites it with the assigned port.
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

}  // namespace

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int FreePort(int type) {
  const int socket = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int port = socket < 0 ? -1 : BindAnyPort(socket);
  // Closed before the throw, so a failed bind leaks no descriptor.
  if (socket >= 0) ::close(socket);
  if (port < 0) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

int ListenOnLoopback(int backlog, int& port) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) return -1;
  port = BindAnyPort(server);
  // When listen fails, `port` still holds the bound number, so callers must test the returned
  // descriptor.
  if (port < 0 || ::listen(server, backlog) != 0) {
    ::close(server);
    return -1;
  }
  return server;
}

}  // namespace vork3::testsupport
