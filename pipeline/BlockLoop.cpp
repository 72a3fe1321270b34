/*
 * Fills one fixed block from reads of any size and passes it to the router when full, together
 * with the sample history kept between blocks. A read of zero ends the pass but keeps the partial
 * block, so the next call continues it.
 */
#include "pipeline/BlockLoop.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pipeline/ChannelLoops.h"

namespace vork3 {

TBlockLoop::TBlockLoop(TDemodulatorKind kind, std::string prefix)
    : Router_(kind, std::move(prefix)) {}

TBlockLoop::TBlockLoop(TBlockLoop& lead, int channel) : Router_(lead.Router_, channel) {}

TBlockLoop::~TBlockLoop() = default;

bool TBlockLoop::DecodeAvailable(TSampleInput& input) {
  for (;;) {
    if (Failed()) return false;
    bool gapBefore = false;
    const std::size_t count =
        input.Read(Block_.data() + Filled_, cBlockSamples - Filled_, gapBefore);
    if (gapBefore) {
      input.Discarded(Filled_);
      // The read landed behind the old samples, so it moves to the front: with 300 held and 500
      // read, 300..799 become 0..499. The ranges can overlap, hence memmove.
      std::memmove(Block_.data(), Block_.data() + Filled_, count * sizeof(std::int16_t));
      Filled_ = 0;
      Router_.DiscardFrame();
    }
    if (count == 0) return true;
    Filled_ += count;
    if (Filled_ == static_cast<std::size_t>(cBlockSamples)) {
      if (const std::optional<TWallTime> captured = input.BlockCaptured()) {
        // Must precede decoding, while the decoded count is still this block's first position.
        Router_.BlockCaptured(Router_.SamplesDecoded(), *captured);
      }
      DecodeBlock(cBlockSamples);
      Filled_ = 0;
    }
  }
}

void TBlockLoop::DecodeRest() {
  if (Filled_ == 0 || Failed()) return;
  // Overwrites what the previous block left behind the open part.
  std::fill(Block_.begin() + static_cast<long>(Filled_), Block_.end(), 0);
  DecodeBlock(Filled_);
  Filled_ = 0;
}

void TBlockLoop::DecodeBlock(std::size_t samples) {
  Router_.DecodeBlock(History_.data(), Block_.data(), samples);
}

std::unique_ptr<TFrameLoop> MakeFrameLoop(std::size_t channels, TDemodulatorKind kind,
                                          const std::string& prefix) {
  if (channels <= 1) return std::make_unique<TBlockLoop>(kind, prefix);
  return std::make_unique<TChannelLoops>(channels, kind, prefix);
}

}  // namespace vork3
