/*
 * Turns the command line's MQTT settings into a running publisher, and ends that publisher when
 * the run is over. StartPublisher gathers password, certificate file and names into one options
 * object and starts the publisher with it. FinishPublisher takes the same pointer, waits a limited
 * time for delivery and sums up what was left in a single line.
 */
#include "app/MqttOutput.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vork3 {
namespace {

// How long the end of a recording waits for an unreachable broker.
constexpr auto cPatience = std::chrono::seconds(30);

void Report(const std::string& line) {
  std::fprintf(stderr, "vork3: %s\n", line.c_str());
}

// The wait at the end; the tests shorten it with VORK3_MQTT_PATIENCE (seconds), which is not
// documented for users.
std::chrono::milliseconds Patience() {
  const char* text = std::getenv("VORK3_MQTT_PATIENCE");
  if (text == nullptr) return cPatience;
  double seconds = 0.0;
  const std::string_view view(text);
  const auto [end, failure] = std::from_chars(view.data(), view.data() + view.size(), seconds);
  // The whole text has to be a number from 0 to 3600: "2.5" gives 2500 ms, while "5s" is not read
  // to its end and falls back to 30 s. The negated comparison also turns away NaN.
  if (failure != std::errc() || end != view.data() + view.size() || !(seconds >= 0.0) ||
      seconds > 3600.0) {
    return cPatience;
  }
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

}  // namespace

// A null result means either that no broker was asked for or that a setting failed. Only a failure
// writes exitCode, so the caller has to set it beforehand.
std::unique_ptr<mqtt::TMqttPublisher> StartPublisher(const TCommandLine& commandLine,
                                                     const std::string& input, int& exitCode) {
  if (commandLine.MqttUrl.empty()) return nullptr;
  std::string error;
  mqtt::TPublisherOptions options;
  options.Address = *mqtt::ParseBrokerUrl(commandLine.MqttUrl, error);  // checked when parsed
  if (!commandLine.MqttPasswordFile.empty()) {
    std::ifstream file(commandLine.MqttPasswordFile);
    std::string password;
    // An empty file makes getline fail with end of file set, which counts as an empty password,
    // not as a read error.
    if (!file || (!std::getline(file, password) && !file.eof())) {
      Report("cannot read the MQTT password file " + commandLine.MqttPasswordFile + ": " +
             std::strerror(errno));
      exitCode = cExitUsage;
      return nullptr;
    }
    // getline removes only the newline, so a file with CRLF line ends would leave a carriage
    // return in the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    options.Password = password;
  } else if (const char* password = std::getenv("VORK3_MQTT_PASSWORD"); password != nullptr) {
    options.Password = password;
  }
  if (options.Password && options.Address.User.empty()) {
    Report(std::string("an MQTT password (from ") +
           (commandLine.MqttPasswordFile.empty() ? "VORK3_MQTT_PASSWORD" : "--mqtt-password-file") +
           ") needs a user name: write it in the URL, as in mqtt://USER@HOST");
    exitCode = cExitUsage;
    return nullptr;
  }
  if (!commandLine.MqttCaFile.empty()) {
    // Opened only to see that it can be read; the publisher gets the path.
    std::ifstream file(commandLine.MqttCaFile);
    if (!file) {
      Report("cannot read the certificate authority file " + commandLine.MqttCaFile + ": " +
             std::strerror(errno));
      exitCode = cExitUsage;
      return nullptr;
    }
    options.CaFile = commandLine.MqttCaFile;
  }
  options.Qos = commandLine.MqttQos;
  options.Station = commandLine.Station.empty() ? mqtt::DefaultStationName() : commandLine.Station;
  options.ClientId = commandLine.MqttClientId;
  options.HaDiscovery = commandLine.HaDiscovery;
  options.Input = input;
  auto publisher = std::make_unique<mqtt::TMqttPublisher>(std::move(options));
  if (!publisher->Start(error)) {
    Report(error);
    exitCode = cExitUsage;
    return nullptr;
  }
  return publisher;
}

bool FinishPublisher(mqtt::TMqttPublisher* publisher) {
  // Null counts as delivered, so StartPublisher's result can be passed on unchecked.
  if (publisher == nullptr) return true;
  const mqtt::TPublishResult result = publisher->Finish(Patience());
  if (result.Failed) return false;  // the refusal was reported when it came
  if (result.Undelivered == 0) return true;
  std::string line = std::to_string(result.Undelivered) + " of " + std::to_string(result.Frames) +
                     " frames were not delivered to the MQTT broker " +
                     mqtt::HostAndPort(publisher->Address());
  if (result.Dropped > 0) {
    line += " (" + std::to_string(result.Dropped) + " dropped when the queue was full)";
  }
  Report(line);
  return false;
}

}  // namespace vork3
