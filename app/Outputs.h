#pragma once

// The one place where the command line becomes the outputs of a run, for every way in
// (recordings, the live input, the window): the log's lines and, with --mqtt, the publisher
// started from the command line, both behind one recorder per input (output/Outputs.h); and
// the publisher's end, which can add a failure to the exit code.

#include <memory>
#include <optional>
#include <string>

#include "app/CommandLine.h"
#include "output/Outputs.h"
#include "output/mqtt/MqttPublisher.h"
#include "output/mqtt/MqttSink.h"
#include "run/Listen.h"
#include "run/Recordings.h"

namespace vork3 {

class TOutputs {
 public:
  // The log's options from the command line; the publisher started when it has --mqtt. The
  // password comes from --mqtt-password-file or VORK3_MQTT_PASSWORD. A setting that cannot
  // work (an unreadable file, a password without a user) is one line on standard error and
  // sets SetupError to cExitUsage.
  explicit TOutputs(const TCommandLine& commandLine);
  ~TOutputs();
  TOutputs(const TOutputs&) = delete;
  TOutputs& operator=(const TOutputs&) = delete;

  int SetupError() const { return SetupError_; }
  bool Publishing() const { return Publisher_ != nullptr; }

  // The recordings' and the live input's outputs are these; a broker that refuses the login
  // ends listening, while recordings are decoded to their end.
  void AttachTo(TRecordingOptions& options) { options.Outputs = &Run_; }
  void AttachTo(TListenOptions& options) { options.RunOutputs = &Run_; }
  // The window's further outputs, which take the records its log makes (see
  // TWindowOptions::Records): the window writes its lines itself. nullptr without any.
  TRecordOutput* WindowOutput();
  // The run's totals, for the broker's stats.
  TFrameCounts& Counts() { return Run_.Counts(); }

  // Waits up to 30 s for the broker to take the frames still queued, publishes "offline" and
  // disconnects. Frames it never took are one line on standard error. Returns `exitCode`, or
  // cExitFailure when it was 0 and not every frame was delivered or the broker refused.
  int Finish(int exitCode);

 private:
  TRunOutputs Run_;
  std::unique_ptr<mqtt::TMqttPublisher> Publisher_;
  std::optional<mqtt::TPublisherTarget> Target_;
  std::unique_ptr<TInputOutputs> Window_;
  int SetupError_ = cExitSuccess;
  bool Finished_ = false;
};

}  // namespace vork3
