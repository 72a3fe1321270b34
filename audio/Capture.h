#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioSource.h"
#include "audio/CaptureBuffer.h"

namespace vork3 {

// A single-shot timer on the event loop of the thread that starts a capture. The capture
// knows no event loop of its own; whoever runs one (the window's layer) makes these.
class TLoopTimer {
 public:
  virtual ~TLoopTimer() = default;
  // Calls the timer's callback once on the loop after `delay`; a pending call is replaced.
  virtual void Start(std::chrono::milliseconds delay) = 0;
  // Cancels a pending call.
  virtual void Stop() = 0;
};
// Makes a timer that calls `onTimeout` on the calling thread's event loop, or returns null when
// the calling thread runs no loop.
using TLoopTimerFactory =
    std::function<std::unique_ptr<TLoopTimer>(std::function<void()> onTimeout)>;

// Where a capture reads its source.
enum class TCaptureDrive {
  // A thread of its own, for callers that have no event loop.
  OwnThread,
  // The calling thread's event loop, on a timer, when the thread has one and the source can
  // be read without blocking; else a thread of its own. It saves a thread's wake-up and a
  // hand-over per block. A guard thread that wakes once a second reads in its place while
  // the loop is held up, so that the audio still reaches the capture buffer (and a loss is
  // still counted) when the caller's thread hangs.
  CallersLoop,
};

// Reads an opened audio source into a capture buffer that holds well over 30 s, so that
// whoever takes the audio may fall behind for that long without loss. Losses are counted in
// the buffer and reported on standard error by the reading thread.
class TCapture {
 public:
  static constexpr int cBufferedSeconds = 32;

  // `onData` runs on the reading thread after new samples have been stored, or once after the
  // source has failed; it must not block. The source is open: the buffer holds its channels.
  TCapture(std::unique_ptr<TAudioSource> source, std::uint32_t sampleRate,
           std::function<void()> onData);
  // Stops the thread; the source is closed by its own destructor.
  ~TCapture();
  TCapture(const TCapture&) = delete;
  TCapture& operator=(const TCapture&) = delete;

  TAudioSource& Source() { return *Source_; }
  TCaptureBuffer& Buffer() { return Buffer_; }

  // Starts the source and the reading; false when the source refuses. Start and Stop are
  // called on one thread. CallersLoop needs `loopTimers`, which make the timers of that loop.
  bool Start(TCaptureDrive drive = TCaptureDrive::OwnThread,
             const TLoopTimerFactory& loopTimers = {});
  // Ends the reading and stops the source; may be called more than once.
  void Stop();
  // Whether the source has failed (the thread has ended).
  bool Failed() const { return Failed_.load(std::memory_order_acquire); }
  // Why, once Failed.
  TAudioFailure Failure() const { return Failure_.load(std::memory_order_acquire); }
  // What the user is told of it, the input named `name` (unnamed when empty).
  std::string FailureText(const std::string& name) const {
    return Source_->ReadFailureText(Failure(), name);
  }
  // The total loss on standard error, once; call when the capture has stopped.
  void ReportTotal() { Reporter_.Finish(Buffer_); }

 private:
  void Run();
  // One turn on the caller's loop: takes in what has come and sets the timer for the next.
  void Pump();
  // Reads all that has come, with ReadMutex_ held; false when the source has failed.
  bool TakeAvailable(std::chrono::steady_clock::time_point& callAgain);
  // The guard thread: reads when the caller's loop has not for a while.
  void Guard();
  // Stores a read and tells `onData`; false when the source has failed.
  bool Store(const TAudioRead& read);

  std::unique_ptr<TAudioSource> Source_;
  TCaptureBuffer Buffer_;
  std::function<void()> OnData_;
  TLossReporter Reporter_;  // the reading thread only, then ReportTotal
  std::uint32_t SampleRate_;
  std::vector<std::int16_t> ReadBuffer_;
  std::thread Thread_;  // the reading thread, or the guard thread of a capture on a loop
  std::unique_ptr<TLoopTimer> Timer_;  // on the caller's loop
  // On a loop, reads are the loop's or the guard's, one at a time.
  std::mutex ReadMutex_;
  std::size_t BlockFill_ = 0;  // frames of the current read block that have come
  // When the loop last read (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> LastTurn_{0};
  std::mutex StopMutex_;
  std::condition_variable StopWake_;  // wakes the guard to end it
  std::atomic<bool> StopRequested_{false};
  std::atomic<bool> Failed_{false};
  std::atomic<TAudioFailure> Failure_{TAudioFailure::None};
  bool Running_ = false;
};

}  // namespace vork3
