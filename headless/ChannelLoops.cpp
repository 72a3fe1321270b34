#include "headless/ChannelLoops.h"

#include <algorithm>
#include <utility>

#include "common/Constants.h"

namespace vork3 {

// What each channel's loop has attached: its frames are held for the order; channel 1's also
// carries the rest of what the outputs hear.
class TChannelLoops::TTap final : public TFrameSink {
 public:
  TTap(TChannelLoops& owner, bool first) : Owner_(owner), First_(first) {}
  void Frame(const TDecodedFrame& frame) override { Owner_.Hold(frame); }
  void Decoded(std::size_t samples, const std::int16_t* history) override {
    if (!First_) return;
    for (TFrameSink* output : Owner_.Outputs_)
      output->Decoded(samples, history);
  }
  void Lost(std::uint64_t samples) override {
    if (!First_) return;
    for (TFrameSink* output : Owner_.Outputs_)
      output->Lost(samples);
  }
  // Channel 1's loop finishes last: what any loop gave out on finishing goes out first.
  void End() override {
    if (!First_) return;
    Owner_.Flush();
    for (TFrameSink* output : Owner_.Outputs_)
      output->End();
  }
  bool WantsSignalFigures() const override {
    return std::any_of(Owner_.Outputs_.begin(), Owner_.Outputs_.end(),
                       [](const TFrameSink* output) { return output->WantsSignalFigures(); });
  }
  bool WantsQualityCheck() const override {
    return std::any_of(Owner_.Outputs_.begin(), Owner_.Outputs_.end(),
                       [](const TFrameSink* output) { return output->WantsQualityCheck(); });
  }
  bool Failed() const override {
    return std::any_of(Owner_.Outputs_.begin(), Owner_.Outputs_.end(),
                       [](const TFrameSink* output) { return output->Failed(); });
  }

 private:
  TChannelLoops& Owner_;
  bool First_;
};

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

TChannelLoops::TChannelLoops(std::size_t channels, TDemodulatorKind kind,
                             const std::string& prefix) {
  channels = std::max<std::size_t>(channels, 1);
  for (std::size_t c = 0; c < channels; ++c)
    Loops_.push_back(std::make_unique<TBlockLoop>(kind, prefix));
  if (channels == 1) return;
  Slice_ = std::make_unique<TSlice>();
  Interleaved_.resize(static_cast<std::size_t>(cBlockSamples) * channels);
  for (std::size_t c = 0; c < channels; ++c) {
    Taps_.push_back(std::make_unique<TTap>(*this, c == 0));
    Loops_[c]->SetChannel(static_cast<int>(c) + 1);
    Loops_[c]->Attach(*Taps_[c]);
  }
}

TChannelLoops::~TChannelLoops() = default;

void TChannelLoops::Attach(TFrameSink& output) {
  if (Taps_.empty()) {
    Loops_[0]->Attach(output);
    return;
  }
  Outputs_.push_back(&output);
  // A loop measures the signal figures, or checks the quality, when a sink wants it as it is
  // attached.
  if (output.WantsSignalFigures() || output.WantsQualityCheck()) {
    for (std::size_t c = 0; c < Loops_.size(); ++c) {
      Loops_[c]->Detach(*Taps_[c]);
      Loops_[c]->Attach(*Taps_[c]);
    }
  }
}

void TChannelLoops::AttachFirst(TFrameSink& output) {
  Loops_[0]->Attach(output);
}

bool TChannelLoops::Failed() const {
  return std::any_of(Loops_.begin(), Loops_.end(),
                     [](const std::unique_ptr<TBlockLoop>& loop) { return loop->Failed(); });
}

bool TChannelLoops::DecodeAvailable(TSampleInput& input) {
  if (Taps_.empty()) return Loops_[0]->DecodeAvailable(input);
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
    Flush();
  }
}

void TChannelLoops::DecodeRest() {
  for (const std::unique_ptr<TBlockLoop>& loop : Loops_)
    loop->DecodeRest();
  Filled_ = 0;
  Flush();
}

void TChannelLoops::Lost(std::uint64_t samples) {
  Loops_[0]->Lost(samples);
}

void TChannelLoops::Finish() {
  // Channel 1's last: its end hands on what the others gave out on finishing.
  for (std::size_t c = Loops_.size(); c-- > 0;)
    Loops_[c]->Finish();
}

void TChannelLoops::Hold(const TDecodedFrame& frame) {
  if (HeldCount_ == Held_.size()) Held_.emplace_back();
  THeld& held = Held_[HeldCount_];
  held.Line = frame.Line;
  held.Facts = frame.Facts;
  held.Time = frame.Time;
  held.Prefix = frame.Prefix;
  held.Channel = frame.Channel;
  // After every held frame that ends no later: frames of one end keep their channels' order.
  const auto place = std::upper_bound(
      Order_.begin(), Order_.end(), held.Facts.EndSample,
      [this](std::uint64_t end, std::size_t index) { return end < Held_[index].Facts.EndSample; });
  Order_.insert(place, HeldCount_);
  ++HeldCount_;
}

void TChannelLoops::Flush() {
  for (const std::size_t index : Order_) {
    const THeld& held = Held_[index];
    const TDecodedFrame frame{held.Line, held.Facts, held.Time, held.Prefix, held.Channel};
    for (TFrameSink* output : Outputs_)
      output->Frame(frame);
  }
  Order_.clear();
  HeldCount_ = 0;
}

}  // namespace vork3
