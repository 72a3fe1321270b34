#pragma once

// The totals of a run, kept in one place: the audio decoded and lost, the frames printed and
// left out by their quality, and the signal figures of those printed. The closing summary and
// the broker's stats both read them, so they always agree.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "decoder/FrameQuality.h"
#include "output/FrameLog.h"

namespace vork3 {

// Thread-safe: the files of a run are decoded on several threads, and the publisher reads the
// totals on its own. The counts are atomic, for the per-block path; only a printed frame with
// figures takes the lock.
class TFrameCounts {
 public:
  void AddDecoded(std::uint64_t samples) { Decoded_.fetch_add(samples, cRelaxed); }
  void AddLost(std::uint64_t samples) { Lost_.fetch_add(samples, cRelaxed); }
  void AddFilteredOut() { FilteredOut_.fetch_add(1, cRelaxed); }
  void AddPrinted() { Printed_.fetch_add(1, cRelaxed); }
  // A printed frame, with its signal figures (when it has them) for the medians.
  void AddPrinted(const TFrameFacts& facts);

  std::uint64_t Decoded() const { return Decoded_.load(cRelaxed); }
  std::uint64_t Lost() const { return Lost_.load(cRelaxed); }
  std::uint64_t FilteredOut() const { return FilteredOut_.load(cRelaxed); }
  std::uint64_t Printed() const { return Printed_.load(cRelaxed); }
  // Everything, for FormatSummary.
  TLogSummary Summary() const;

 private:
  static constexpr std::memory_order cRelaxed = std::memory_order_relaxed;

  std::atomic<std::uint64_t> Decoded_{0};
  std::atomic<std::uint64_t> Lost_{0};
  std::atomic<std::uint64_t> FilteredOut_{0};
  std::atomic<std::uint64_t> Printed_{0};
  mutable std::mutex Mutex_;
  TLogSummary Figures_;  // only the medians' figures
};

}  // namespace vork3
