#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "output/FrameLog.h"

namespace vork3 {

// Where a frame loop's samples come from: mono signed 16-bit at 11025 samples/s (or
// interleaved frames of every channel, for a loop of several channels).
class TSampleInput {
 public:
  virtual ~TSampleInput() = default;
  // Up to `count` samples into `samples`; 0 when there are none now (live) or no more (a
  // recording). Sets `gapBefore` when audio was lost just before the first sample delivered;
  // a gap is reported once, with the samples after it.
  virtual std::size_t Read(std::int16_t* samples, std::size_t count, bool& gapBefore) = 0;
  // `count` samples read earlier were thrown away: a gap cut the block they began.
  virtual void Discarded(std::uint64_t /*count*/) {}
  // Called as a block is completed: when its first sample was captured, for live input.
  // Nothing for a recording, whose frames are placed by their position in the stream.
  virtual std::optional<TWallTime> BlockCaptured() { return std::nullopt; }
};

}  // namespace vork3
