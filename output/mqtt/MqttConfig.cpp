/*
 * Turns the command line's text into checked values for the publisher: a broker address from a
 * URL, a password, a station name, a client id, topics and frame payloads. ParseBrokerUrl fills a
 * TBrokerAddress, which HostAndPort and MakeTopics later read, and the publisher calls
 * MakeClientId only when its options hold no id. The functions share no state. The two that can
 * refuse their input return an empty optional and put the sentence for the user in `error`.
 */
#include "output/mqtt/MqttConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

namespace vork3::mqtt {
namespace {

constexpr std::size_t cLongestStation = 64;  // characters; a topic level, kept readable

// Plain ranges, so the locale has no say and each byte of a non-ASCII letter fails. Leaving out
// '/', '+' and '#' keeps a name to one topic level without wildcards.
bool IsStationCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool StartsWithNoCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  return std::equal(start.begin(), start.end(), text.begin(), [](char a, char b) {
    return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
  });
}

}  // namespace

std::optional<TBrokerAddress> ParseBrokerUrl(std::string_view url, std::string& error) {
  TBrokerAddress address;
  std::string_view rest;
  if (StartsWithNoCase(url, "mqtts://")) {
    address.Tls = true;
    address.Port = cTlsPort;
    rest = url.substr(8);
  } else if (StartsWithNoCase(url, "mqtt://")) {
    rest = url.substr(7);
  } else {
    error = "the broker's URL starts with mqtt:// or mqtts://, as in mqtt://localhost";
    return std::nullopt;
  }
  // Without a slash, find gives npos and the authority is all of `rest`, which leaves the prefix
  // empty. "pi@host:1884/home/radio" splits into "pi@host:1884" and "home/radio".
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view prefix =
      authority.size() < rest.size() ? rest.substr(authority.size() + 1) : std::string_view();

  // The last @ ends the user, which may itself hold one (an e-mail address).
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    // Tested before the empty user, so that ":secret@host" gets the message about passwords.
    if (user.find(':') != std::string_view::npos) {
      error =
          "a password in the broker's URL would show in the process list: give it in "
          "VORK3_MQTT_PASSWORD or with --mqtt-password-file FILE";
      return std::nullopt;
    }
    if (user.empty()) {
      error = "the broker's URL has an @ but no user name before it";
      return std::nullopt;
    }
    address.User = std::string(user);
    authority = authority.substr(at + 1);
  }

  std::string_view port;
  // The brackets keep the address's own colons apart from the port's: "[::1]:1884" gives the host
  // "::1" and the port "1884".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      error = "the broker's IPv6 address has no closing ]";
      return std::nullopt;
    }
    address.Host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) {
        error = "the broker's IPv6 address is followed by something other than :PORT";
        return std::nullopt;
      }
      port = after.substr(1);
      if (port.empty()) port = "-";  // "[::1]:" names no port: refused below
    }
  } else {
    const std::size_t colon = authority.find(':');
    address.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      // An empty `port` means that none was given and keeps the scheme's default. The "-" fails
      // the number check, so "host:" is refused.
      if (port.empty()) port = "-";
    }
  }
  if (address.Host.empty()) {
    error = "the broker's URL names no host, as in mqtt://localhost";
    return std::nullopt;
  }
  if (address.Host.find_first_of(" \t\r\n") != std::string::npos) {
    error = "the broker's host name has a space in it";
    return std::nullopt;
  }
  if (!port.empty()) {
    int number = 0;
    const auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole text must be used up, as from_chars stops quietly at the x of "1883x".
    if (failure != std::errc() || end != port.data() + port.size() || number < 1 ||
        number > 65535) {
      error = "the broker's port is a number from 1 to 65535";
      return std::nullopt;
    }
    address.Port = number;
  }

  while (prefix.ends_with('/'))
    prefix.remove_suffix(1);
  if (!prefix.empty()) {
    // A NUL would cut the topic short, since the client library takes it as a C string.
    if (prefix.find_first_of("+#") != std::string_view::npos ||
        prefix.find('\0') != std::string_view::npos) {
      error = "the topic prefix in the broker's URL may not hold + or #, which match topics";
      return std::nullopt;
    }
    if (prefix.starts_with('$')) {
      error = "the topic prefix in the broker's URL may not start with $, kept for the broker";
      return std::nullopt;
    }
    address.Prefix = std::string(prefix);
  }
  return address;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error,
                                            std::string& warning) {
  std::ifstream file(path);
  std::string password;
  // An empty file fails getline too but also sets eof, so it gives an empty password and no error.
  if (!file || (!std::getline(file, password) && !file.eof())) {
    error = "cannot read the MQTT password file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // As ssh does for its keys: a secret that others can open is worth a word, not a refusal.
  struct stat facts {};
  // 077 covers the group's and others' bits: 0640 leaves 040 and warns, 0600 leaves 0. A failed
  // stat only means no warning.
  if (::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && (facts.st_mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(facts.st_mode & 07777));
    warning = "the MQTT password file " + path + " is open to other users (mode " + mode +
              "): chmod 600 " + path;
  }
  return password;
}

std::string HostAndPort(const TBrokerAddress& address) {
  // Only a bracketed host can hold a colon, as ParseBrokerUrl cuts any other at its first one.
  const bool ipv6 = address.Host.find(':') != std::string::npos;
  return (ipv6 ? "[" + address.Host + "]" : address.Host) + ":" + std::to_string(address.Port);
}

bool IsStationName(std::string_view name) {
  // The test for empty is needed because all_of is true of no characters.
  return !name.empty() && name.size() <= cLongestStation &&
         std::all_of(name.begin(), name.end(), IsStationCharacter);
}

// Unfit characters are dropped, not replaced: "radio pi" becomes "radiopi". The result passes
// IsStationName.
std::string CleanStationName(std::string_view hostName) {
  std::string name;
  for (const char c : hostName) {
    if (IsStationCharacter(c) && name.size() < cLongestStation) name += c;
  }
  return name.empty() ? std::string(cDefaultPrefix) : name;
}

std::string DefaultStationName() {
  char host[HOST_NAME_MAX + 1] = {};
  // The spare zero byte ends the name even if gethostname cuts it without a terminator. On failure
  // the empty name becomes the default.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return CleanStationName(host);
}

std::string MakeClientId(std::string_view station) {
  std::random_device device;
  // The random part tells apart processes with equal ids on different machines that share a
  // station name.
  const unsigned random = std::uniform_int_distribution<unsigned>(0, 0xffffffu)(device);
  char tail[32];
  std::snprintf(tail, sizeof tail, "-%ld-%06x", static_cast<long>(::getpid()), random);
  return std::string(station) + tail;
}

void AddStation(nlohmann::ordered_json& object, std::string_view station, bool eventType) {
  object["station"] = station;
  // The value must be one of the event_types that DiscoveryConfig announces.
  if (eventType) object["event_type"] = "frame";
}

std::string FramePayload(std::string_view jsonObject, std::string_view station, bool eventType) {
  // With exceptions off, bad text parses to a discarded value, which is not an object and is
  // replaced below.
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(jsonObject, nullptr, false);
  if (!object.is_object()) object = nlohmann::ordered_json::object();
  AddStation(object, station, eventType);
  // The replace handler puts U+FFFD for invalid UTF-8, where the default would throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TTopics MakeTopics(const TBrokerAddress& address, std::string_view station) {
  const std::string base = address.Prefix + "/" + std::string(station) + "/";
  // Home Assistant takes letters, digits, _ and - in the levels of a discovery topic.
  std::string object = "vork3_" + std::string(station);
  // Only the discovery topic changes: "radio.1" becomes "vork3_radio_1" there and stays "radio.1"
  // in `base`.
  std::replace(object.begin(), object.end(), '.', '_');
  // The order must follow the fields of TTopics, which are filled by position.
  return {base + "frames", base + "status", base + "stats",
          "homeassistant/event/" + object + "/config"};
}

}  // namespace vork3::mqtt
