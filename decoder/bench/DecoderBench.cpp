// Samples per second of the decoder; real time is 11025 samples per second. The filter
// passes take a path argument: -1 the extended-precision reference, 0 portable double,
// 1 SSE2, 2 AVX2; and an input argument: 0 uniform random samples, 1 noisy frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decoder/Decoder.h"
#include "decoder/Filters.h"
#include "testsupport/FskGenerator.h"

namespace {

using vork3::cBlockSamples;

// About 30 s of frames with some noise, a whole number of blocks.
std::vector<std::int16_t> Signal() {
  const std::vector<std::string> frames = vork3::testsupport::RandomFrames(300, 1, 40);
  vork3::testsupport::TFskOptions options;
  options.NoiseRms = 1000;
  auto samples = vork3::testsupport::GenerateFrames(frames, options);
  samples.resize(samples.size() / cBlockSamples * cBlockSamples);
  return samples;
}

void SetRate(benchmark::State& state, std::int64_t samplesPerIteration) {
  const auto samples = static_cast<double>(state.iterations() * samplesPerIteration);
  state.SetItemsProcessed(state.iterations() * samplesPerIteration);
  state.counters["x_real_time"] =
      benchmark::Counter(samples / vork3::cSampleRate, benchmark::Counter::kIsRate);
}

// The whole per-block pipeline as the window and headless decoding run it.
void BM_Pipeline(benchmark::State& state) {
  const auto signal = Signal();
  std::size_t lines = 0;
  vork3::TDecoder decoder([&lines](const std::string&) { ++lines; });
  decoder.StartUp();
  std::vector<std::int16_t> history(vork3::cHistorySamples, 0);
  std::size_t offset = 0;
  for (auto _ : state) {
    vork3::RunBlockPipeline(history.data(), signal.data() + offset, decoder);
    offset = (offset + cBlockSamples) % signal.size();
  }
  benchmark::DoNotOptimize(lines);
  SetRate(state, cBlockSamples);
}
BENCHMARK(BM_Pipeline);

// The filter passes' input: argument 0 uniform random samples (one block), 1 the noisy frames
// of Signal(), block after block, as the decoder meets them.
struct TPassData {
  explicit TPassData(bool noisy) : Decoder([](const std::string&) {}) {
    Decoder.StartUp();
    if (noisy) {
      const auto signal = Signal();
      Blocks = signal.size() / cBlockSamples - 1;
      Input.assign(signal.begin(), signal.begin() + Blocks * cBlockSamples + 30);
    } else {
      std::mt19937 random(2);
      std::uniform_int_distribution<int> sample(-20000, 20000);
      Input.resize(cBlockSamples + 30);
      for (float& x : Input)
        x = static_cast<float>(sample(random));
    }
    Difference.resize(Blocks * cBlockSamples + 15);
    vork3::filters::DiscriminatorFast(Input.data(), Decoder.ToneTables().data(), Difference.data(),
                                      static_cast<int>(Difference.size()));
  }
  // Offset of the next block's input, cycling through the blocks.
  std::size_t Next() {
    const std::size_t offset = Block * cBlockSamples;
    Block = (Block + 1) % Blocks;
    return offset;
  }
  vork3::TDecoder Decoder;
  std::size_t Blocks = 1;
  std::size_t Block = 0;
  std::vector<float> Input;
  std::vector<float> Difference;
  std::vector<float> Output = std::vector<float>(cBlockSamples);
};

using vork3::filters::TVectorPath;

// Argument: -1 for the reference form, else the vector path of the fast form.
void BM_Discriminator(benchmark::State& state) {
  TPassData data(state.range(1) == 1);
  const auto path = static_cast<TVectorPath>(state.range(0));
  if (state.range(0) >= 0 && !vork3::filters::VectorPathAvailable(path)) {
    state.SkipWithError("not available on this processor");
    return;
  }
  for (auto _ : state) {
    const float* const input = data.Input.data() + data.Next();
    if (state.range(0) < 0) {
      vork3::filters::DiscriminatorReference(input, data.Decoder.ToneTables().data(),
                                             data.Output.data(), cBlockSamples);
    } else {
      vork3::filters::DiscriminatorFast(input, data.Decoder.ToneTables().data(), data.Output.data(),
                                        cBlockSamples, path);
    }
    benchmark::ClobberMemory();
  }
  SetRate(state, cBlockSamples);
}
BENCHMARK(BM_Discriminator)->ArgNames({"path", "noisy"})->ArgsProduct({{-1, 0, 1, 2}, {0, 1}});

void BM_Smoothing(benchmark::State& state) {
  TPassData data(state.range(1) == 1);
  const auto path = static_cast<TVectorPath>(state.range(0));
  if (state.range(0) >= 0 && !vork3::filters::VectorPathAvailable(path)) {
    state.SkipWithError("not available on this processor");
    return;
  }
  for (auto _ : state) {
    const float* const difference = data.Difference.data() + data.Next();
    if (state.range(0) < 0) {
      vork3::filters::SmoothingReference(difference, data.Decoder.SmoothingWeights().data(),
                                         data.Output.data(), cBlockSamples);
    } else {
      vork3::filters::SmoothingFast(difference, data.Decoder.SmoothingWeights().data(),
                                    data.Output.data(), cBlockSamples, path);
    }
    benchmark::ClobberMemory();
  }
  SetRate(state, cBlockSamples);
}
BENCHMARK(BM_Smoothing)->ArgNames({"path", "noisy"})->ArgsProduct({{-1, 0, 1, 2}, {0, 1}});

// The slicer alone, on the smoothed values of the signal.
void BM_Slicer(benchmark::State& state) {
  const auto signal = Signal();
  std::vector<float> smoothed;
  {
    vork3::TDecoder decoder([](const std::string&) {});
    decoder.StartUp();
    std::vector<std::int16_t> history(vork3::cHistorySamples, 0);
    for (std::size_t offset = 0; offset < signal.size(); offset += cBlockSamples) {
      vork3::RunBlockPipeline(history.data(), signal.data() + offset, decoder);
      smoothed.insert(smoothed.end(), decoder.SmoothedTone().begin(), decoder.SmoothedTone().end());
    }
  }
  vork3::TDecoder decoder([](const std::string&) {});
  decoder.StartUp();
  std::size_t offset = 0;
  for (auto _ : state) {
    for (int k = 0; k < cBlockSamples; ++k)
      decoder.SliceValue(smoothed[offset + k]);
    offset = (offset + cBlockSamples) % smoothed.size();
  }
  SetRate(state, cBlockSamples);
}
BENCHMARK(BM_Slicer);

}  // namespace
