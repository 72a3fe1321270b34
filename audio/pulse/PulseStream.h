#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/AudioSource.h"
#include "audio/pulse/PulseLoop.h"

namespace vork3 {

// A recording stream of the sound server (mono, signed 16-bit) and the connection it runs on,
// driven by a main loop of our own (TPulseLoop) on the thread that calls it: connecting,
// opening, corking and closing. Every wait ends within cSoundServerTimeout, or soon after the
// audio stop flag is raised.
class TPulseStream {
 public:
  // `sourceName`: the server's source to record from; its default when empty.
  explicit TPulseStream(std::string sourceName) : SourceName_(std::move(sourceName)) {}
  ~TPulseStream() { Close(); }
  TPulseStream(const TPulseStream&) = delete;
  TPulseStream& operator=(const TPulseStream&) = delete;

  // Connects and opens the stream corked, asking for `attributes`.
  TAudioOpenResult Open(std::uint32_t sampleRate, const pa_buffer_attr& attributes);
  void Close();
  // Starts the stream without waiting for the server.
  void Uncork();
  // Stops the stream, waiting at most `wait` for the server to confirm.
  void Cork(std::chrono::steady_clock::duration wait);
  // Thread-safe: ends a wait of the loop now.
  void Wakeup();

  pa_stream* Stream() const { return Stream_; }
  TPulseLoop& Loop() { return *Loop_; }
  bool Named() const { return !SourceName_.empty(); }
  bool ContextGood() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(Context_)); }
  bool StreamGood() const {
    return ContextGood() && PA_STREAM_IS_GOOD(pa_stream_get_state(Stream_));
  }

  // Raised by the library as the loop runs; the reader lowers them.
  bool Readable = false;  // data may have come since the stream was last found empty
  bool Overflowed = false;
  bool Moved = false;

 private:
  using TClock = std::chrono::steady_clock;

  TAudioOpenResult Connect(TClock::time_point deadline);
  // One turn of the loop while waiting, short enough to see the stop flag; NoAnswer once the
  // deadline has passed.
  TAudioOpenResult WaitStep(TClock::time_point deadline);
  // Runs the loop until the operation has finished, the connection has failed, the deadline
  // has passed or the stop flag is up.
  void Wait(pa_operation* operation, TClock::time_point deadline);

  std::string SourceName_;
  std::unique_ptr<TPulseLoop> Loop_;
  pa_context* Context_ = nullptr;
  pa_stream* Stream_ = nullptr;
};

}  // namespace vork3
