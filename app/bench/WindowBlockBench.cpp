// Cost of one whole block as the window handles it: decoding, the spectrum levels, and the
// drawing of markers and one waterfall row into the paint box's picture. A block lasts
// 1024 / 11025 s = 92.9 ms; the counters report the share of one core that takes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <QImage>

#include "app/WaterfallStrip.h"
#include "decoder/Decoder.h"
#include "display/Spectrum.h"
#include "display/Waterfall.h"
#include "testsupport/FskGenerator.h"

namespace {

constexpr double cBlockSeconds = 1024.0 / 11025.0;

std::vector<std::int16_t> Signal() {
  vork3::testsupport::TFskOptions options;
  options.NoiseRms = 300.0;
  std::vector<std::int16_t> samples =
      vork3::testsupport::GenerateFrames({std::string(40, '1'),
                                          "0110100111010010110101100011101"
                                          "0"},
                                         options);
  samples.resize((samples.size() / vork3::cBlockSamples + 1) * vork3::cBlockSamples, 0);
  return samples;
}

void BM_WholeBlock(benchmark::State& state) {
  const std::vector<std::int16_t> samples = Signal();
  const std::size_t blocks = samples.size() / vork3::cBlockSamples;
  std::size_t lines = 0;
  vork3::TDecoder decoder([&lines](const std::string&) { ++lines; });
  decoder.StartUp();
  vork3::TSpectrum spectrum;
  std::array<std::int16_t, vork3::cHistorySamples> history{};
  std::array<std::uint16_t, vork3::cHistorySamples> levels{};
  QImage picture(634, 47, QImage::Format_RGB32);
  picture.fill(0);
  vork3::TCanvas canvas(picture);

  std::size_t b = 0;
  for (auto _ : state) {
    vork3::RunBlockPipeline(history.data(), samples.data() + b * vork3::cBlockSamples, decoder);
    vork3::DrawToneMarkers(canvas, decoder.CenterFrequency(), decoder.FrequencyShift());
    spectrum.ComputeLevels(history.data(), levels.data());
    vork3::DrawWaterfallRow(canvas, picture.width(), levels.data());
    b = (b + 1) % blocks;
  }
  benchmark::DoNotOptimize(lines);
  // elapsed / (iterations * block length), in percent.
  state.counters["core_pct"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * cBlockSeconds / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeBlock)->Unit(benchmark::kMicrosecond);

// The waterfall's share of a block on its own: the scroll of the band and the new row, over
// the rows of the noisy signal.
void BM_WaterfallRow(benchmark::State& state) {
  const std::vector<std::int16_t> samples = Signal();
  const std::size_t blocks = samples.size() / vork3::cBlockSamples;
  vork3::TSpectrum spectrum;
  std::array<std::int16_t, vork3::cHistorySamples> history{};
  std::vector<std::array<std::uint16_t, vork3::cHistorySamples>> rows(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::copy(history.begin() + vork3::cBlockSamples, history.end(), history.begin());
    std::copy_n(samples.data() + b * vork3::cBlockSamples, vork3::cBlockSamples,
                history.begin() + vork3::cBlockSamples);
    spectrum.ComputeLevels(history.data(), rows[b].data());
  }
  QImage picture(634, 47, QImage::Format_RGB32);
  picture.fill(0);
  vork3::TCanvas canvas(picture);

  std::size_t b = 0;
  for (auto _ : state) {
    vork3::DrawWaterfallRow(canvas, picture.width(), rows[b].data());
    b = (b + 1) % blocks;
  }
  benchmark::DoNotOptimize(picture.constBits());
}
BENCHMARK(BM_WaterfallRow)->Unit(benchmark::kMicrosecond);

// The drawing alone: markers and one waterfall row of a noisy block's levels.
void BM_Drawing(benchmark::State& state) {
  const std::vector<std::int16_t> samples = Signal();
  std::array<std::uint16_t, vork3::cHistorySamples> levels{};
  vork3::TSpectrum spectrum;
  spectrum.ComputeLevels(samples.data() + 8 * vork3::cBlockSamples, levels.data());
  QImage picture(634, 47, QImage::Format_RGB32);
  picture.fill(0);
  vork3::TCanvas canvas(picture);
  for (auto _ : state) {
    vork3::DrawToneMarkers(canvas, 1200, 600);
    vork3::DrawWaterfallRow(canvas, picture.width(), levels.data());
  }
}
BENCHMARK(BM_Drawing)->Unit(benchmark::kMicrosecond);

// The spectrum of one block, argument 0 on a ramp, 1 on the noisy frames (block after block),
// whose magnitudes spread over every level.
void BM_SpectrumLevels(benchmark::State& state) {
  const bool noisy = state.range(0) == 1;
  const std::vector<std::int16_t> samples = Signal();
  const std::size_t blocks = samples.size() / vork3::cBlockSamples - 1;
  std::array<std::int16_t, vork3::cHistorySamples> ramp;
  for (int i = 0; i < vork3::cHistorySamples; ++i)
    ramp[i] = static_cast<std::int16_t>(i * 37);
  std::array<std::uint16_t, vork3::cHistorySamples> levels{};
  vork3::TSpectrum spectrum;
  std::size_t b = 0;
  for (auto _ : state) {
    const std::int16_t* history = noisy ? samples.data() + b * vork3::cBlockSamples : ramp.data();
    spectrum.ComputeLevels(history, levels.data());
    benchmark::DoNotOptimize(levels.data());
    b = (b + 1) % blocks;
  }
}
BENCHMARK(BM_SpectrumLevels)->ArgName("noisy")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// The levels alone of the 2048 bin magnitudes of a block: ramp (0) or noisy frames (1).
void BM_LevelLookup(benchmark::State& state) {
  const bool noisy = state.range(0) == 1;
  const std::vector<std::int16_t> samples = Signal();
  const std::size_t blocks = samples.size() / vork3::cBlockSamples - 1;
  vork3::TSpectrum spectrum;
  std::array<std::uint16_t, vork3::cHistorySamples> levels{};
  std::vector<std::array<float, vork3::cSpectrumLength>> magnitudes(noisy ? blocks : 1);
  for (std::size_t b = 0; b < magnitudes.size(); ++b) {
    std::array<std::int16_t, vork3::cHistorySamples> ramp;
    for (int i = 0; i < vork3::cHistorySamples; ++i)
      ramp[i] = static_cast<std::int16_t>(i * 37);
    spectrum.ComputeLevels(noisy ? samples.data() + b * vork3::cBlockSamples : ramp.data(),
                           levels.data());
    for (int k = 0; k < vork3::cSpectrumLength; ++k)
      magnitudes[b][k] = ComplexAbs(spectrum.SpectrumOutput()[k]);
  }
  const vork3::TLevelTable table;
  std::size_t b = 0;
  for (auto _ : state) {
    for (int k = 0; k < vork3::cSpectrumLength; ++k)
      levels[k] = table.Level(magnitudes[b][k]);
    benchmark::DoNotOptimize(levels.data());
    b = (b + 1) % magnitudes.size();
  }
}
BENCHMARK(BM_LevelLookup)->ArgName("noisy")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
