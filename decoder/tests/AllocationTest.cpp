// The per-block path allocates nothing: counted by replacing the global allocation
// functions of this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "decoder/Decoder.h"
#include "decoder/SignalFigures.h"
#include "testsupport/FskGenerator.h"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
  if (void* pointer = std::malloc(size == 0 ? 1 : size)) return pointer;
  throw std::bad_alloc();
}
// These are the replacement pair of the operator new above, which takes its memory from
// malloc; the compiler cannot see that and would warn about a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* pointer) noexcept {
  std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  std::free(pointer);
}

namespace vork3 {
namespace {

// Eight frames of 32 to 291 symbols with some noise, whole blocks.
std::vector<std::int16_t> FrameSignal() {
  std::vector<std::string> frames;
  for (int f = 0; f < 8; ++f)
    frames.push_back(std::string(32 + 37 * f, f % 2 ? '1' : '0'));
  testsupport::TFskOptions options;
  options.NoiseRms = 500;
  auto samples = testsupport::GenerateFrames(frames, options);
  samples.resize((samples.size() / cBlockSamples + 1) * cBlockSamples, 0);
  return samples;
}

long AllocationsWhileDecoding(const std::vector<std::int16_t>& samples, TDecoder& decoder) {
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  gAllocations = 0;
  gCounting = true;
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    RunBlockPipeline(history.data(), samples.data() + start, decoder);
  }
  gCounting = false;
  return gAllocations.load();
}

TEST(PerBlockPath, AllocatesNothingWhileDecodingFrames) {
  int lines = 0;
  TDecoder decoder([&lines](const std::string&) { ++lines; });
  EXPECT_EQ(AllocationsWhileDecoding(FrameSignal(), decoder), 0);
  EXPECT_EQ(lines, 8);
}

TEST(PerBlockPath, AllocatesNothingWhileReportingFrameFacts) {
  int frames = 0;
  TDecoder decoder([&frames](const std::string&, const TFrameFacts&) { ++frames; });
  EXPECT_EQ(AllocationsWhileDecoding(FrameSignal(), decoder), 0);
  EXPECT_EQ(frames, 8);
}

// The estimator beside the decoder: fed every block, asked at every frame's end.
TEST(PerBlockPath, AllocatesNothingWhileMeasuringSignalFigures) {
  const std::vector<std::int16_t> samples = FrameSignal();
  TSignalEstimator estimator;
  int measured = 0;
  TDecoder decoder([&](const std::string&, const TFrameFacts& facts) {
    measured += estimator.Figures(facts.StartSample, facts.EndSample).has_value();
  });
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  gAllocations = 0;
  gCounting = true;
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    estimator.Add(samples.data() + start, cBlockSamples);
    RunBlockPipeline(history.data(), samples.data() + start, decoder);
  }
  gCounting = false;
  EXPECT_EQ(gAllocations.load(), 0);
  EXPECT_EQ(measured, 8);
}

}  // namespace
}  // namespace vork3
