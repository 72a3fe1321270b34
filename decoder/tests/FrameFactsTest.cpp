// The facts that come with each frame: positions, symbol count and the quality figure, and the
// recommended quality threshold against clean, noisy and noise-only signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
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

constexpr double cPeriod = 11025.0 / 600.0;  // samples per symbol period

// What one decoder callback delivered. Line and facts are copied together, so index f names the
// same frame in both.
struct TFrame {
  std::string Line;
  TFrameFacts Facts;
};

// Runs the samples through a decoder of its own, started afresh and with zeroed history, so calls
// share no state and two results can be compared. Frames come back in the order of the callbacks.
// The samples are taken by value because they are padded in place.
std::vector<TFrame> Decode(std::vector<std::int16_t> samples) {
  std::vector<TFrame> frames;
  TDecoder decoder([&frames](const std::string& line, const TFrameFacts& facts) {
    frames.push_back({line, facts});
  });
  decoder.StartUp();
  // RunBlockPipeline gets only a pointer to the start of a block, so the length is rounded up to
  // whole blocks. A length that is already a multiple stays as it is, one sample more adds a
  // nearly full block of zeros, and an empty input gives no blocks and no frames.
  samples.resize((samples.size() + cBlockSamples - 1) / cBlockSamples * cBlockSamples, 0);
  // Lives outside the loop because every block of the stream is run with the same history buffer.
  std::vector<std::int16_t> history(cHistorySamples, 0);
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples)
    RunBlockPipeline(history.data(), samples.data() + start, decoder);
  return frames;
}

// Twelve frames of 32 to 200 random symbols.
std::vector<std::string> RandomFrames(std::uint32_t seed) {
  // The standard fixes the output sequence of mt19937, and the raw draws are used without a
  // distribution, so a seed gives the same frames with every library.
  std::mt19937 random(seed);
  std::vector<std::string> frames;
  for (int f = 0; f < 12; ++f) {
    // The remainder runs from 0 to 168, so the length runs from 32 to 200.
    const std::size_t length = 32 + random() % 169;
    std::string bits;
    for (std::size_t k = 0; k < length; ++k)
      bits.push_back((random() & 1) ? '1' : '0');
    frames.push_back(bits);
  }
  return frames;
}

// Keeps the order of the frames, so that comparing whole vectors catches missing, extra, altered
// and swapped lines at once.
std::vector<std::string> ExpectedLines(const std::vector<std::string>& frames) {
  std::vector<std::string> lines;
  for (const std::string& bits : frames)
    lines.push_back(ExpectedLine(bits));
  return lines;
}

std::vector<std::string> LinesOf(const std::vector<TFrame>& frames) {
  std::vector<std::string> lines;
  for (const TFrame& frame : frames)
    lines.push_back(frame.Line);
  return lines;
}

// A quality exactly at the threshold counts as kept.
long Kept(const std::vector<TFrame>& frames) {
  return std::count_if(frames.begin(), frames.end(), [](const TFrame& frame) {
    return frame.Facts.Quality >= cRecommendedMinQuality;
  });
}

// Ten minutes of white Gaussian noise, optionally through a band-pass around the two tones
// (second order, 1200 Hz, Q 0.7), as a receiver's audio filter would shape it.
std::vector<std::int16_t> NoiseOnly(std::uint32_t seed, bool bandLimited) {
  TFskOptions options;
  // The band-pass takes away the power outside its band, so its input starts at twice the RMS.
  options.NoiseRms = bandLimited ? 6000 : 3000;
  options.NoiseSeed = seed;
  // 600 periods a second for 600 seconds: 360000 periods of 18.375 samples, or 6615000 samples.
  // The stretch holds no tone, so the noise is the whole signal.
  auto samples = testsupport::GenerateStretches({{TTone::Silence, 600 * 600}}, options);
  if (!bandLimited) return samples;
  // The centre frequency in radians per sample, about 0.684. It gives alpha of about 0.451, a1 of
  // about -1.550 and a2 of about 0.549.
  const double w = 2 * std::numbers::pi * 1200 / 11025;
  const double alpha = std::sin(w) / (2 * 0.7);
  const double a0 = 1 + alpha, a1 = -2 * std::cos(w), a2 = 1 - alpha;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (std::int16_t& sample : samples) {
    const double x = sample;
    // The input weights are alpha, 0 and -alpha, so x1 has no term of its own and a constant input
    // fades to zero. At the centre frequency the gain is 1.
    const double y = (alpha * x - alpha * x2 - a1 * y1 - a2 * y2) / a0;
    // The older value must be taken over before the newer one is overwritten. The state keeps y
    // unrounded and unclipped, so the conversion below never feeds back into the filter.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    // Clamped before the cast, because converting a double outside the range of int16_t is
    // undefined.
    sample = static_cast<std::int16_t>(std::clamp(std::nearbyint(y), -32768.0, 32767.0));
  }
  return samples;
}

TEST(FrameFacts, PositionsAndSymbolsOfEachFrame) {
  // The outer frames are the extremes of symbol length: 32 zeros of one period last 588 samples,
  // 40 ones of two periods last 1470.
  const std::vector<std::string> frames{std::string(32, '0'), RandomFrames(5)[0],
                                        std::string(40, '1')};
  TFskOptions options;
  options.LeadingSilence = 3000;
  const auto stretches = testsupport::FrameStretches(frames, options);
  // Where each frame's first symbol starts and its last symbol ends in the generated signal.
  std::vector<double> starts, ends;
  // The silence is given in samples, the lead in periods, so only the lead is converted.
  double position = options.LeadingSilence + stretches[0].Periods * cPeriod;
  // Walks the stretches in order: lead, symbols of the first frame, gap, symbols of the second,
  // and so on. It is still 1 at the first frame, which has no gap before it.
  std::size_t next = 1;
  for (const std::string& bits : frames) {
    if (next > 1) position += stretches[next++].Periods * cPeriod;  // the gap
    starts.push_back(position);
    for (std::size_t k = 0; k < bits.size(); ++k)
      position += stretches[next++].Periods * cPeriod;
    ends.push_back(position);
  }

  const auto decoded = Decode(testsupport::GenerateFrames(frames, options));
  // Stops the test on a mismatch, since the loop below indexes decoded by the frames sent.
  ASSERT_EQ(LinesOf(decoded), ExpectedLines(frames));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const TFrameFacts& facts = decoded[f].Facts;
    EXPECT_EQ(facts.Symbols, frames[f].size());
    // Three samples are about a sixth of a symbol period.
    EXPECT_NEAR(static_cast<double>(facts.StartSample), starts[f], 3.0) << "frame " << f;
    EXPECT_NEAR(static_cast<double>(facts.EndSample), ends[f], 3.0) << "frame " << f;
    EXPECT_EQ(facts.Quality, 1.0f) << "frame " << f;
  }
}

TEST(FrameFacts, ShiftingTheStreamShiftsThePositionsOnly) {
  TFskOptions options;
  options.NoiseRms = 3000;
  const auto frames = RandomFrames(7);
  const auto stream = testsupport::GenerateFrames(frames, options);
  const auto plain = Decode(stream);
  // The zeros in front move the block cuts to other points of the same signal. The noise is
  // already in the stream, so it moves along unchanged.
  for (const std::size_t shift : {1u, 700u, 1024u}) {
    std::vector<std::int16_t> shifted(shift, 0);
    shifted.insert(shifted.end(), stream.begin(), stream.end());
    const auto moved = Decode(shifted);
    ASSERT_EQ(LinesOf(moved), LinesOf(plain));
    for (std::size_t f = 0; f < plain.size(); ++f) {
      // Compared exactly, as is the quality: where the blocks are cut may not change even a
      // rounding.
      EXPECT_EQ(moved[f].Facts.StartSample, plain[f].Facts.StartSample + shift);
      EXPECT_EQ(moved[f].Facts.EndSample, plain[f].Facts.EndSample + shift);
      EXPECT_EQ(moved[f].Facts.Quality, plain[f].Facts.Quality);
    }
  }
}

TEST(FrameFacts, LineAndFrameOutputsGiveTheSameLines) {
  const auto samples = testsupport::GenerateFrames(RandomFrames(3));
  std::vector<std::string> lines;
  // This callback takes the line alone, whereas Decode registers one that also takes the facts.
  TDecoder decoder([&lines](const std::string& line) { lines.push_back(line); });
  decoder.StartUp();
  std::vector<std::int16_t> padded = samples;
  // Adds at least one zero, and a whole block when the length is already a multiple, where Decode
  // adds nothing.
  padded.resize((padded.size() / cBlockSamples + 1) * cBlockSamples, 0);
  std::vector<std::int16_t> history(cHistorySamples, 0);
  for (std::size_t start = 0; start < padded.size(); start += cBlockSamples)
    RunBlockPipeline(history.data(), padded.data() + start, decoder);
  EXPECT_EQ(lines, LinesOf(Decode(samples)));
  // The count covers every sample fed, including the padding.
  EXPECT_EQ(decoder.SamplesDecoded(), padded.size());
}

// Signals whose every frame decodes correctly: each must be kept at the recommended threshold.
struct TGoodCase {
  const char* Name;
  // A plain function pointer, which the lambdas below convert to because they capture nothing.
  void (*Change)(TFskOptions&);
};

// GoogleTest finds this through the namespace of the type and prints the name in place of the raw
// bytes.
void PrintTo(const TGoodCase& c, std::ostream* out) {
  *out << c.Name;
}

class GoodSignal : public ::testing::TestWithParam<TGoodCase> {};

TEST_P(GoodSignal, KeepsEveryFrame) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    TFskOptions options;
    options.NoiseSeed = seed;
    options.StartPhase = seed;
    // Applied last, so a case can override any setting made above.
    GetParam().Change(options);
    const auto frames = RandomFrames(seed);
    const auto decoded = Decode(testsupport::GenerateFrames(frames, options));
    // The quality bounds below are meant for correct frames only, so a wrong line ends the test
    // first.
    ASSERT_EQ(LinesOf(decoded), ExpectedLines(frames)) << "seed " << seed;
    for (const TFrame& frame : decoded) {
      EXPECT_GE(frame.Facts.Quality, cRecommendedMinQuality) << "seed " << seed;
      EXPECT_LE(frame.Facts.Quality, 1.0f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calibration, GoodSignal,
    ::testing::Values(TGoodCase{"Clean", [](TFskOptions&) {}},
                      TGoodCase{"OffsetUp30", [](TFskOptions& o) { o.FrequencyOffset = 30; }},
                      TGoodCase{"OffsetDown30", [](TFskOptions& o) { o.FrequencyOffset = -30; }},
                      TGoodCase{"RateFast2", [](TFskOptions& o) { o.RateErrorPercent = 2; }},
                      TGoodCase{"RateSlow2", [](TFskOptions& o) { o.RateErrorPercent = -2; }},
                      TGoodCase{"Amplitude100", [](TFskOptions& o) { o.Amplitude = 100; }},
                      TGoodCase{"Clipped", [](TFskOptions& o) { o.Amplitude = 80000; }},
                      TGoodCase{"AllImpairments",
                                [](TFskOptions& o) {
                                  o.Amplitude = 300;
                                  o.FrequencyOffset = -30;
                                  o.RateErrorPercent = 2;
                                }}),
    [](const auto& info) { return std::string(info.param.Name); });

// Noise up to half the amplitude, where frames still decode but close to where they stop,
// also with a mistuned receiver and a rate error: every signal whose twelve frames all decode
// keeps at least eleven.
TEST(Calibration, ModeratelyNoisySignalsKeepTheirFrames) {
  // Counts the signals, out of twelve, that reach the check. Without the minimum at the end, the
  // test would pass even if every signal were skipped.
  int decodedWhole = 0;
  for (const double noise : {5000.0, 6500.0, 8000.0}) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      TFskOptions options;
      options.NoiseRms = noise;
      options.NoiseSeed = seed;
      options.StartPhase = seed;
      // Together with the rate error, the four seeds cover all four sign pairs: 1 is +30 and +2, 2
      // is -30 and +2, 3 is +30 and -2, 4 is -30 and -2.
      options.FrequencyOffset = seed % 2 ? 30 : -30;
      options.RateErrorPercent = seed < 3 ? 2 : -2;
      const auto frames = RandomFrames(seed);
      const auto decoded = Decode(testsupport::GenerateFrames(frames, options));
      if (LinesOf(decoded) != ExpectedLines(frames)) continue;
      ++decodedWhole;
      EXPECT_GE(Kept(decoded), 11) << "noise " << noise << ", seed " << seed;
    }
  }
  EXPECT_GE(decodedWhole, 9);  // the case is not empty
}

TEST(Calibration, HeavyNoiseKeepsAtMostTwoGarbledLines) {
  long garbledKept = 0;
  long garbled = 0;
  for (const double noise : {16000.0, 24000.0}) {  // as strong as the tones, and stronger
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      TFskOptions options;
      options.NoiseRms = noise;
      options.NoiseSeed = seed;
      const auto frames = RandomFrames(seed);
      const auto expected = ExpectedLines(frames);
      for (const TFrame& frame : Decode(testsupport::GenerateFrames(frames, options))) {
        // Looked up by content, not by position, because lost or extra frames would shift the
        // indexes.
        if (std::find(expected.begin(), expected.end(), frame.Line) != expected.end()) continue;
        ++garbled;
        if (frame.Facts.Quality >= cRecommendedMinQuality) ++garbledKept;
      }
    }
  }
  EXPECT_GT(garbled, 30);  // the signals are noisy enough to garble frames
  EXPECT_LE(garbledKept, 2);
}

// Signals buried in noise (noise RMS 6500 and 9000 on a peak of 16000, 300 random 48-symbol
// frames): a frame with a stretch of three periods or several bursts inside has most likely
// lost a symbol, so it stays below the threshold, while the exact frames keep passing.
// Scoring by the mean alone let 1 and 21 wrong lines through on these signals.
TEST(Calibration, BuriedSignalsLetFewWrongLinesThrough) {
  // Of 300 frames sent, at least 297 must be kept exactly at the lower noise and 270 at the
  // higher.
  const struct {
    double Noise;
    long MaxWrongKept;
    long MinExactKept;
  } cases[] = {{6500, 2, 297}, {9000, 12, 270}};
  for (const auto& c : cases) {
    const std::vector<std::string> frames = testsupport::RandomFrames(300, 7919);
    TFskOptions options;
    options.NoiseRms = c.Noise;
    options.NoiseSeed = 1;
    auto expected = ExpectedLines(frames);
    // binary_search below needs sorted lines.
    std::sort(expected.begin(), expected.end());
    long exactKept = 0;
    long wrongKept = 0;
    for (const TFrame& frame : Decode(testsupport::GenerateFrames(frames, options))) {
      if (frame.Facts.Quality < cRecommendedMinQuality) continue;
      // Both counters have the same type, so the conditional yields the counter itself and the
      // increment acts on it.
      ++(std::binary_search(expected.begin(), expected.end(), frame.Line) ? exactKept : wrongKept);
    }
    EXPECT_LE(wrongKept, c.MaxWrongKept) << "noise " << c.Noise;
    EXPECT_GE(exactKept, c.MinExactKept) << "noise " << c.Noise;
  }
}

struct TNoiseCase {
  const char* Name;
  bool BandLimited;
  std::uint32_t Seed;
};

void PrintTo(const TNoiseCase& c, std::ostream* out) {
  *out << c.Name;
}

class NoiseOnlyTenMinutes : public ::testing::TestWithParam<TNoiseCase> {};

TEST_P(NoiseOnlyTenMinutes, KeepsAtMostOneLine) {
  const auto decoded = Decode(NoiseOnly(GetParam().Seed, GetParam().BandLimited));
  // Gives the limit below its meaning: a decoder that reported no frames would meet it too. 300 in
  // ten minutes is one every two seconds.
  EXPECT_GT(decoded.size(), 300u);  // noise alone makes hundreds of frames
  EXPECT_LE(Kept(decoded), 1);
  for (const TFrame& frame : decoded)
    EXPECT_GE(frame.Facts.Quality, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Calibration, NoiseOnlyTenMinutes,
                         ::testing::Values(TNoiseCase{"White1", false, 1},
                                           TNoiseCase{"White2", false, 2},
                                           TNoiseCase{"Band1", true, 1},
                                           TNoiseCase{"Band2", true, 2}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace vork3
