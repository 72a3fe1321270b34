#pragma once

#include <optional>

#include "audio/CaptureBuffer.h"
#include "pipeline/SampleInput.h"

namespace vork3 {

// A live capture's buffer as the block loop's input: its gaps, the samples a gap made the
// loop throw away (counted as lost), and the capture times that date the frames. Any live
// source that fills a capture buffer (a sound card, a network stream) drives the loop so. A
// buffer of several channels delivers interleaved frames, for the frame loop of several channels.
class TCaptureInput final : public TSampleInput {
 public:
  explicit TCaptureInput(TCaptureBuffer& buffer) : Buffer_(buffer) {}
  std::size_t Read(std::int16_t* samples, std::size_t count, bool& gapBefore) override {
    return Buffer_.Read(samples, count, gapBefore);
  }
  void Discarded(std::uint64_t count) override { Buffer_.CountDiscarded(count); }
  // From the capture's latest stamp and the gaps between them: the block began cBlockSamples
  // before the buffer's read position.
  std::optional<TWallTime> BlockCaptured() override;

 private:
  TCaptureBuffer& Buffer_;
};

}  // namespace vork3
