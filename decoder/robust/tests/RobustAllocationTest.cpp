// The robust demodulator's blocks allocate nothing, frames and all, and neither does its
// second opinion on the standard decoder's frames: counted by the test support's replacement
// of the global allocation functions.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/Constants.h"
#include "decoder/Decoder.h"
#include "decoder/robust/QualityCheck.h"
#include "decoder/robust/RobustDemodulator.h"
#include "testsupport/CountingAllocator.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

// The fixed seed makes every run decode the same signal. Frame f carries 40 + 20 * f random bits,
// so the lengths run from 40 to 260.
std::vector<std::int16_t> ImpairedFrames() {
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
  // Rounds up to whole blocks, since the loop hands over a bare pointer per block. A size that is
  // already a multiple still gains one block of zeros: 3 * cBlockSamples becomes 4 *
  // cBlockSamples.
  samples.resize((samples.size() / cBlockSamples + 1) * cBlockSamples, 0);
  return samples;
}

TEST(RobustDemodulatorAllocation, BlocksFramesAndTheEndAllocateNothing) {
  const std::vector<std::int16_t> samples = ImpairedFrames();
  int lines = 0;
  TRobustDemodulator demodulator([&lines](const std::string&, const TFrameFacts&) { ++lines; });
  // Counting starts only now, so building the signal and constructing the demodulator may
  // allocate; the block loop, the discard and Finish may not.
  testsupport::StartCountingAllocations();
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    // Puts the discard path inside the counted stretch too. It may cost a frame that is under way,
    // so the test asks for 10 of the 12 lines.
    if (start == 8 * cBlockSamples) demodulator.DiscardFrame();
    demodulator.DecodeBlock(samples.data() + start);
  }
  demodulator.Finish();
  EXPECT_EQ(testsupport::StopCountingAllocations(), 0);
  // Without this a demodulator that found no frames would pass, having never run its frame output.
  EXPECT_GE(lines, 10);
}

TEST(RobustDemodulatorAllocation, TheSecondOpinionOnStandardFramesAllocatesNothing) {
  testsupport::TFskOptions options;
  options.NoiseRms = 3000;
  std::vector<std::string> frames;
  // Lengths grow from 40 symbols at f = 0 to 205 at f = 11, each a run of '0' followed by twenty
  // '1'.
  for (int f = 0; f < 12; ++f)
    frames.push_back(std::string(20 + 15 * f, '0') + std::string(20, '1'));
  auto samples = testsupport::GenerateFrames(frames, options);
  samples.resize((samples.size() / cBlockSamples + 1) * cBlockSamples, 0);
  int lines = 0;
  TQualityCheck check([&lines](const std::string&, const TFrameFacts&) { ++lines; });
  // The decoder's lines go straight into the check, which is captured by reference and so has to
  // outlive the decoder's use.
  TDecoder decoder(
      [&check](const std::string& line, const TFrameFacts& facts) { check.Frame(line, facts); });
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  testsupport::StartCountingAllocations();
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    if (start == 8 * cBlockSamples) check.DiscardFrame();
    RunBlockPipeline(history.data(), samples.data() + start, decoder);
    // The check gets a block only after the decoder has run on it, so a frame reported during that
    // block reaches Frame before the block's samples do.
    check.Block(samples.data() + start);
  }
  check.Finish();
  // The count is stopped and stored before the expectations, which keeps anything they allocate
  // out of it.
  const long allocations = testsupport::StopCountingAllocations();
  EXPECT_GE(lines, 10);
  EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace vork3
