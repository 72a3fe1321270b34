#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/AudioSource.h"
#include "platform/CaptureBuffer.h"

namespace vork3 {

// Reads an opened audio source on a thread of its own into a capture buffer that holds well
// over 30 s, so that whoever takes the audio may fall behind for that long without loss.
// Losses are counted in the buffer and reported on standard error by the capture thread.
class TCapture {
 public:
  static constexpr int cBufferedSeconds = 32;

  // `onData` runs on the capture thread after new samples have been stored, or once after the
  // source has failed; it must not block.
  TCapture(std::unique_ptr<TAudioSource> source, std::uint32_t sampleRate,
           std::function<void()> onData);
  // Stops the thread; the source is closed by its own destructor.
  ~TCapture();
  TCapture(const TCapture&) = delete;
  TCapture& operator=(const TCapture&) = delete;

  TAudioSource& Source() { return *Source_; }
  TCaptureBuffer& Buffer() { return Buffer_; }

  // Starts the source and the thread; false when the source refuses.
  bool Start();
  // Ends the thread and stops the source; may be called more than once.
  void Stop();
  // Whether the source has failed (the thread has ended).
  bool Failed() const { return Failed_.load(std::memory_order_acquire); }
  // The total loss on standard error, once; call when the capture has stopped.
  void ReportTotal() { Reporter_.Finish(Buffer_); }

 private:
  void Run();

  std::unique_ptr<TAudioSource> Source_;
  TCaptureBuffer Buffer_;
  std::function<void()> OnData_;
  TLossReporter Reporter_;  // capture thread only, then ReportTotal
  std::uint32_t SampleRate_;
  std::vector<std::int16_t> ReadBuffer_;
  std::thread Thread_;
  std::atomic<bool> StopRequested_{false};
  std::atomic<bool> Failed_{false};
  bool Running_ = false;
};

}  // namespace vork3
