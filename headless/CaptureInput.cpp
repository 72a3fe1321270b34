#include "headless/CaptureInput.h"

#include "common/Constants.h"

namespace vork3 {

std::optional<TWallTime> TCaptureInput::BlockCaptured() {
  std::uint64_t written = 0;
  TWallTime captured{};
  if (!Buffer_.LatestCapture(written, captured)) return std::nullopt;
  TCaptureClock clock;
  // The stamp dates the sample before position `written`.
  clock.Anchor(written - 1, captured);
  return clock.TimeOf(Buffer_.ReadPosition() - cBlockSamples);
}

}  // namespace vork3
