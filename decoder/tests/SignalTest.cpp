// Generated FSK signals through the whole decoder: frames, impairments and the block cuts.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "decoder/Decoder.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using testsupport::ExpectedLine;
using testsupport::TFskOptions;
using testsupport::TStretch;
using testsupport::TTone;

struct TDecoded {
  std::vector<std::string> Lines;
  std::vector<float> Smoothed;  // SmoothedTone of every block, in stream order
};

// Feeds the samples block by block, the last block completed with zeros.
TDecoded Decode(std::vector<std::int16_t> samples) {
  TDecoded decoded;
  TDecoder decoder([&decoded](const std::string& line) { decoded.Lines.push_back(line); });
  decoder.StartUp();
  samples.resize((samples.size() + cBlockSamples - 1) / cBlockSamples * cBlockSamples, 0);
  std::vector<std::int16_t> history(cHistorySamples, 0);
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    RunBlockPipeline(history.data(), samples.data() + start, decoder);
    decoded.Smoothed.insert(decoded.Smoothed.end(), decoder.SmoothedTone().begin(),
                            decoder.SmoothedTone().end());
  }
  return decoded;
}

std::vector<std::string> Lines(const std::vector<std::string>& frames) {
  std::vector<std::string> lines;
  for (const std::string& bits : frames) {
    if (bits.size() >= 32) lines.push_back(ExpectedLine(bits));
  }
  return lines;
}

std::string RandomBits(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bits;
  for (std::size_t k = 0; k < count; ++k)
    bits.push_back((random() & 1) ? '1' : '0');
  return bits;
}

const std::string cExampleBits = "01101001110100101101011000111010";

struct TSignalCase {
  const char* Name;
  std::vector<std::string> Frames;
  TFskOptions Options;
};

void PrintTo(const TSignalCase& c, std::ostream* out) {
  *out << c.Name;
}

TFskOptions With(void (*change)(TFskOptions&)) {
  TFskOptions options;
  change(options);
  return options;
}

const std::vector<std::string> cMixedFrames{
    cExampleBits,         RandomBits(40, 1), RandomBits(64, 2), std::string(32, '0'),
    std::string(32, '1'), RandomBits(31, 3), RandomBits(33, 4)};

class GeneratedSignal : public ::testing::TestWithParam<TSignalCase> {};

TEST_P(GeneratedSignal, DecodesToTheExpectedLines) {
  const TSignalCase& c = GetParam();
  const TDecoded decoded = Decode(testsupport::GenerateFrames(c.Frames, c.Options));
  EXPECT_EQ(decoded.Lines, Lines(c.Frames));
}

INSTANTIATE_TEST_SUITE_P(
    Impairments, GeneratedSignal,
    ::testing::Values(
        TSignalCase{"Clean", cMixedFrames, {}},
        TSignalCase{"Noise", cMixedFrames, With([](TFskOptions& o) { o.NoiseRms = 4000; })},
        TSignalCase{"OffsetUp30", cMixedFrames,
                    With([](TFskOptions& o) { o.FrequencyOffset = 30; })},
        TSignalCase{"OffsetDown30", cMixedFrames,
                    With([](TFskOptions& o) { o.FrequencyOffset = -30; })},
        TSignalCase{"RateFast2", cMixedFrames,
                    With([](TFskOptions& o) { o.RateErrorPercent = 2; })},
        TSignalCase{"RateSlow2", cMixedFrames,
                    With([](TFskOptions& o) { o.RateErrorPercent = -2; })},
        TSignalCase{"Amplitude200", cMixedFrames, With([](TFskOptions& o) { o.Amplitude = 200; })},
        TSignalCase{"ClippedFullScale", cMixedFrames,
                    With([](TFskOptions& o) { o.Amplitude = 80000; })},
        TSignalCase{"StartPhase", cMixedFrames, With([](TFskOptions& o) { o.StartPhase = 2.2; })},
        TSignalCase{"UpperFirst", cMixedFrames,
                    With([](TFskOptions& o) { o.FirstTone = TTone::Upper; })},
        TSignalCase{"AllCombined", cMixedFrames, With([](TFskOptions& o) {
                      o.NoiseRms = 1500;
                      o.FrequencyOffset = -30;
                      o.RateErrorPercent = 2;
                      o.StartPhase = 1.0;
                      o.LeadingSilence = 3000;
                    })}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(GeneratedSignal, WorkedExampleStretchLengths) {
  // 100 values of lower tone, the 32 symbols, 80 values of upper tone, 19 of lower.
  TFskOptions options;
  options.LeadPeriods = 100 / 18.375;
  options.TailPeriods = 80 / 18.375;
  options.ClosePeriods = 19 / 18.375;
  options.TrailingSilence = 0;
  auto samples = testsupport::GenerateFrames({cExampleBits}, options);
  EXPECT_EQ(Decode(samples).Lines, Lines({cExampleBits}));
}

TEST(GeneratedSignal, ThreePeriodStretchInsideAFrame) {
  // Symbol 10 of the example is a "1"; stretching it to three periods drops the symbol but
  // keeps the frame going. 33 symbols with one dropped still print, 32 with one dropped not.
  constexpr std::size_t cSymbol = 10;
  ASSERT_EQ(cExampleBits[cSymbol - 1], '1');
  for (const std::string& bits : {cExampleBits + "1", cExampleBits}) {
    auto stretches = testsupport::FrameStretches({bits});
    ASSERT_EQ(stretches[cSymbol].Periods, 2.0);  // stretches[0] is the lead
    stretches[cSymbol].Periods = 3.0;
    std::string kept = bits;
    kept.erase(cSymbol - 1, 1);
    EXPECT_EQ(Decode(testsupport::GenerateStretches(stretches)).Lines, Lines({kept}))
        << bits.size() << " symbols";
  }
}

TEST(GeneratedSignal, SilenceKeepsALowerToneFrameOpenAndClosesAnUpperToneOne) {
  TFskOptions options;
  options.ClosePeriods = 0;
  options.TrailingSilence = 20000;
  // 33 symbols from the upper tone on: the last symbol is upper, the long stretch lower, and
  // the silence after it continues level 0.
  const std::string odd = RandomBits(33, 9);
  EXPECT_TRUE(Decode(testsupport::GenerateFrames({odd}, options)).Lines.empty());
  // 32 symbols: the long stretch is upper, and the silence after it is its closing period.
  EXPECT_EQ(Decode(testsupport::GenerateFrames({cExampleBits}, options)).Lines,
            Lines({cExampleBits}));
}

// The same stream cut into blocks at other points (by a prefix of digital silence, which is
// what the filters see before the stream anyway) gives bit-identical smoothed values and the
// same lines.
class BlockCut : public ::testing::TestWithParam<int> {};

TEST_P(BlockCut, DoesNotChangeTheOutput) {
  TFskOptions options;
  options.NoiseRms = 2000;
  options.StartPhase = 0.4;
  const auto stream = testsupport::GenerateFrames(cMixedFrames, options);
  std::vector<std::int16_t> shifted(static_cast<std::size_t>(GetParam()), 0);
  shifted.insert(shifted.end(), stream.begin(), stream.end());
  const TDecoded plain = Decode(stream);
  const TDecoded cut = Decode(shifted);
  EXPECT_EQ(cut.Lines, plain.Lines);
  ASSERT_EQ(plain.Lines, Lines(cMixedFrames));
  for (std::size_t m = 0; m < stream.size(); ++m) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(cut.Smoothed[m + GetParam()]),
              std::bit_cast<std::uint32_t>(plain.Smoothed[m]))
        << "position " << m;
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, BlockCut, ::testing::Values(1, 15, 16, 17, 511, 1000, 1023));

}  // namespace
}  // namespace vork3
