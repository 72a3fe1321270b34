/*
 * Gathers samples into whole blocks, runs each through the demodulator and tells the attached
 * sinks. Frames return through the callback from Output to OnFrame, which adds the time and signal
 * figures before passing them on. Filled_ carries a partly filled block from one call to the next.
 */
#include "headless/BlockLoop.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vork3 {

TBlockLoop::TBlockLoop(TDemodulatorKind kind, std::string prefix)
    : Prefix_(std::move(prefix)), Kind_(kind), Demodulator_(MakeDemodulator(kind, Output())) {}

TDemodulator::TFrameOutput TBlockLoop::Output() {
  return [this](const std::string& line, const TFrameFacts& facts) { OnFrame(line, facts); };
}

TBlockLoop::~TBlockLoop() = default;

void TBlockLoop::Attach(TFrameSink& sink) {
  Sinks_.push_back(&sink);
  if (sink.WantsSignalFigures() && Signal_ == nullptr)
    Signal_ = std::make_unique<TSignalEstimator>();
  if (sink.WantsQualityCheck() && !QualityChecked_) {
    QualityChecked_ = true;
    // A new demodulator starts without the old one's state, hence attaching before the first
    // block.
    Demodulator_ = MakeDemodulator(Kind_, Output(), true);
  }
}

void TBlockLoop::Detach(TFrameSink& sink) {
  Sinks_.erase(std::remove(Sinks_.begin(), Sinks_.end(), &sink), Sinks_.end());
}

bool TBlockLoop::Failed() const {
  return std::any_of(Sinks_.begin(), Sinks_.end(),
                     [](const TFrameSink* sink) { return sink->Failed(); });
}

bool TBlockLoop::DecodeAvailable(TSampleInput& input) {
  for (;;) {
    if (Failed()) return false;
    bool gapBefore = false;
    const std::size_t count =
        input.Read(Block_.data() + Filled_, cBlockSamples - Filled_, gapBefore);
    // Read put the new samples behind the Filled_ old ones. The old ones are dropped and the new
    // ones moved to the front; the two ranges may overlap, so memmove is needed.
    if (gapBefore) {
      input.Discarded(Filled_);
      std::memmove(Block_.data(), Block_.data() + Filled_, count * sizeof(std::int16_t));
      Filled_ = 0;
      Demodulator_->DiscardFrame();
    }
    if (count == 0) return true;
    Filled_ += count;
    if (Filled_ == static_cast<std::size_t>(cBlockSamples)) {
      // Anchored before decoding, while SamplesDecoded still stands at this block's first sample.
      if (const std::optional<TWallTime> captured = input.BlockCaptured()) {
        Clock_.Anchor(Demodulator_->SamplesDecoded(), *captured);
      }
      DecodeBlock(cBlockSamples);
      Filled_ = 0;
    }
  }
}

void TBlockLoop::DecodeRest() {
  if (Filled_ == 0 || Failed()) return;
  // The tail may still hold samples of an earlier block, so it is cleared; the sinks are told only
  // the real count.
  std::fill(Block_.begin() + static_cast<long>(Filled_), Block_.end(), 0);
  DecodeBlock(Filled_);
  Filled_ = 0;
}

void TBlockLoop::Lost(std::uint64_t samples) {
  for (TFrameSink* sink : Sinks_)
    sink->Lost(samples);
}

void TBlockLoop::Finish() {
  if (Finished_) return;
  Finished_ = true;
  // Comes before the sinks' End, so that anything given out on finishing still reaches them.
  Demodulator_->Finish();
  for (TFrameSink* sink : Sinks_)
    sink->End();
}

void TBlockLoop::DecodeBlock(std::size_t samples) {
  if (Signal_ != nullptr) Signal_->Add(Block_.data(), Block_.size());
  Demodulator_->DecodeBlock(History_.data(), Block_.data());
  for (TFrameSink* sink : Sinks_)
    sink->Decoded(samples, History_.data());
}

void TBlockLoop::OnFrame(const std::string& line, const TFrameFacts& facts) {
  std::optional<TWallTime> time;
  // Without an anchor, as for a recording, the frame carries no time.
  if (Clock_.Anchored()) time = Clock_.TimeOf(facts.EndSample);
  TFrameFacts measured = facts;
  if (Signal_ != nullptr) measured.Signal = Signal_->Figures(facts.StartSample, facts.EndSample);
  const TDecodedFrame frame{line, measured, time, Prefix_, Channel_};
  for (TFrameSink* sink : Sinks_)
    sink->Frame(frame);
}

}  // namespace vork3
