// Samples per second of the robust demodulator on frames in noise; real time is 11025 samples
// per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/Constants.h"
#include "decoder/robust/RobustDemodulator.h"
#include "testsupport/FskGenerator.h"

namespace {

using vork3::cBlockSamples;

// About 40 s of 48-symbol frames with noise (Es/N0 about 12 dB), a whole number of blocks.
std::vector<std::int16_t> Signal() {
  const std::vector<std::string> frames = vork3::testsupport::RandomFrames(300, 1);
  vork3::testsupport::TFskOptions options;
  options.NoiseRms = 8000;
  options.FrequencyOffset = 60;
  auto samples = vork3::testsupport::GenerateFrames(frames, options);
  samples.resize(samples.size() / cBlockSamples * cBlockSamples);
  return samples;
}

void BM_RobustDemodulator(benchmark::State& state) {
  const auto signal = Signal();
  std::size_t lines = 0;
  vork3::TRobustDemodulator demodulator(
      [&lines](const std::string&, const vork3::TFrameFacts&) { ++lines; });
  std::size_t offset = 0;
  for (auto _ : state) {
    demodulator.DecodeBlock(signal.data() + offset);
    offset = (offset + cBlockSamples) % signal.size();
  }
  benchmark::DoNotOptimize(lines);
  const auto samples = state.iterations() * cBlockSamples;
  state.SetItemsProcessed(samples);
  state.counters["x_real_time"] = benchmark::Counter(
      static_cast<double>(samples) / vork3::cSampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RobustDemodulator);

}  // namespace
