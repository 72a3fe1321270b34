/*
 * Dates the block just read by asking the capture buffer about its first sample.
 */
#include "run/CaptureInput.h"

#include "common/Constants.h"

namespace vork3 {

std::optional<TWallTime> TCaptureInput::BlockCaptured() {
  TWallTime captured{};
  // Valid only right after a whole block is read, since the position moves on.
  if (!Buffer_.CaptureTimeOf(Buffer_.ReadPosition() - cBlockSamples, cSampleRate, captured))
    return std::nullopt;
  return captured;
}

}  // namespace vork3
