#include "display/Waterfall.h"

#include <algorithm>

#include "display/Spectrum.h"
#include "transform/Precision.h"

namespace vork3 {

TColor LevelColor(std::uint16_t level) {
  return static_cast<TColor>(std::min<std::uint16_t>(level, 255)) * 0x010101u;
}

void DrawToneMarkers(TCanvas& canvas, std::uint16_t centerFrequency, std::uint16_t frequencyShift) {
  canvas.SetPenColor(clWhite);
  canvas.SetBrushColor(clWhite);
  canvas.Rectangle(0, cMarkerTop, cMarkerStripEnd, cMarkerBottom);
  canvas.SetPenColor(clGreen);
  // Half the shift in floating point: an odd shift puts the tones on half hertz.
  const Extended halfShift = static_cast<Extended>(frequencyShift) / 2;
  for (const Extended tone : {centerFrequency - halfShift, centerFrequency + halfShift}) {
    const int x = ToneColumn(tone);
    canvas.Rectangle(x - 1, cMarkerTop, x + 1, cMarkerBottom);
  }
}

void DrawWaterfallRow(TCanvas& canvas, int width, const std::uint16_t* levels) {
  // Both rectangles have Top below Bottom (height -40), so the copy keeps its orientation.
  const int bandBottom = cNewestRow + cScrolledRows;  // 44
  canvas.CopyRect(Rect(0, bandBottom + 1, width, cNewestRow + 1), canvas,
                  Rect(0, bandBottom, width, cNewestRow));
  const int columns = std::min(width, cSpectrumColumns);
  for (int x = 0; x < columns; ++x) {
    canvas.SetPixel(x, cNewestRow, LevelColor(levels[x]));
  }
}

}  // namespace vork3
