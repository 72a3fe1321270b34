#include "decoder/robust/QualityCheck.h"

#include <algorithm>
#include <utility>

#include "common/Constants.h"

namespace vork3 {

namespace {

constexpr double cPeriod = static_cast<double>(cSampleRate) / 600.0;  // 18.375 samples
// Every frame is held at least this long after its end: the robust demodulator emits its
// frames 3,200 to 4,280 samples after their end (its look-ahead, to the next block), and a
// hold that is the same for every frame keeps frames in the order they end, also across
// channels decoded side by side. Released at the next block, a frame is out within 0.5 s.
constexpr std::uint64_t cHold = 4 * cBlockSamples + cBlockSamples / 4;
// And until the robust demodulator has decided past the end: it ends a frame when it has
// decided four periods of the long stretch; two more allow for where the two place the
// boundary.
constexpr std::uint64_t cDecidedPast = static_cast<std::uint64_t>(6 * cPeriod);
// Frames are held at most this long after their end, should the robust demodulator not
// decide (it always does; this bounds the delay whatever comes).
constexpr std::uint64_t cMaxHold = 2 * cSampleRate;
// The two place a frame's ends within a period of each other; repeats of the same frame are
// many periods apart.
constexpr std::uint64_t cSamePlace = static_cast<std::uint64_t>(2 * cPeriod);
// What the quality of a frame read differently is multiplied by.
constexpr float cDisagreement = 0.5f;

bool Near(std::uint64_t a, std::uint64_t b) {
  return (a > b ? a - b : b - a) <= cSamePlace;
}

}  // namespace

TQualityCheck::TQualityCheck(TFrameOutput output)
    : Output_(std::move(output)),
      Robust_([this](const std::string& line, const TFrameFacts& facts) { Seen(line, facts); }) {
  // Room for a line: the symbols, " : " and the digits.
  for (TFrame& frame : Held_)
    frame.Line.reserve(cReservedSymbols + 16);
  for (TFrame& frame : Seen_)
    frame.Line.reserve(cReservedSymbols + 16);
}

void TQualityCheck::Frame(const std::string& line, const TFrameFacts& facts) {
  // A full ring passes its oldest frame on with what has been seen so far.
  if (HeldCount_ == cHeld) PassOldest();
  TFrame& frame = Held_[(HeldFirst_ + HeldCount_) % cHeld];
  frame.Line.assign(line);
  frame.Facts = facts;
  ++HeldCount_;
}

void TQualityCheck::Block(const std::int16_t* block) {
  Robust_.DecodeBlock(block);
  Release(false);
}

void TQualityCheck::DiscardFrame() {
  Robust_.DiscardFrame();
}

void TQualityCheck::Finish() {
  Robust_.Finish();
  Release(true);
}

void TQualityCheck::Seen(const std::string& line, const TFrameFacts& facts) {
  TFrame& frame = Seen_[SeenNext_];
  frame.Line.assign(line);
  frame.Facts = facts;
  SeenNext_ = (SeenNext_ + 1) % cSeen;
  SeenCount_ = std::min(SeenCount_ + 1, cSeen);
}

bool TQualityCheck::ReadAlike(const TFrame& frame) const {
  for (std::size_t k = 0; k < SeenCount_; ++k) {
    const TFrame& seen = Seen_[k];
    if (Near(seen.Facts.StartSample, frame.Facts.StartSample) &&
        Near(seen.Facts.EndSample, frame.Facts.EndSample) && seen.Line == frame.Line) {
      return true;
    }
  }
  return false;
}

void TQualityCheck::Release(bool all) {
  const std::uint64_t decided = Robust_.DecidedSamples();
  const std::uint64_t fed = Robust_.SamplesDecoded();
  while (HeldCount_ > 0) {
    const std::uint64_t end = Held_[HeldFirst_].Facts.EndSample;
    const bool decidedPast = fed >= end + cHold && decided >= end + cDecidedPast;
    if (!all && !decidedPast && fed < end + cMaxHold) break;
    PassOldest();
  }
}

void TQualityCheck::PassOldest() {
  TFrame& frame = Held_[HeldFirst_];
  if (!ReadAlike(frame)) frame.Facts.Quality *= cDisagreement;
  Output_(frame.Line, frame.Facts);
  HeldFirst_ = (HeldFirst_ + 1) % cHeld;
  --HeldCount_;
}

}  // namespace vork3
