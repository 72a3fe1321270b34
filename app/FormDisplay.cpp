#include <optional>

#include "app/vork3_p.h"
#include "display/Spectrum.h"
#include "display/Waterfall.h"

// The display's two drawing steps: the tone markers, and one waterfall row per block.
namespace vork3 {

extern std::optional<TDecoder> Decoder;

namespace {

// The transform arrays of the waterfall, kept for the whole run; made on first use so that
// headless decoding, which never draws, does not build its level table.
TSpectrum& Spectrum() {
  static TSpectrum spectrum;
  return spectrum;
}

}  // namespace

void TForm1::DrawToneMarkers() {
  vork3::DrawToneMarkers(PaintBox2->Canvas, Decoder->CenterFrequency(), Decoder->FrequencyShift());
}

void TForm1::DrawSpectrumLine() {
  Spectrum().ComputeLevels(SampleHistory.data(), SpectrumLevels.data());
  DrawWaterfallRow(PaintBox2->Canvas, PaintBox2->Width(), SpectrumLevels.data());
}

}  // namespace vork3
