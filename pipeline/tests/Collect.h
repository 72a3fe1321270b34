#pragma once

// What the pipeline tests feed and collect: an output that keeps everything it hears, in the
// order it heard it, and an input over a vector of samples.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output/FrameSink.h"
#include "pipeline/SampleInput.h"

namespace vork3::testsupport {

struct TCollectedFrame {
  std::string Line;
  TFrameFacts Facts;
  std::optional<TWallTime> Time;
  std::string Prefix;
  int Channel = 0;
};

class TCollectingSink final : public TFrameSink {
 public:
  void Frame(const TDecodedFrame& frame) override {
    Frames.push_back({frame.Line, frame.Facts, frame.Time, frame.Prefix, frame.Channel});
    Events.push_back("frame");
  }
  void Decoded(std::size_t samples, const std::int16_t* /*history*/) override {
    DecodedSamples += samples;
    ++Blocks;
  }
  void Lost(std::uint64_t samples) override { LostSamples += samples; }
  void End() override { Events.push_back("end"); }
  bool WantsSignalFigures() const override { return WantsFigures; }
  bool WantsQualityCheck() const override { return WantsCheck; }
  // Fails once it has taken `FailAfterFrames` frames.
  bool Failed() const override { return Frames.size() >= FailAfterFrames; }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const TCollectedFrame& frame : Frames)
      lines.push_back(frame.Line);
    return lines;
  }

  bool WantsFigures = false;
  bool WantsCheck = false;
  std::size_t FailAfterFrames = static_cast<std::size_t>(-1);
  std::vector<TCollectedFrame> Frames;
  std::vector<std::string> Events;  // "frame" and "end", in order
  std::uint64_t DecodedSamples = 0;
  std::uint64_t LostSamples = 0;
  int Blocks = 0;
};

// Samples (or interleaved frames of `channels` channels), at most `chunk` frames a read, so
// that blocks are put together from reads of any size. A gap can be marked before a frame.
class TVectorInput final : public TSampleInput {
 public:
  TVectorInput(std::vector<std::int16_t> samples, std::size_t chunk, std::size_t channels = 1)
      : Samples_(std::move(samples)), Chunk_(chunk), Channels_(channels) {}

  std::size_t Read(std::int16_t* samples, std::size_t count, bool& gapBefore) override {
    std::size_t frames = std::min({count, Chunk_, Frames() - Next_});
    if (GapAt && *GapAt > Next_) frames = std::min(frames, *GapAt - Next_);
    gapBefore = GapAt && *GapAt == Next_ && frames > 0;
    if (gapBefore) GapAt.reset();
    std::copy_n(Samples_.begin() + static_cast<long>(Next_ * Channels_), frames * Channels_,
                samples);
    Next_ += frames;
    return frames;
  }
  void Discarded(std::uint64_t count) override { DiscardedFrames += count; }
  std::optional<TWallTime> BlockCaptured() override {
    if (!Start) return std::nullopt;
    // Captured at the rate from Start, the block ending at the position read so far.
    const std::uint64_t first = Next_ - 1024;
    return *Start + std::chrono::microseconds(first * 1000000 / 11025);
  }

  std::size_t Frames() const { return Samples_.size() / Channels_; }

  std::optional<std::size_t> GapAt;  // a gap before this frame
  std::optional<TWallTime> Start;    // live: when the first frame was captured
  std::uint64_t DiscardedFrames = 0;

 private:
  std::vector<std::int16_t> Samples_;
  std::size_t Chunk_;
  std::size_t Channels_;
  std::size_t Next_ = 0;
};

}  // namespace vork3::testsupport
