#include "output/WaterfallSink.h"

#include <algorithm>

namespace vork3 {

const std::uint8_t* TWaterfallRows::Row(const std::int16_t* history) {
  // Only the drawn bins: the picture shows bins 0..1023 of the 2048.
  Spectrum_.ComputeLevels(history, Levels_.data(), cSpectrumColumns);
  for (int x = 0; x < cSpectrumColumns; ++x)
    Pixels_[x] = static_cast<std::uint8_t>(std::min<std::uint16_t>(Levels_[x], 255));
  return Pixels_.data();
}

}  // namespace vork3
