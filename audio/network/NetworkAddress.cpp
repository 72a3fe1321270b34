/*
 * Splits a stream address into kind, host and port, and refuses with a message for the user what
 * does not fit. Kind is written as soon as the scheme is read, the other fields only on success.
 */
#include <charconv>
#include <string>
#include <string_view>

#include "audio/network/NetworkSource.h"

namespace vork3 {

bool ParseNetworkAddress(const std::string& text, TNetworkAddress& address, std::string& error) {
  std::string_view rest = text;
  if (rest.starts_with("udp://")) {
    address.Kind = TNetworkKind::Udp;
  } else if (rest.starts_with("tcp://")) {
    address.Kind = TNetworkKind::Tcp;
  } else {
    error = "a network stream is udp://[ADDRESS]:PORT or tcp://HOST:PORT";
    return false;
  }
  rest.remove_prefix(6);
  std::string_view host;
  std::string_view port;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    // At the end of the text substr gives an empty view, so "[::1]" without a port is refused here
    // as well.
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":") {
      error = "an IPv6 address is written in brackets before the port, as udp://[::1]:7355";
      return false;
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    // Split at the last colon, so an unbracketed "::1:7355" gives host "::1" and port "7355".
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    port = rest;
  }
  int number = 0;
  const auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), number);
  const bool any = address.Kind == TNetworkKind::Udp && number == 0;  // a free port, for tests
  // from_chars stops quietly at the first character that is no digit, so the end check is what
  // refuses "7355x"; a number too large for int comes back as a failure.
  if (port.empty() || failure != std::errc() || end != port.data() + port.size() || number < 0 ||
      number > 65535 || (number == 0 && !any)) {
    error = "\"" + text + "\" needs a port number from 1 to 65535 after the last colon";
    return false;
  }
  if (host.empty() && address.Kind == TNetworkKind::Tcp) {
    error =
        "\"" + text + "\" needs the stream server's host, as tcp://127.0.0.1:" + std::string(port);
    return false;
  }
  // Receiving from the whole network is a choice the user writes out.
  address.Host = host.empty() ? "127.0.0.1" : std::string(host);
  address.Loopback = address.Kind == TNetworkKind::Udp && (host.empty() || host == "localhost");
  address.Port = std::string(port);
  address.Text = text;
  return true;
}

}  // namespace vork3
