// The robust demodulator on generated signals: impairments the standard decoder fails, clean
// frames and their facts, noise alone, lost audio, block cuts and the end of the input.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/Constants.h"
#include "decoder/Decoder.h"
#include "decoder/robust/RobustDemodulator.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using testsupport::ExpectedLine;
using testsupport::RandomFrames;
using testsupport::TFskOptions;

constexpr double cPeriod = 11025.0 / 600.0;  // samples per symbol period

struct TFrame {
  std::string Line;
  TFrameFacts Facts;
  std::uint64_t EmittedAt = 0;  // samples fed when the frame came out
};

std::vector<std::int16_t> Padded(std::vector<std::int16_t> samples) {
  samples.resize((samples.size() + cBlockSamples - 1) / cBlockSamples * cBlockSamples, 0);
  return samples;
}

// Feeds whole blocks; before block `gapBlock` (if any) the demodulator is told of lost audio.
std::vector<TFrame> DecodeRobust(const std::vector<std::int16_t>& samples,
                                 std::size_t gapBlock = SIZE_MAX) {
  std::vector<TFrame> frames;
  TRobustDemodulator* self = nullptr;
  TRobustDemodulator demodulator([&](const std::string& line, const TFrameFacts& facts) {
    frames.push_back({line, facts, self->SamplesDecoded()});
  });
  self = &demodulator;
  for (std::size_t start = 0; start + cBlockSamples <= samples.size(); start += cBlockSamples) {
    if (start / cBlockSamples == gapBlock) demodulator.DiscardFrame();
    demodulator.DecodeBlock(samples.data() + start);
  }
  demodulator.Finish();
  return frames;
}

std::vector<std::string> DecodeStandard(const std::vector<std::int16_t>& samples) {
  std::vector<std::string> lines;
  TDecoder decoder([&lines](const std::string& line) { lines.push_back(line); });
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  for (std::size_t start = 0; start + cBlockSamples <= samples.size(); start += cBlockSamples)
    RunBlockPipeline(history.data(), samples.data() + start, decoder);
  return lines;
}

int CountExact(const std::vector<std::string>& lines, const std::vector<std::string>& frames) {
  std::map<std::string, int> sent;
  for (const std::string& bits : frames)
    ++sent[ExpectedLine(bits)];
  int exact = 0;
  for (const std::string& line : lines) {
    const auto found = sent.find(line);
    if (found != sent.end() && found->second > 0) {
      --found->second;
      ++exact;
    }
  }
  return exact;
}

std::vector<std::string> Lines(const std::vector<TFrame>& frames) {
  std::vector<std::string> lines;
  for (const TFrame& frame : frames)
    lines.push_back(frame.Line);
  return lines;
}

// Where each frame's first symbol begins and its last ends, in samples, for the generator's
// default lead of 8 periods and a gap of `gap` periods.
std::vector<std::pair<double, double>> FrameSpans(const std::vector<std::string>& frames,
                                                  double leading = 0.0, double gap = 8.0) {
  std::vector<std::pair<double, double>> spans;
  double t = leading + 8 * cPeriod;
  for (const std::string& bits : frames) {
    const double start = t;
    for (const char bit : bits)
      t += (bit == '1' ? 2 : 1) * cPeriod;
    spans.emplace_back(start, t);
    t += gap * cPeriod;
  }
  return spans;
}

struct TImpairedCase {
  const char* Name;
  TFskOptions Options;  // the impairments; the noise seed is the test's
  int MinRobust;        // exact frames of 24 the robust demodulator must reach
  int MaxStandard;      // and the standard one stays at or below: the case is hard for it
};

std::ostream& operator<<(std::ostream& out, const TImpairedCase& c) {
  return out << c.Name;
}

class RobustImpaired : public testing::TestWithParam<TImpairedCase> {};

TEST_P(RobustImpaired, DecodesWhatTheStandardDecoderLoses) {
  const TImpairedCase& c = GetParam();
  const auto frames = RandomFrames(24, 11);
  TFskOptions options = c.Options;
  options.NoiseSeed = 5;
  const auto samples = Padded(testsupport::GenerateFrames(frames, options));
  const auto robust = DecodeRobust(samples);
  EXPECT_GE(CountExact(Lines(robust), frames), c.MinRobust);
  EXPECT_LE(CountExact(DecodeStandard(samples), frames), c.MaxStandard);
  // The frames that come out wrong are the ones that say so, nearly all: near the noise one
  // in a hundred garbled frames still looks sure.
  int wrongAndSure = 0;
  for (const TFrame& frame : robust) {
    if (CountExact({frame.Line}, frames) == 0 && frame.Facts.Quality >= cRecommendedMinQuality)
      ++wrongAndSure;
  }
  EXPECT_LE(wrongAndSure, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RobustImpaired,
    testing::Values(
        TImpairedCase{"tones_200_Hz_high", {.NoiseRms = 3000, .FrequencyOffset = 200}, 24, 0},
        TImpairedCase{"tones_250_Hz_low", {.NoiseRms = 3000, .FrequencyOffset = -250}, 24, 0},
        TImpairedCase{
            "carrier_between_the_tones", {.NoiseRms = 3000, .CarrierAmplitude = 16000}, 23, 12},
        TImpairedCase{"carrier_below_the_upper_tone",
                      {.NoiseRms = 2000, .CarrierAmplitude = 16000, .CarrierFrequency = 1340},
                      23,
                      12},
        TImpairedCase{"echo_1_ms_at_minus_3_dB",
                      {.NoiseRms = 3000, .EchoGain = 0.7, .EchoDelay = 0.001},
                      23,
                      12},
        TImpairedCase{"noise_as_strong_as_the_tones", {.NoiseRms = 11000}, 20, 16},
        TImpairedCase{"clipped_at_30_percent_in_noise",
                      {.NoiseRms = 10000, .ClipLevel = 0.3 * 16000},
                      21,
                      18},
        TImpairedCase{
            "symbol_rate_3_percent_slow", {.NoiseRms = 3000, .RateErrorPercent = -3}, 24, 24}),
    [](const testing::TestParamInfo<TImpairedCase>& info) { return info.param.Name; });

TEST(RobustDemodulator, CleanFramesAreExactWithTheirFacts) {
  const auto frames = RandomFrames(12, 3);
  TFskOptions options;
  options.LeadingSilence = 500;
  const auto samples = Padded(testsupport::GenerateFrames(frames, options));
  const auto decoded = DecodeRobust(samples);
  ASSERT_EQ(decoded.size(), frames.size());
  const auto spans = FrameSpans(frames, 500);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(decoded[f].Line, ExpectedLine(frames[f]));
    EXPECT_EQ(decoded[f].Facts.Symbols, 48u);
    EXPECT_GE(decoded[f].Facts.Quality, 0.95f);
    EXPECT_NEAR(static_cast<double>(decoded[f].Facts.StartSample), spans[f].first, 3.0);
    EXPECT_NEAR(static_cast<double>(decoded[f].Facts.EndSample), spans[f].second, 3.0);
    // Out within half a second of its end.
    EXPECT_LE(static_cast<double>(decoded[f].EmittedAt), spans[f].second + 0.5 * cSampleRate);
  }
}

// Frames of all "0" or all "1" put strong lines between the tones while they last; those are
// the signal, not a carrier to notch.
TEST(RobustDemodulator, RegularDataIsNotTakenForACarrier) {
  std::vector<std::string> frames;
  for (int f = 0; f < 18; ++f)
    frames.push_back(std::string(32 + f, f % 2 == 0 ? '0' : '1'));
  TFskOptions options;
  options.NoiseRms = 5000;
  options.GapPeriods = 100;
  const auto samples = Padded(testsupport::GenerateFrames(frames, options));
  EXPECT_EQ(CountExact(Lines(DecodeRobust(samples)), frames), 18);
}

TEST(RobustDemodulator, NoiseAloneGivesNoLineOfGoodQuality) {
  std::mt19937 random(9);
  std::normal_distribution<double> gauss(0.0, 8000.0);
  std::vector<std::int16_t> samples(60 * cSampleRate / cBlockSamples * cBlockSamples);
  for (std::int16_t& x : samples)
    x = static_cast<std::int16_t>(std::nearbyint(gauss(random)));
  const auto decoded = DecodeRobust(samples);
  EXPECT_FALSE(decoded.empty()) << "noise is expected to make some frames";
  for (const TFrame& frame : decoded)
    EXPECT_LT(frame.Facts.Quality, 0.4f) << frame.Line;
}

// Near the noise a period's own correlations often favour the wrong tone where the run-length
// code rules that tone out; the decision is then as sure as the code makes it. A quality taken
// from each period alone held back one exact frame in seven at the recommended minimum (332 of
// 391 passed here) and let 7 garbled ones through.
TEST(RobustDemodulator, ExactFramesNearTheNoisePassTheRecommendedMinimumGarbledOnesRarely) {
  int exact = 0, exactPassed = 0, wrongPassed = 0;
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    const auto frames = RandomFrames(100, 30 + seed);
    TFskOptions options;
    options.NoiseRms = 11000;
    options.NoiseSeed = seed;
    for (const TFrame& frame : DecodeRobust(Padded(testsupport::GenerateFrames(frames, options)))) {
      const bool isExact = CountExact({frame.Line}, frames) == 1;
      const bool passes = frame.Facts.Quality >= cRecommendedMinQuality;
      exact += isExact;
      exactPassed += isExact && passes;
      wrongPassed += !isExact && passes;
    }
  }
  EXPECT_GE(exact, 380);
  EXPECT_GE(exactPassed, exact * 9 / 10);
  EXPECT_LE(wrongPassed, 5);
}

TEST(RobustDemodulator, LostAudioDropsTheFrameItCuts) {
  const auto frames = RandomFrames(3, 21);
  TFskOptions options;
  options.GapPeriods = 100;  // the lost block falls between the first and the last frame
  auto samples = Padded(testsupport::GenerateFrames(frames, options));
  const auto spans = FrameSpans(frames, 0.0, 100);
  // Cut the middle of the second frame: one block is lost and the demodulator is told.
  const auto lost =
      static_cast<std::size_t>((spans[1].first + spans[1].second) / 2) / cBlockSamples;
  samples.erase(samples.begin() + static_cast<long>(lost * cBlockSamples),
                samples.begin() + static_cast<long>((lost + 1) * cBlockSamples));
  const auto decoded = DecodeRobust(samples, lost);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].Line, ExpectedLine(frames[0]));
  EXPECT_EQ(decoded[1].Line, ExpectedLine(frames[2]));
}

TEST(RobustDemodulator, BlockCutsDoNotChangeTheLines) {
  const auto frames = RandomFrames(16, 4);
  TFskOptions options;
  options.FrequencyOffset = 120;
  options.NoiseRms = 5000;
  const auto base = testsupport::GenerateFrames(frames, options);
  std::vector<std::string> first;
  for (const std::size_t shift : {0, 300, 777}) {
    SCOPED_TRACE(shift);
    std::vector<std::int16_t> samples(shift, 0);
    samples.insert(samples.end(), base.begin(), base.end());
    const auto decoded = DecodeRobust(Padded(samples));
    const auto lines = Lines(decoded);
    if (shift == 0) {
      first = lines;
      EXPECT_EQ(CountExact(lines, frames), 16);
    } else {
      EXPECT_EQ(lines, first);
    }
  }
}

TEST(RobustDemodulator, TheEndEmitsEndedFramesAndDropsAnUnfinishedOne) {
  const auto frames = RandomFrames(2, 8);
  TFskOptions options;
  options.TailPeriods = 5;  // the last frame has ended: its long stretch is there
  options.ClosePeriods = 0;
  auto ended = Padded(testsupport::GenerateFrames(frames, options));
  EXPECT_EQ(Lines(DecodeRobust(ended)),
            (std::vector<std::string>{ExpectedLine(frames[0]), ExpectedLine(frames[1])}));

  // The input stops inside the second frame.
  auto cut = testsupport::GenerateFrames(frames, options);
  cut.resize(static_cast<std::size_t>(FrameSpans(frames)[1].first + 40 * cPeriod));
  cut.resize(cut.size() / cBlockSamples * cBlockSamples);
  EXPECT_EQ(Lines(DecodeRobust(cut)), (std::vector<std::string>{ExpectedLine(frames[0])}));
}

}  // namespace
}  // namespace vork3
