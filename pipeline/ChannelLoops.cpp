#include "pipeline/ChannelLoops.h"

#include <algorithm>
#include <utility>

#include "common/Constants.h"

namespace vork3 {

// One channel of the frames the input delivered, as that channel's loop reads it. The capture
// times are the input's; the audio a gap made a loop throw away is counted once, for channel 1.
class TChannelLoops::TSlice final : public TSampleInput {
 public:
  void Set(const std::int16_t* first, std::size_t stride, std::size_t count, bool gapBefore,
           TSampleInput& input, bool counts) {
    Next_ = first;
    Stride_ = stride;
    Count_ = count;
    Gap_ = gapBefore;
    Input_ = &input;
    Counts_ = counts;
  }
  std::size_t Read(std::int16_t* samples, std::size_t count, bool& gapBefore) override {
    const std::size_t take = std::min(count, Count_);
    for (std::size_t k = 0; k < take; ++k)
      samples[k] = Next_[k * Stride_];
    Next_ += take * Stride_;
    Count_ -= take;
    gapBefore = take > 0 && std::exchange(Gap_, false);
    return take;
  }
  void Discarded(std::uint64_t count) override {
    if (Counts_) Input_->Discarded(count);
  }
  std::optional<TWallTime> BlockCaptured() override { return Input_->BlockCaptured(); }

 private:
  const std::int16_t* Next_ = nullptr;
  std::size_t Stride_ = 1;
  std::size_t Count_ = 0;
  bool Gap_ = false;
  TSampleInput* Input_ = nullptr;
  bool Counts_ = false;
};

TChannelLoops::TChannelLoops(std::size_t channels, TDemodulatorKind kind, const std::string& prefix)
    : Slice_(std::make_unique<TSlice>()) {
  channels = std::max<std::size_t>(channels, 1);
  Loops_.push_back(std::make_unique<TBlockLoop>(kind, prefix));
  Loops_[0]->Router().SetChannel(1);
  Loops_[0]->Router().HoldFrames();
  for (std::size_t c = 1; c < channels; ++c)
    Loops_.push_back(std::make_unique<TBlockLoop>(*Loops_[0], static_cast<int>(c) + 1));
  Interleaved_.resize(static_cast<std::size_t>(cBlockSamples) * channels);
}

TChannelLoops::~TChannelLoops() = default;

bool TChannelLoops::DecodeAvailable(TSampleInput& input) {
  const std::size_t channels = Loops_.size();
  for (;;) {
    if (Failed()) return false;
    // No more than completes the loops' block, so that the input's position is the block's
    // end when a loop asks when the block was captured.
    bool gapBefore = false;
    const std::size_t count = input.Read(Interleaved_.data(), cBlockSamples - Filled_, gapBefore);
    if (count == 0) return true;
    Filled_ = (gapBefore ? 0 : Filled_) + count;
    if (Filled_ == static_cast<std::size_t>(cBlockSamples)) Filled_ = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      Slice_->Set(Interleaved_.data() + c, channels, count, gapBefore, input, c == 0);
      Loops_[c]->DecodeAvailable(*Slice_);
    }
    Loops_[0]->Router().Flush();
  }
}

void TChannelLoops::DecodeRest() {
  for (const std::unique_ptr<TBlockLoop>& loop : Loops_)
    loop->DecodeRest();
  Filled_ = 0;
  Loops_[0]->Router().Flush();
}

void TChannelLoops::Finish() {
  // Channel 1's last: its end hands on what every loop gave out on finishing, then the
  // outputs' End.
  for (std::size_t c = Loops_.size(); c-- > 0;)
    Loops_[c]->Finish();
}

}  // namespace vork3
