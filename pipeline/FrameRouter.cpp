/*
 * Carries frames from a demodulator to the attached outputs, adding the signal figures, capture
 * time, prefix and channel on the way. The first block settles what the outputs want; the
 * demodulator then calls back into the router with each finished frame. Routers for further
 * channels share the lead's fan-out, which can hold frames and release them sorted by end. Only
 * the lead passes on decoded audio, losses and the end.
 */
#include "pipeline/FrameRouter.h"

#include <algorithm>
#include <utility>

#include "decoder/robust/MakeDemodulator.h"

namespace vork3 {

bool TFrameFanOut::WantsSignalFigures() const {
  return std::any_of(Sinks_.begin(), Sinks_.end(),
                     [](const TFrameSink* sink) { return sink->WantsSignalFigures(); });
}

bool TFrameFanOut::WantsQualityCheck() const {
  return std::any_of(Sinks_.begin(), Sinks_.end(),
                     [](const TFrameSink* sink) { return sink->WantsQualityCheck(); });
}

bool TFrameFanOut::Failed() const {
  return std::any_of(Sinks_.begin(), Sinks_.end(),
                     [](const TFrameSink* sink) { return sink->Failed(); });
}

void TFrameFanOut::Frame(const TDecodedFrame& frame) {
  if (!Holding_) {
    for (TFrameSink* sink : Sinks_)
      sink->Frame(frame);
    return;
  }
  // Slots outlive a flush, so their strings can reuse capacity; the count, not the vector's size,
  // tells which are in use.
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
  // Sorts slot numbers and leaves the frames in place: ends 500, 300, 500 in slots 0, 1, 2 give
  // the order 1, 0, 2.
  Order_.insert(place, HeldCount_);
  ++HeldCount_;
}

void TFrameFanOut::Flush() {
  for (const std::size_t index : Order_) {
    const THeld& held = Held_[index];
    const TDecodedFrame frame{held.Line, held.Facts, held.Time, held.Prefix, held.Channel};
    for (TFrameSink* sink : Sinks_)
      sink->Frame(frame);
  }
  Order_.clear();
  HeldCount_ = 0;
}

void TFrameFanOut::Decoded(std::size_t samples, const std::int16_t* history) {
  for (TFrameSink* sink : Sinks_)
    sink->Decoded(samples, history);
}

void TFrameFanOut::Lost(std::uint64_t samples) {
  for (TFrameSink* sink : Sinks_)
    sink->Lost(samples);
}

void TFrameFanOut::End() {
  for (TFrameSink* sink : Sinks_)
    sink->End();
}

TFrameRouter::TFrameRouter(TDemodulatorKind kind, std::string prefix)
    : Outputs_(OwnOutputs_), Lead_(true), Kind_(kind), Prefix_(std::move(prefix)) {}

// Outputs_ refers into the lead's fan-out, so the lead must stay alive while this router passes
// frames on.
TFrameRouter::TFrameRouter(TFrameRouter& lead, int channel)
    : Outputs_(lead.Outputs_),
      Lead_(false),
      Kind_(lead.Kind_),
      Prefix_(lead.Prefix_),
      Channel_(channel) {}

TFrameRouter::~TFrameRouter() = default;

bool TFrameRouter::Demodulates() const {
  if (Settled_) return Demodulates_;
  return Kind_ != TDemodulatorKind::Standard || Outputs_.WantsQualityCheck();
}

void TFrameRouter::Start() {
  if (Settled_) return;
  if (Outputs_.WantsSignalFigures()) Signal_ = std::make_unique<TSignalEstimator>();
  // Asked before Settled_ is set; afterwards the call would just return the member's initial
  // false.
  Demodulates_ = Demodulates();
  Settled_ = true;
  if (Demodulates_) Demodulator();
}

TDemodulator& TFrameRouter::Demodulator() {
  if (Demodulator_ == nullptr) {
    Demodulator_ = MakeDemodulator(
        Kind_, [this](const std::string& line, const TFrameFacts& facts) { Frame(line, facts); },
        Outputs_.WantsQualityCheck());
  }
  return *Demodulator_;
}

void TFrameRouter::DecodeBlock(std::int16_t* history, const std::int16_t* block,
                               std::size_t samples) {
  BeginBlock(block);
  Demodulator().DecodeBlock(history, block);
  EndBlock(samples, history);
}

void TFrameRouter::DiscardFrame() {
  if (Demodulator_ != nullptr) Demodulator_->DiscardFrame();
}

std::uint64_t TFrameRouter::SamplesDecoded() const {
  // Stays 0 when the owner runs its own pipeline, since no demodulator is made here.
  return Demodulator_ != nullptr ? Demodulator_->SamplesDecoded() : 0;
}

void TFrameRouter::BeginBlock(const std::int16_t* block) {
  Start();
  if (Signal_ != nullptr) Signal_->Add(block, cBlockSamples);
}

void TFrameRouter::Frame(const std::string& line, const TFrameFacts& facts) {
  std::optional<TWallTime> time;
  // Without an anchor, as for a recording, the frame goes out with no time.
  if (Clock_.Anchored()) time = Clock_.TimeOf(facts.EndSample);
  TFrameFacts measured = facts;
  if (Signal_ != nullptr) measured.Signal = Signal_->Figures(facts.StartSample, facts.EndSample);
  Outputs_.Frame(TDecodedFrame{line, measured, time, Prefix_, Channel_});
}

void TFrameRouter::EndBlock(std::size_t samples, const std::int16_t* history) {
  if (Lead_) Outputs_.Decoded(samples, history);
}

void TFrameRouter::Lost(std::uint64_t samples) {
  if (Lead_) Outputs_.Lost(samples);
}

void TFrameRouter::Finish() {
  if (Finished_) return;
  Finished_ = true;
  if (Demodulator_ != nullptr) Demodulator_->Finish();
  if (!Lead_) return;
  // Releases what the other channels handed over while finishing, so they must finish before the
  // lead; a frame held after this would miss the outputs' End.
  Outputs_.Flush();
  Outputs_.End();
}

}  // namespace vork3
