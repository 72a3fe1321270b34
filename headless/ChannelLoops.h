#pragma once

// The channels of one input decoded side by side, each by a block loop of its own, with the
// frames of all of them reaching the outputs in the order they end. One channel is simply one
// loop with the outputs attached to it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "headless/BlockLoop.h"

namespace vork3 {

class TChannelLoops {
 public:
  // `prefix`: put before each text line, before the channel's own "chN: ".
  TChannelLoops(std::size_t channels, TDemodulatorKind kind, const std::string& prefix);
  ~TChannelLoops();
  TChannelLoops(const TChannelLoops&) = delete;
  TChannelLoops& operator=(const TChannelLoops&) = delete;

  // An output of the whole input, before the first block: every channel's frames, marked
  // with their channel, in the order they end; the audio decoded, the losses and the end are
  // channel 1's, so that they are counted once.
  void Attach(TFrameSink& output);
  // An output of channel 1 alone (a waterfall picture, a count of the audio decoded).
  void AttachFirst(TFrameSink& output);

  // As TBlockLoop's, from an input that delivers interleaved frames of every channel (counts
  // in frames): each channel's loop gets the same stretch of audio, and a gap reported by the
  // input throws away the frame it cut in every channel.
  bool DecodeAvailable(TSampleInput& input);
  void DecodeRest();
  void Lost(std::uint64_t samples);
  void Finish();
  bool Failed() const;

 private:
  class TTap;
  class TSlice;
  struct THeld {
    std::string Line;
    TFrameFacts Facts;
    std::optional<TWallTime> Time;
    std::string Prefix;
    int Channel = 0;
  };

  // A frame of any channel, kept until every loop has decoded the same audio.
  void Hold(const TDecodedFrame& frame);
  // Hands the frames kept so far to the outputs, the earliest end first.
  void Flush();

  std::vector<std::unique_ptr<TBlockLoop>> Loops_;
  std::vector<std::unique_ptr<TTap>> Taps_;  // one per loop when there are several
  std::unique_ptr<TSlice> Slice_;
  std::vector<TFrameSink*> Outputs_;
  // Held frames: slots reused from block to block, and their order by end.
  std::vector<THeld> Held_;
  std::size_t HeldCount_ = 0;
  std::vector<std::size_t> Order_;
  std::vector<std::int16_t> Interleaved_;  // one block of every channel
  std::size_t Filled_ = 0;                 // frames of the block the loops have taken
};

}  // namespace vork3
