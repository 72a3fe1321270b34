#include "app/WaterfallStrip.h"

#include <array>

#include "app/vork3_p.h"
#include "display/Spectrum.h"
#include "display/Waterfall.h"

// The display's two drawing steps: the tone markers, and one waterfall row per block.
namespace vork3 {

void DrawToneMarkers(TCanvas& canvas, std::uint16_t centerFrequency, std::uint16_t frequencyShift) {
  canvas.SetPenColor(clWhite);
  canvas.SetBrushColor(clWhite);
  canvas.Rectangle(0, cMarkerTop, cMarkerStripEnd, cMarkerBottom);
  canvas.SetPenColor(clGreen);
  for (const int x : ToneMarkerColumns(centerFrequency, frequencyShift))
    canvas.Rectangle(x - 1, cMarkerTop, x + 1, cMarkerBottom);
}

void DrawWaterfallRow(TCanvas& canvas, int width, const std::uint16_t* levels) {
  // Both rectangles have Top below Bottom (height -40), so the copy keeps its orientation.
  const int bandBottom = cNewestRow + cScrolledRows;  // 44
  canvas.CopyRect(Rect(0, bandBottom + 1, width, cNewestRow + 1), canvas,
                  Rect(0, bandBottom, width, cNewestRow));
  std::array<TColor, cSpectrumColumns> row;
  canvas.WriteRow(0, cNewestRow, row.data(), WaterfallRowColors(levels, width, row.data()));
}

void TForm1::DrawToneMarkers() {
  vork3::DrawToneMarkers(PaintBox2->Canvas, MainUnit.Decoder->CenterFrequency(),
                         MainUnit.Decoder->FrequencyShift());
}

void TForm1::DrawSpectrumLine() {
  if (!MainUnit.Spectrum) MainUnit.Spectrum.emplace();
  MainUnit.Spectrum->ComputeLevels(SampleHistory.data(), SpectrumLevels.data());
  DrawWaterfallRow(PaintBox2->Canvas, PaintBox2->Width(), SpectrumLevels.data());
}

}  // namespace vork3
