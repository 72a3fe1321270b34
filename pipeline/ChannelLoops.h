#pragma once

// The channels of one input decoded side by side, each by a block loop of its own, with the
// frames of all of them reaching the outputs in the order they end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/BlockLoop.h"
#include "pipeline/FrameLoop.h"

namespace vork3 {

class TChannelLoops final : public TFrameLoop {
 public:
  // `prefix`: put before each text line, before the channel's own "chN: ".
  TChannelLoops(std::size_t channels, TDemodulatorKind kind, const std::string& prefix);
  ~TChannelLoops() override;
  TChannelLoops(const TChannelLoops&) = delete;
  TChannelLoops& operator=(const TChannelLoops&) = delete;

  // An output of the whole input: every channel's frames, marked with their channel, in the
  // order they end; the audio decoded, the losses and the end are channel 1's, so that they
  // are counted once (a waterfall picture shows channel 1).
  void Attach(TFrameSink& output) override { Loops_[0]->Attach(output); }
  // As TBlockLoop's, from an input that delivers interleaved frames of every channel (counts
  // in frames): each channel's loop gets the same stretch of audio, and a gap reported by the
  // input throws away the frame it cut in every channel.
  bool DecodeAvailable(TSampleInput& input) override;
  void DecodeRest() override;
  void Lost(std::uint64_t samples) override { Loops_[0]->Lost(samples); }
  void Finish() override;
  bool Failed() const override { return Loops_[0]->Failed(); }
  std::uint64_t SamplesDecoded() const override { return Loops_[0]->SamplesDecoded(); }

 private:
  class TSlice;

  // Channel 1's loop leads: it owns the outputs, the others hand their frames to it.
  std::vector<std::unique_ptr<TBlockLoop>> Loops_;
  std::unique_ptr<TSlice> Slice_;
  std::vector<std::int16_t> Interleaved_;  // one block of every channel
  std::size_t Filled_ = 0;                 // frames of the block the loops have taken
};

}  // namespace vork3
