// The robust demodulator's blocks allocate nothing, frames and all: counted by the test
// support's replacement of the global allocation functions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/Constants.h"
#include "decoder/robust/RobustDemodulator.h"
#include "testsupport/CountingAllocator.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

TEST(RobustDemodulatorAllocation, BlocksFramesAndTheEndAllocateNothing) {
  std::mt19937 random(4);
  std::vector<std::string> frames;
  for (int f = 0; f < 12; ++f) {
    std::string bits;
    for (int k = 0; k < 40 + 20 * f; ++k)
      bits.push_back((random() & 1) ? '1' : '0');
    frames.push_back(bits);
  }
  testsupport::TFskOptions options;
  options.NoiseRms = 4000;
  options.FrequencyOffset = -150;
  options.CarrierAmplitude = 8000;
  auto samples = testsupport::GenerateFrames(frames, options);
  samples.resize((samples.size() / cBlockSamples + 1) * cBlockSamples, 0);

  int lines = 0;
  TRobustDemodulator demodulator([&lines](const std::string&, const TFrameFacts&) { ++lines; });
  testsupport::StartCountingAllocations();
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    if (start == 8 * cBlockSamples) demodulator.DiscardFrame();
    demodulator.DecodeBlock(samples.data() + start);
  }
  demodulator.Finish();
  EXPECT_EQ(testsupport::StopCountingAllocations(), 0);
  EXPECT_GE(lines, 10);
}

}  // namespace
}  // namespace vork3
