/*
 * Keeps the books for a paced reader: losses wait here until a read can carry them, lost frames
 * are rescaled without drift, and sleeps are timed by bursts or by the sample rate. Both sleeps
 * end in SleepUntil, the one place that waits on the condition variable Abort signals.
 */
#include "audio/ReadPacing.h"

#include <algorithm>

namespace vork3 {

bool TLossCarry::Admit(TAudioRead& read) {
  if (!Any()) return true;
  if (read.Frames > 0) return false;
  read.LostFrames += Frames_;
  read.Overflowed = read.Overflowed || Overflowed_;
  read.Resumed = read.Resumed || Resumed_;
  Frames_ = 0;
  Overflowed_ = Resumed_ = false;
  return true;
}

std::uint64_t TLostFrameScale::Lost(std::uint64_t inputFrames) {
  // From 48000 to 16000, three losses of one frame give 0, 0 and 1, with remainders 16000, 32000
  // and 0.
  const std::uint64_t scaled = inputFrames * OutputRate_ + Remainder_;
  Remainder_ = scaled % InputRate_;
  return scaled / InputRate_;
}

std::optional<TReadPacer::TClock::time_point> TReadPacer::Due(std::size_t missing,
                                                              TClock::time_point now) {
  if (!Anchored_ || BurstFrames_ == 0) return std::nullopt;
  // Rounded up to whole bursts: 500 missing frames in bursts of 480 are due 960 frames after the
  // anchor.
  const std::size_t bursts = (missing + BurstFrames_ - 1) / BurstFrames_;
  const TClock::time_point due =
      Anchor_ + DurationOfFrames<TClock::duration>(bursts * BurstFrames_, SampleRate_);
  if (due + Margin_ <= now) {
    Anchored_ = false;  // behind the source: take what is there and find the pace again
    return std::nullopt;
  }
  return due;
}

bool TReadPacer::SleepUntil(TClock::time_point until) {
  std::unique_lock<std::mutex> lock(Mutex_);
  return !Wake_.wait_until(lock, until + Margin_, [this] { return Aborted_.load(); });
}

bool TReadPacer::SleepForFrames(std::size_t missing, TClock::duration longest) {
  const TClock::time_point now = TClock::now();
  return SleepUntil(
      std::min(now + DurationOfFrames<TClock::duration>(missing, SampleRate_), now + longest));
}

void TReadPacer::Abort() {
  {
    // Without the mutex the flag could change between SleepUntil's test and its wait, and the
    // wake-up would be lost.
    const std::lock_guard<std::mutex> lock(Mutex_);
    Aborted_ = true;
  }
  Wake_.notify_all();
}

void TReadPacer::Resume() {
  Aborted_ = false;
}

}  // namespace vork3
