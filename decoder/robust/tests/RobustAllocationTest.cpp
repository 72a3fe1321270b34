// The robust demodulator's blocks allocate nothing, frames and all: counted by replacing the
// global allocation functions of this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/Constants.h"
#include "decoder/robust/RobustDemodulator.h"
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
#pragma GCC diagnostic pop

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
  gAllocations = 0;
  gCounting = true;
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    if (start == 8 * cBlockSamples) demodulator.DiscardFrame();
    demodulator.DecodeBlock(samples.data() + start);
  }
  demodulator.Finish();
  gCounting = false;
  EXPECT_EQ(gAllocations.load(), 0);
  EXPECT_GE(lines, 10);
}

}  // namespace
}  // namespace vork3
