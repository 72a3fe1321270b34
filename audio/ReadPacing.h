#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "audio/AudioSource.h"

namespace vork3 {

// Losses and breaks a source has found and not yet handed out. A loss lies before the frames
// that came after it, so it splits a read: a read that holds frames already ends there, and the
// loss goes out at the start of the next.
class TLossCarry {
 public:
  void Lost(std::size_t frames) { Frames_ += frames; }
  // Audio was lost, how much is not known.
  void Overflowed() { Overflowed_ = true; }
  // The stream broke off and resumed: what comes does not continue what came.
  void Resumed() { Resumed_ = true; }
  bool Any() const { return Frames_ > 0 || Overflowed_ || Resumed_; }
  // Lost frames carried.
  std::size_t Frames() const { return Frames_; }
  // Before frames that came after what is carried join `read`: false when `read` holds frames
  // already and must end first; otherwise what is carried goes into `read`.
  bool Admit(TAudioRead& read);

 private:
  std::size_t Frames_ = 0;
  bool Overflowed_ = false;
  bool Resumed_ = false;
};

// Frames lost at the source's rate, counted at the decoder's. A loss is rarely a whole number
// of frames at the decoder's rate: what is left of a frame is carried, in the source rate's
// units, into the next loss, so that many losses add up to their exact sum, not to the sum of
// their rounded parts.
class TLostFrameScale {
 public:
  TLostFrameScale(std::uint32_t inputRate, std::uint32_t outputRate)
      : InputRate_(inputRate == 0 ? 1 : inputRate), OutputRate_(outputRate) {}
  // Frames at the output rate that `inputFrames` more lost frames add to the total.
  std::uint64_t Lost(std::uint64_t inputFrames);

 private:
  std::uint64_t InputRate_;
  std::uint64_t OutputRate_;
  std::uint64_t Remainder_ = 0;  // output frames times the input rate, less than the input rate
};

// A read that fills a whole block sleeps until the rest of it is due, so that the reader wakes
// about once per block however small the pieces the source receives. The pace is either that
// of a source that sends bursts of a steady size at a steady rate (counted in whole bursts from
// one that arrived on time), or plainly the sample rate. A sleep ends early at Abort.
class TReadPacer {
 public:
  using TClock = std::chrono::steady_clock;

  // `margin`: how long after its due time a burst is looked for (scheduling jitter).
  TReadPacer(std::uint32_t sampleRate, TClock::duration margin)
      : SampleRate_(sampleRate), Margin_(margin) {}

  void SetRate(std::uint32_t sampleRate) { SampleRate_ = sampleRate; }
  // The source sends `frames` at once; 0 when that is not known.
  void SetBurst(std::size_t frames) { BurstFrames_ = frames; }
  // A burst arrived on time at `at`: later ones are counted from it.
  void Anchor(TClock::time_point at) {
    Anchor_ = at;
    Anchored_ = true;
  }
  // The pace is to be found again.
  void Forget() { Anchored_ = false; }
  // When the burst that brings the last of `missing` frames is due; none when the pace is not
  // known or that burst is overdue by the margin at `now` (the pace is then forgotten).
  std::optional<TClock::time_point> Due(std::size_t missing, TClock::time_point now);

  // Sleeps until `until` plus the margin; false when aborted.
  bool SleepUntil(TClock::time_point until);
  // Sleeps while `missing` frames come at the sample rate, at most `longest`; false when aborted.
  bool SleepForFrames(std::size_t missing, TClock::duration longest);

  // Thread-safe: ends a sleep now and every later one until Resume.
  void Abort();
  void Resume();
  bool Aborted() const { return Aborted_.load(); }

 private:
  std::uint32_t SampleRate_;
  TClock::duration Margin_;
  std::size_t BurstFrames_ = 0;
  TClock::time_point Anchor_{};
  bool Anchored_ = false;
  std::atomic<bool> Aborted_{false};
  std::mutex Mutex_;
  std::condition_variable Wake_;
};

}  // namespace vork3
