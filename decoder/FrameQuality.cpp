#include "decoder/FrameQuality.h"

#include <algorithm>
#include <cmath>

namespace vork3 {
namespace {

constexpr double cPeriod = 11025.0 / 600.0;  // samples per symbol period, 18.375
constexpr double cSlack = 2.0;               // samples off a whole period that still score 1
constexpr double cRamp = 3.0;                // samples over which the score falls to 0
// A tone change reaches the sliced values this many samples later (correlator window and
// smoothing); the facts report positions in the signal, so they take it back.
constexpr std::uint64_t cFilterDelay = 14;
constexpr std::uint64_t cRippleValues = 3;  // a shorter run at a tone change is ripple
constexpr int cLongPeriods = 4;             // a stretch this long ends a frame: not scored
constexpr int cEmptyPeriods = 3;            // a stretch this long carries no symbol
constexpr double cFaultPenalty = 0.25;      // per likely lost or added symbol, see the header

}  // namespace

void TFrameQuality::Add(bool upper) {
  const std::uint64_t position = Position_++;
  if (position == 0 || upper != RawUpper_) {
    // A run of the other level too short to count is noise inside the current stretch; one or
    // two values are the ripple of an ordinary tone change and cost nothing.
    const std::uint64_t run = position - RawStart_;
    if (position > 0 && HaveStretch_ && run >= cRippleValues && run <= cGlitchValues) {
      ++Scored_;
      ++Bursts_;
    }
    RawUpper_ = upper;
    RawStart_ = position;
    return;
  }
  // The run has just become long enough to count: if it has the other level, it starts a
  // new stretch where it began.
  if (position - RawStart_ == cGlitchValues && (!HaveStretch_ || upper != StretchUpper_)) {
    if (HaveStretch_) CloseStretch(RawStart_);
    StretchUpper_ = upper;
    StretchStart_ = RawStart_;
    HaveStretch_ = true;
  }
}

void TFrameQuality::CloseStretch(std::uint64_t end) {
  const auto length = static_cast<double>(end - StretchStart_);
  const double periods = std::nearbyint(length / cPeriod);
  if (periods >= cLongPeriods) {
    LongStart_ = StretchStart_;
    PreviousLength_ = 0.0;
    return;
  }
  if (periods == cEmptyPeriods) {
    ++Scored_;
    ++Empty_;
    PreviousLength_ = 0.0;
    return;
  }
  // The filters stretch one tone and shorten the other by about a sample, so a stretch is
  // judged together with the one before it, whose error is the opposite.
  if (PreviousLength_ > 0.0) {
    const double pair = PreviousLength_ + length;
    const double offset = std::abs(pair - std::nearbyint(pair / cPeriod) * cPeriod);
    ScoreSum_ += std::clamp(1.0 - (offset - cSlack) / cRamp, 0.0, 1.0);
    ++Scored_;
  }
  PreviousLength_ = length;
}

TFrameFacts TFrameQuality::EndFrame(std::size_t symbols) {
  TFrameFacts facts;
  facts.StartSample = FrameStart_ - std::min(FrameStart_, cFilterDelay);
  const std::uint64_t end = std::max(LongStart_, FrameStart_);
  facts.EndSample = end - std::min(end, cFilterDelay);
  facts.Symbols = symbols;
  if (Scored_ > 0) {
    const double faults = Empty_ + (Bursts_ > 1 ? Bursts_ - 1 : 0);
    facts.Quality = static_cast<float>(std::max(0.0, ScoreSum_ / Scored_ - cFaultPenalty * faults));
  }
  ScoreSum_ = 0.0;
  Scored_ = 0;
  Bursts_ = 0;
  Empty_ = 0;
  FrameStart_ = StretchStart_;
  return facts;
}

}  // namespace vork3
