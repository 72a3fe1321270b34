#include "audio/Capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/Report.h"

namespace vork3 {

namespace {
// Frames per blocking read: one block, about 93 ms at 11025 samples/s, so a stop waits at most
// that long, and the threads wake about ten times a second, not more.
constexpr std::size_t cReadFrames = 1024;
// How often the guard of a capture on a loop looks, and how long the loop may go without
// reading before the guard reads in its place: well inside the sound server's buffer.
constexpr std::chrono::seconds cGuardPeriod{1};
}  // namespace

TCapture::TCapture(std::unique_ptr<TAudioSource> source, std::uint32_t sampleRate,
                   std::function<void()> onData)
    : Source_(std::move(source)),
      Buffer_(static_cast<std::size_t>(sampleRate) * cBufferedSeconds, Source_->Channels()),
      OnData_(std::move(onData)),
      Reporter_(sampleRate),
      SampleRate_(sampleRate),
      ReadBuffer_(cReadFrames * Buffer_.Channels()) {}

TCapture::~TCapture() {
  Stop();
}

bool TCapture::Start(TCaptureDrive drive, const TLoopTimerFactory& loopTimers) {
  if (Running_) return true;
  if (!Source_->Start()) return false;
  Running_ = true;
  StopRequested_ = false;
  if (drive == TCaptureDrive::CallersLoop && Source_->CanReadNow() && Timer_ == nullptr &&
      loopTimers) {
    Timer_ = loopTimers([this] { Pump(); });
  }
  const bool onLoop =
      drive == TCaptureDrive::CallersLoop && Source_->CanReadNow() && Timer_ != nullptr;
  if (onLoop) {
    BlockFill_ = 0;
    LastTurn_ = std::chrono::steady_clock::now().time_since_epoch().count();
    Timer_->Start(std::chrono::milliseconds(0));
    Thread_ = std::thread([this] { Guard(); });
    return true;
  }
  Thread_ = std::thread([this] { Run(); });
  return true;
}

void TCapture::Stop() {
  if (Thread_.joinable()) {
    {
      const std::lock_guard lock(StopMutex_);
      StopRequested_ = true;
    }
    StopWake_.notify_all();
    Source_->Abort();
    Thread_.join();
  }
  if (Timer_ != nullptr) Timer_->Stop();
  if (Running_) {
    Source_->Stop();
    Running_ = false;
  }
}

void TCapture::Run() {
  while (!StopRequested_.load()) {
    if (!Store(Source_->Read(ReadBuffer_.data(), cReadFrames))) return;
  }
}

void TCapture::Pump() {
  auto callAgain = std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(ReadMutex_);
    LastTurn_ = callAgain.time_since_epoch().count();
    if (Failed() || !TakeAvailable(callAgain)) return;
  }
  const auto delay =
      std::chrono::ceil<std::chrono::milliseconds>(callAgain - std::chrono::steady_clock::now());
  Timer_->Start(std::max(delay, std::chrono::milliseconds(0)));
}

bool TCapture::TakeAvailable(std::chrono::steady_clock::time_point& callAgain) {
  for (;;) {
    // Asks for the rest of the block, so that the source paces the wake-ups by blocks.
    const std::size_t wanted = cReadFrames - BlockFill_;
    const TAudioRead read = Source_->ReadNow(ReadBuffer_.data(), wanted, callAgain);
    if (!Store(read)) return false;
    if (read.Frames < wanted) {
      BlockFill_ += read.Frames;
      return true;
    }
    BlockFill_ = 0;  // and what has come for the next block, if any
  }
}

void TCapture::Guard() {
  std::unique_lock stopLock(StopMutex_);
  while (!StopWake_.wait_for(stopLock, cGuardPeriod, [this] { return StopRequested_.load(); })) {
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::time_point lastTurn{
        std::chrono::steady_clock::duration(LastTurn_.load())};
    if (now - lastTurn < cGuardPeriod) continue;
    stopLock.unlock();
    {
      const std::lock_guard lock(ReadMutex_);
      auto ignored = now;
      if (Failed() || !TakeAvailable(ignored)) return;
    }
    stopLock.lock();
  }
}

bool TCapture::Store(const TAudioRead& read) {
  if (read.Failed) {
    Failure_.store(read.Failure == TAudioFailure::None ? TAudioFailure::Gone : read.Failure,
                   std::memory_order_release);
    Failed_.store(true, std::memory_order_release);
    if (OnData_) OnData_();
    return false;
  }
  const bool lost = read.LostFrames > 0 || read.Overflowed || read.Resumed;
  if (read.Frames == 0 && !lost && !read.Moved) return true;  // a look that found nothing new
  // A stream moved to another input does not continue the audio before: a gap of no known
  // length, told once.
  if (read.Moved) {
    Buffer_.MarkLoss(0, false);
    Report(
        "audio input: the sound server moved the recording to another input (the one recorded "
        "from went away, or the default input changed); decoding resumes there");
  }
  if (lost) Buffer_.MarkLoss(read.LostFrames, read.Overflowed);
  Buffer_.Write(ReadBuffer_.data(), read.Frames);
  if (read.Frames > 0) {
    const auto now = std::chrono::system_clock::now();
    if (read.Captured != std::chrono::steady_clock::time_point{}) {
      // The source dates its frames itself.
      Buffer_.StampCapture(now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::steady_clock::now() - read.Captured));
    } else {
      // The read returns as the last of its frames arrives, or once the frames the source has
      // received since then: the last frame was captured that long before.
      Buffer_.StampCapture(now - DurationOfFrames<std::chrono::system_clock::duration>(
                                     read.QueuedFrames, SampleRate_));
    }
  }
  if (OnData_) OnData_();
  Reporter_.Poll(Buffer_, std::chrono::steady_clock::now());
  return true;
}

}  // namespace vork3
