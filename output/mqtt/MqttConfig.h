#pragma once

// Where and as whom frames are published: the broker's address from an mqtt:// or mqtts://
// URL, the station's name and the client's id. Plain values, checked before anything
// connects, so that a wrong command line ends the program before any input is opened.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vork3::mqtt {

inline constexpr int cPlainPort = 1883;  // mqtt://
inline constexpr int cTlsPort = 8883;    // mqtts://
inline constexpr std::string_view cDefaultPrefix = "vork3";
// The system's certificate authorities, for mqtts:// without --mqtt-ca.
inline constexpr std::string_view cSystemCaFolder = "/etc/ssl/certs";

struct TBrokerAddress {
  bool Tls = false;
  std::string User;  // empty: no login
  std::string Host;  // without the brackets of an IPv6 address
  int Port = cPlainPort;
  std::string Prefix{cDefaultPrefix};  // first levels of every topic, without a trailing /
};

// mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://...; nothing, with `error` set to one
// sentence, when the URL is not one. A password in the URL is refused: it would show in the
// process list. The error never repeats the URL, which may hold one.
std::optional<TBrokerAddress> ParseBrokerUrl(std::string_view url, std::string& error);

// The password in the first line of the file at `path` (without a trailing CR). Nothing, with
// `error` set to one sentence, when it cannot be read; `warning` is set to one sentence when
// other users may open the file, which is then used all the same.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error,
                                            std::string& warning);

// "HOST:PORT", with brackets around an IPv6 address.
std::string HostAndPort(const TBrokerAddress& address);

// Whether `name` may be a station's name: letters, digits, '-', '_' and '.', 1 to 64 of them.
// The name becomes a topic level and a JSON string, so it must need no escaping in either.
bool IsStationName(std::string_view name);
// The host name cleaned to the characters of a station's name; "vork3" when none is left.
std::string CleanStationName(std::string_view hostName);
// This machine's station name: CleanStationName of its host name.
std::string DefaultStationName();

// "STATION-PID-RANDOM": two processes never share an id, as a second client with the same id
// knocks the first off the broker.
std::string MakeClientId(std::string_view station);

// The frame's JSON object (as --json writes it) with "station" and, for Home Assistant,
// "event_type" added at the end.
void AddStation(nlohmann::ordered_json& object, std::string_view station, bool eventType);
// The same for the object's text; what is not a JSON object counts as an empty one.
std::string FramePayload(std::string_view jsonObject, std::string_view station, bool eventType);

struct TTopics {
  std::string Frames;     // PREFIX/STATION/frames
  std::string Status;     // PREFIX/STATION/status
  std::string Stats;      // PREFIX/STATION/stats
  std::string Discovery;  // homeassistant/event/vork3_STATION/config
};
TTopics MakeTopics(const TBrokerAddress& address, std::string_view station);

}  // namespace vork3::mqtt
