#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>

#include "audio/pulse/PulseLoop.h"

namespace vork3 {

// A connection to the PulseAudio (or PipeWire-pulse) server on a loop run by the calling thread.
// Never starts a server. Every wait ends within cSoundServerTimeout of the connect, or soon
// after the audio stop flag is raised.
class TPulseConnection {
 public:
  TPulseConnection() = default;
  ~TPulseConnection();
  TPulseConnection(const TPulseConnection&) = delete;
  TPulseConnection& operator=(const TPulseConnection&) = delete;

  // Connects and waits until the server answers; false when no server runs, or it does not
  // answer in time (then TimedOut).
  bool Connect(const char* streamPurpose);
  pa_context* Context() const { return Context_; }
  // Whether the connection still stands.
  bool Good() const;
  // Waits for the operation to finish and releases it; false when it did not.
  bool Wait(pa_operation* operation);
  // Whether a wait ran out of time: the server is there but does not answer.
  bool TimedOut() const { return TimedOut_; }

 private:
  // One turn of the loop; false when the time is up, the stop flag is set or the loop failed.
  bool Step();

  std::unique_ptr<TPulseLoop> Loop_;
  pa_context* Context_ = nullptr;
  std::chrono::steady_clock::time_point Deadline_{};
  bool TimedOut_ = false;
};

}  // namespace vork3
