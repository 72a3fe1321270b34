/*
 * Takes in a printed frame's signal figures under the lock, counts the frame with an atomic, and
 * copies both into one summary.
 */
#include "output/FrameCounts.h"

namespace vork3 {

void TFrameCounts::AddPrinted(const TFrameFacts& facts) {
  if (facts.Signal) {
    // One lock covers all three adds, so a summary taken meanwhile holds as many levels as ratios
    // and offsets.
    const std::lock_guard lock(Mutex_);
    Figures_.Levels.Add(facts.Signal->LevelDbfs);
    Figures_.Snrs.Add(facts.Signal->SnrDb);
    Figures_.Offsets.Add(facts.Signal->OffsetHz);
  }
  AddPrinted();
}

TLogSummary TFrameCounts::Summary() const {
  TLogSummary summary;
  {
    const std::lock_guard lock(Mutex_);
    summary.AddFigures(Figures_);
  }
  summary.DecodedSamples = Decoded();
  summary.Printed = Printed();
  summary.FilteredOut = FilteredOut();
  summary.LostSamples = Lost();
  return summary;
}

}  // namespace vork3
