#include "display/Waterfall.h"

#include <algorithm>

#include "common/Precision.h"
#include "display/Spectrum.h"

namespace vork3 {

TColor LevelColor(std::uint16_t level) {
  return static_cast<TColor>(std::min<std::uint16_t>(level, 255)) * 0x010101u;
}

std::array<int, 2> ToneMarkerColumns(std::uint16_t centerFrequency, std::uint16_t frequencyShift) {
  // Half the shift in floating point: an odd shift puts the tones on half hertz.
  const Extended halfShift = static_cast<Extended>(frequencyShift) / 2;
  return {ToneColumn(centerFrequency - halfShift), ToneColumn(centerFrequency + halfShift)};
}

int WaterfallRowColors(const std::uint16_t* levels, int width, TColor* row) {
  const int columns = std::clamp(width, 0, cSpectrumColumns);
  for (int x = 0; x < columns; ++x)
    row[x] = LevelColor(levels[x]);
  return columns;
}

}  // namespace vork3
