// The per-block path allocates nothing: counted by the test support's
// replacement of the global allocation functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/Decoder.h"
#include "decoder/SignalFigures.h"
#include "testsupport/CountingAllocator.h"
#include "testsupport/FskGenerator.h"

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
  // Pads with zeros to whole blocks and adds at least one sample, so the loops stepping by
  // cBlockSamples end exactly at the end of the data.
  samples.resize((samples.size() / cBlockSamples + 1) * cBlockSamples, 0);
  return samples;
}

// Returns the allocations made by the block loop alone: StartUp and the history buffer come before
// the count. The history starts as silence and is carried from call to call, so the blocks have to
// be fed in order.
long AllocationsWhileDecoding(const std::vector<std::int16_t>& samples, TDecoder& decoder) {
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  testsupport::StartCountingAllocations();
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    RunBlockPipeline(history.data(), samples.data() + start, decoder);
  }
  return testsupport::StopCountingAllocations();
}

TEST(PerBlockPath, AllocatesNothingWhileDecodingFrames) {
  int lines = 0;
  // The callback runs within the counted loop, so it only increments an integer; storing the line
  // here would add allocations of the test's own.
  TDecoder decoder([&lines](const std::string&) { ++lines; });
  EXPECT_EQ(AllocationsWhileDecoding(FrameSignal(), decoder), 0);
  // All eight frames have to come out of the block loop itself, as nothing flushes the decoder
  // afterwards. This also shows that the zero count covers frame output.
  EXPECT_EQ(lines, 8);
}

TEST(PerBlockPath, AllocatesNothingWhileReportingFrameFacts) {
  int frames = 0;
  // Taking TFrameFacts as a second parameter puts the reporting of facts under the count, on the
  // same signal as the test above.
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
    // Adds 1 when the estimator has figures for the frame's span and 0 when it has none, so the
    // final 8 means that every frame was measured.
    measured += estimator.Figures(facts.StartSample, facts.EndSample).has_value();
  });
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  testsupport::StartCountingAllocations();
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    // The estimator gets the block first because the decoder may end a frame within it, and the
    // callback then asks at once for figures up to EndSample.
    estimator.Add(samples.data() + start, cBlockSamples);
    RunBlockPipeline(history.data(), samples.data() + start, decoder);
  }
  EXPECT_EQ(testsupport::StopCountingAllocations(), 0);
  EXPECT_EQ(measured, 8);
}

}  // namespace
}  // namespace vork3
