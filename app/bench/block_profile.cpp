// Runs the parts of a block on noisy frames, each in its own function, so that callgrind can
// count their instructions per block, a measure that other load on the machine cannot move:
//   valgrind --tool=callgrind --callgrind-out-file=profile.out block_profile
//   callgrind_annotate --inclusive=yes profile.out | grep Profile
// Each Profile* function runs once per block; divide its count by cBlocks.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <QImage>

#include "app/WaterfallStrip.h"
#include "decoder/Decoder.h"
#include "display/Spectrum.h"
#include "display/Waterfall.h"
#include "testsupport/FskGenerator.h"
#include "transform/FFTs.h"

namespace {

constexpr int cBlocks = 200;

std::vector<std::int16_t> Signal() {
  vork3::testsupport::TFskOptions options;
  options.NoiseRms = 1000.0;
  std::vector<std::string> frames(12, "0110100111010010110101100011101001");
  std::vector<std::int16_t> samples = vork3::testsupport::GenerateFrames(frames, options);
  samples.resize(static_cast<std::size_t>(cBlocks + 1) * vork3::cBlockSamples, 0);
  return samples;
}

[[gnu::noinline]] void ProfileDecode(std::int16_t* history, const std::int16_t* block,
                                     vork3::TDecoder& decoder) {
  vork3::RunBlockPipeline(history, block, decoder);
}

[[gnu::noinline]] void ProfileSpectrum(vork3::TSpectrum& spectrum, const std::int16_t* history,
                                       std::uint16_t* levels) {
  spectrum.ComputeLevels(history, levels);
}

[[gnu::noinline]] void ProfileTransform(const TComplex* input, TComplex* output) {
  ComplexFFT(input, output, vork3::cSpectrumLength);
}

[[gnu::noinline]] void ProfileLevels(const vork3::TLevelTable& table, const float* magnitudes,
                                     std::uint16_t* levels) {
  for (int k = 0; k < vork3::cSpectrumLength; ++k)
    levels[k] = table.Level(magnitudes[k]);
}

[[gnu::noinline]] void ProfileDrawing(vork3::TCanvas& canvas, int width,
                                      const vork3::TDecoder& decoder, const std::uint16_t* levels) {
  vork3::DrawToneMarkers(canvas, decoder.CenterFrequency(), decoder.FrequencyShift());
  vork3::DrawWaterfallRow(canvas, width, levels);
}

}  // namespace

int main() {
  const std::vector<std::int16_t> samples = Signal();
  std::size_t lines = 0;
  vork3::TDecoder decoder([&lines](const std::string&) { ++lines; });
  decoder.StartUp();
  vork3::TSpectrum spectrum;
  const vork3::TLevelTable table;
  std::array<std::int16_t, vork3::cHistorySamples> history{};
  std::array<std::uint16_t, vork3::cHistorySamples> levels{};
  std::array<TComplex, vork3::cSpectrumLength> output{};
  std::array<float, vork3::cSpectrumLength> magnitudes{};
  QImage picture(634, 47, QImage::Format_RGB32);
  picture.fill(0);
  vork3::TCanvas canvas(picture);
  // One untimed transform first: the transform's tables are built on first use.
  ComplexFFT(spectrum.SpectrumInput().data(), output.data(), vork3::cSpectrumLength);

  for (int b = 0; b < cBlocks; ++b) {
    ProfileDecode(history.data(), samples.data() + b * vork3::cBlockSamples, decoder);
    ProfileSpectrum(spectrum, history.data(), levels.data());
    ProfileTransform(spectrum.SpectrumInput().data(), output.data());
    for (int k = 0; k < vork3::cSpectrumLength; ++k)
      magnitudes[k] = ComplexAbs(output[k]);
    ProfileLevels(table, magnitudes.data(), levels.data());
    ProfileDrawing(canvas, picture.width(), decoder, levels.data());
  }
  std::printf("%d blocks, %zu lines\n", cBlocks, lines);
  return 0;
}
