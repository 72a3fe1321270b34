#pragma once

#include <pulse/pulseaudio.h>

namespace vork3 {

// A connection to the PulseAudio (or PipeWire-pulse) server on a threaded main loop of its
// own. Never starts a server. Callers lock Loop() around every call on Context().
class TPulseConnection {
 public:
  TPulseConnection() = default;
  ~TPulseConnection();
  TPulseConnection(const TPulseConnection&) = delete;
  TPulseConnection& operator=(const TPulseConnection&) = delete;

  // Connects and waits until the server answers; false when no server runs.
  bool Connect(const char* streamPurpose);
  pa_threaded_mainloop* Loop() const { return Loop_; }
  pa_context* Context() const { return Context_; }
  // With the loop locked: whether the connection still stands.
  bool Good() const;
  // With the loop locked: waits for the operation to finish and releases it.
  void Wait(pa_operation* operation);

 private:
  pa_threaded_mainloop* Loop_ = nullptr;
  pa_context* Context_ = nullptr;
};

}  // namespace vork3
