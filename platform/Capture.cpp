#include "platform/Capture.h"

#include <chrono>

namespace vork3 {

namespace {
// Frames per blocking read: one block, about 93 ms at 11025 samples/s, so a stop waits at most
// that long, and the threads wake about ten times a second, not more.
constexpr std::size_t cReadFrames = 1024;
}  // namespace

TCapture::TCapture(std::unique_ptr<TAudioSource> source, std::uint32_t sampleRate,
                   std::function<void()> onData)
    : Source_(std::move(source)),
      Buffer_(static_cast<std::size_t>(sampleRate) * cBufferedSeconds),
      OnData_(std::move(onData)),
      Reporter_(sampleRate),
      SampleRate_(sampleRate),
      ReadBuffer_(cReadFrames) {}

TCapture::~TCapture() {
  Stop();
}

bool TCapture::Start() {
  if (Running_) return true;
  if (!Source_->Start()) return false;
  Running_ = true;
  StopRequested_ = false;
  Thread_ = std::thread([this] { Run(); });
  return true;
}

void TCapture::Stop() {
  if (Thread_.joinable()) {
    StopRequested_ = true;
    Source_->Abort();
    Thread_.join();
  }
  if (Running_) {
    Source_->Stop();
    Running_ = false;
  }
}

void TCapture::Run() {
  while (!StopRequested_.load()) {
    const TAudioRead read = Source_->Read(ReadBuffer_.data(), ReadBuffer_.size());
    if (read.Failed) {
      Failed_.store(true, std::memory_order_release);
      if (OnData_) OnData_();
      return;
    }
    if (read.LostFrames > 0 || read.Overflowed) Buffer_.MarkLoss(read.LostFrames, read.Overflowed);
    Buffer_.Write(ReadBuffer_.data(), read.Frames);
    // The read returns as the last of its frames arrives, or once the frames the source has
    // received since then: the last frame was captured that long before.
    if (read.Frames > 0) {
      Buffer_.StampCapture(std::chrono::system_clock::now() -
                           DurationOfFrames<std::chrono::system_clock::duration>(
                               read.QueuedFrames, SampleRate_));
    }
    if (OnData_) OnData_();
    Reporter_.Poll(Buffer_, std::chrono::steady_clock::now());
  }
}

}  // namespace vork3
