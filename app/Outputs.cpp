/*
 * Connects a run's decoded frames to an MQTT broker and lets the delivery count in the exit code.
 * The constructor starts the publisher and registers it with Run_ as a further output;
 * WindowOutput then asks Run_ for an output for live input, and Finish waits for the broker at the
 * end. Publisher_ stays null when no broker is wanted or the setup failed, and the later calls
 * then do nothing.
 */
#include "app/Outputs.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app/RunOptions.h"
#include "output/Report.h"

namespace vork3 {
namespace {

// How long the end of a recording waits for an unreachable broker.
constexpr auto cPatience = std::chrono::seconds(30);

// The wait at the end; the tests shorten it with VORK3_MQTT_PATIENCE (seconds), which is not
// documented for users.
std::chrono::milliseconds Patience() {
  const char* text = std::getenv("VORK3_MQTT_PATIENCE");
  if (text == nullptr) return cPatience;
  double seconds = 0.0;
  const std::string_view view(text);
  const auto [end, failure] = std::from_chars(view.data(), view.data() + view.size(), seconds);
  // Text after the number, NaN (which fails the negated comparison) and values outside 0 to 3600
  // all fall back to 30 s; "0.5" gives 500 ms.
  if (failure != std::errc() || end != view.data() + view.size() || !(seconds >= 0.0) ||
      seconds > 3600.0) {
    return cPatience;
  }
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// What is decoded, named in the stats.
std::string InputName(const TCommandLine& commandLine) {
  switch (commandLine.Mode) {
    case TRunMode::Decode: {
      std::string names;
      // The inputs "a.wav" and "-" become "a.wav, (standard input)".
      for (const std::string& input : commandLine.Inputs)
        names +=
            (names.empty() ? "" : ", ") + (input == "-" ? std::string("(standard input)") : input);
      return names;
    }
    case TRunMode::Listen:
    case TRunMode::Window:
      return commandLine.Device.empty() ? "the default audio input" : commandLine.Device;
    case TRunMode::ListDevices:
    case TRunMode::Message:
      break;
  }
  return {};
}

}  // namespace

TOutputs::TOutputs(const TCommandLine& commandLine) : Run_(LogOptionsOf(commandLine)) {
  if (commandLine.MqttUrl.empty()) return;
  std::string error;
  mqtt::TPublisherOptions options;
  options.Address = *mqtt::ParseBrokerUrl(commandLine.MqttUrl, error);  // checked when parsed
  options.SayConnected = commandLine.Mode == TRunMode::Listen;
  if (!commandLine.MqttPasswordFile.empty()) {
    std::string warning;
    options.Password = mqtt::ReadPasswordFile(commandLine.MqttPasswordFile, error, warning);
    // No password means the file could not be used and ends the setup; a warning alone does not.
    if (!options.Password) {
      Report(error);
      SetupError_ = cExitUsage;
      return;
    }
    if (!warning.empty()) Report(warning);
  } else if (const char* password = std::getenv("VORK3_MQTT_PASSWORD"); password != nullptr) {
    options.Password = password;
  }
  // A password that is set but empty also needs a user name, since the test is for presence.
  if (options.Password && options.Address.User.empty()) {
    Report(std::string("an MQTT password (from ") +
           (commandLine.MqttPasswordFile.empty() ? "VORK3_MQTT_PASSWORD" : "--mqtt-password-file") +
           ") needs a user name: write it in the URL, as in mqtt://USER@HOST");
    SetupError_ = cExitUsage;
    return;
  }
  if (!commandLine.MqttCaFile.empty()) {
    std::ifstream file(commandLine.MqttCaFile);
    if (!file) {
      Report("cannot read the certificate authority file " + commandLine.MqttCaFile + ": " +
             std::strerror(errno));
      SetupError_ = cExitUsage;
      return;
    }
    options.CaFile = commandLine.MqttCaFile;
  }
  options.Qos = commandLine.MqttQos;
  options.Station = commandLine.Station.empty() ? mqtt::DefaultStationName() : commandLine.Station;
  options.ClientId = commandLine.MqttClientId;
  options.HaDiscovery = commandLine.HaDiscovery;
  options.Input = InputName(commandLine);
  // This points into Run_, so Run_ must stay in place while the publisher uses the counts.
  options.Counts = &Run_.Counts();
  auto publisher = std::make_unique<mqtt::TMqttPublisher>(std::move(options));
  if (!publisher->Start(error)) {
    Report(error);
    SetupError_ = cExitUsage;
    return;
  }
  // Stored only once Start has succeeded, so each early return above leaves Publisher_ null.
  Publisher_ = std::move(publisher);
  Target_.emplace(*Publisher_);
  // The function keeps `this` and reads Publisher_ when it is called, not now.
  Run_.AddFurther(
      [this](TLineTarget& inOrder, bool endOnFailure) {
        return std::make_unique<mqtt::TMqttOutput>(*Publisher_, inOrder, endOnFailure);
      },
      *Target_);
}

TOutputs::~TOutputs() {
  // Released first, while Run_ and the publisher it was made from still exist, whatever order the
  // members are declared in.
  Window_.reset();
}

TRecordOutput* TOutputs::WindowOutput() {
  if (Publisher_ == nullptr) return nullptr;
  // Window_ keeps ownership, so a second call invalidates the pointer returned by the first.
  Window_ = Run_.ForInput(TTimeSource::Live, std::nullopt, nullptr, nullptr, false);
  return Window_.get();
}

int TOutputs::Finish(int exitCode) {
  // A repeated call neither waits nor reports again, and hands back the code it is given.
  if (Publisher_ == nullptr || Finished_) return exitCode;
  Finished_ = true;
  const mqtt::TPublishResult result = Publisher_->Finish(Patience());
  bool delivered = !result.Failed;  // a refusal was reported when it came
  if (!result.Failed && result.Refused > 0) {
    Report(std::to_string(result.Refused) + " of " + std::to_string(result.Frames) +
           " frames were refused by the MQTT broker " + mqtt::HostAndPort(Publisher_->Address()));
    delivered = false;
  }
  // Undelivered is taken to include the refused frames, which already have their own line: with 5
  // undelivered and 2 refused, this one reports 3.
  if (const std::uint64_t lost = result.Undelivered - result.Refused; !result.Failed && lost > 0) {
    std::string line = std::to_string(lost) + " of " + std::to_string(result.Frames) +
                       " frames were not delivered to the MQTT broker " +
                       mqtt::HostAndPort(Publisher_->Address());
    if (result.Dropped > 0) {
      line += " (" + std::to_string(result.Dropped) + " dropped when the queue was full)";
    }
    Report(line);
    delivered = false;
  }
  // Lost frames only turn success into failure; an earlier error keeps its own code.
  return exitCode == cExitSuccess && !delivered ? cExitFailure : exitCode;
}

}  // namespace vork3
