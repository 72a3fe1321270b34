#pragma once

// --mqtt for every way in: the publisher started from the command line, attached to
// recordings, the live input or the window, and its end, which can add a failure to the exit
// code.

#include <memory>
#include <optional>
#include <string>

#include "app/CommandLine.h"
#include "output/mqtt/MqttPublisher.h"
#include "output/mqtt/MqttSink.h"
#include "run/Listen.h"
#include "run/Recordings.h"

namespace vork3 {

class TBrokerOutput {
 public:
  // Starts publishing when the command line has --mqtt; nothing otherwise. The password comes
  // from --mqtt-password-file or VORK3_MQTT_PASSWORD. A setting that cannot work (an
  // unreadable file, a password without a user) is one line on standard error and sets
  // SetupError to cExitUsage.
  explicit TBrokerOutput(const TCommandLine& commandLine);
  ~TBrokerOutput();
  TBrokerOutput(const TBrokerOutput&) = delete;
  TBrokerOutput& operator=(const TBrokerOutput&) = delete;

  int SetupError() const { return SetupError_; }
  bool Publishing() const { return Publisher_ != nullptr; }

  // Every recording's kept frames, in the order of the files.
  void AttachTo(TRecordingOptions& options);
  // The live input's frames; a broker that refuses the login ends listening.
  void AttachTo(TListenOptions& options);
  // The window's frames (see TWindowOptions::Output); live times.
  TFrameSink* WindowSink(const TLogOptions& log);

  // Waits up to 30 s for the broker to take the frames still queued, publishes "offline" and
  // disconnects. Frames it never took are one line on standard error. Returns `exitCode`, or
  // cExitFailure when it was 0 and not every frame was delivered or the broker refused.
  int Finish(int exitCode);

 private:
  std::unique_ptr<mqtt::TMqttPublisher> Publisher_;
  std::optional<mqtt::TPublisherTarget> Target_;
  std::unique_ptr<mqtt::TMqttSink> Sink_;  // the live input's or the window's
  int SetupError_ = cExitSuccess;
  bool Finished_ = false;
};

}  // namespace vork3
