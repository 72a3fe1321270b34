// The signal figures of a frame against the truth of generated signals: level from the
// amplitude, offset as generated, signal-to-noise ratio from the noise's RMS by the definition
// in SignalFigures.h; and the spans the decoder reports give the same figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "decoder/Decoder.h"
#include "decoder/SignalFigures.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

constexpr double cPeriod = 11025.0 / 600.0;  // samples per symbol period

// Truth, computed from the generator's settings alone.
double TrueLevel(double amplitude) {
  return 20.0 * std::log10(amplitude / 32767.0);
}
// White noise of RMS s spreads s^2 evenly over 0-5512.5 Hz; the figure states it in 3 kHz.
double TrueSnr(double amplitude, double noiseRms) {
  return 10.0 * std::log10(amplitude * amplitude / 2.0 / (noiseRms * noiseRms * 3000.0 / 5512.5));
}

// Where each frame's symbols lie in the generated signal: between the long stretches.
struct TSpan {
  std::uint64_t Start;
  std::uint64_t End;
};
std::vector<TSpan> FrameSpans(const std::vector<std::string>& frames,
                              const testsupport::TFskOptions& options) {
  std::vector<TSpan> spans;
  double position = options.LeadPeriods * cPeriod;
  for (const std::string& bits : frames) {
    double periods = 0.0;
    for (const char bit : bits)
      periods += bit == '1' ? 2.0 : 1.0;
    spans.push_back({static_cast<std::uint64_t>(position),
                     static_cast<std::uint64_t>(position + periods * cPeriod)});
    position += (periods + options.GapPeriods) * cPeriod;
  }
  return spans;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct TFigureCase {
  const char* Name;
  double Amplitude;
  double NoiseRms;
  double Offset;
  double SnrTolerance;  // dB; clean signals only need to read as clean
};

void PrintTo(const TFigureCase& c, std::ostream* out) {
  *out << c.Name;
}

class SignalFigures : public ::testing::TestWithParam<TFigureCase> {};

// Nine frames per case; every frame's level and offset are near the truth, the median
// signal-to-noise ratio within the tolerance.
TEST_P(SignalFigures, MatchTheGeneratedSignal) {
  const TFigureCase& c = GetParam();
  testsupport::TFskOptions options;
  options.Amplitude = c.Amplitude;
  options.NoiseRms = c.NoiseRms;
  options.FrequencyOffset = c.Offset;
  options.NoiseSeed = 5;
  const auto frames = testsupport::RandomFrames(9, 11);
  const auto samples = testsupport::GenerateFrames(frames, options);
  TSignalEstimator estimator;
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples)
    estimator.Add(samples.data() + start,
                  std::min<std::size_t>(cBlockSamples, samples.size() - start));
  std::vector<double> snrs;
  for (const TSpan& span : FrameSpans(frames, options)) {
    const auto figures = estimator.Figures(span.Start, span.End);
    ASSERT_TRUE(figures);
    EXPECT_NEAR(figures->LevelDbfs, TrueLevel(c.Amplitude), c.NoiseRms > 0 ? 1.0 : 0.2);
    EXPECT_NEAR(figures->OffsetHz, c.Offset, c.NoiseRms > 0 ? 3.0 : 1.0);
    snrs.push_back(figures->SnrDb);
  }
  if (c.NoiseRms > 0.0) {
    EXPECT_NEAR(Median(snrs), TrueSnr(c.Amplitude, c.NoiseRms), c.SnrTolerance);
  } else {
    EXPECT_GE(Median(snrs), 20.0);  // the signal's own sidebands set how clean it can read
  }
}

INSTANTIATE_TEST_SUITE_P(
    Generated, SignalFigures,
    ::testing::Values(TFigureCase{"Clean", 16000, 0, 0, 0},
                      TFigureCase{"CleanUp250", 16000, 0, 250, 0},
                      TFigureCase{"CleanDown250", 16000, 0, -250, 0},
                      TFigureCase{"CleanQuietDown100", 300, 0, -100, 0},
                      TFigureCase{"Noise3000", 16000, 3000, 0, 1.0},      // 14.2 dB
                      TFigureCase{"Noise1000Up70", 8000, 1000, 70, 1.0},  // 17.7 dB
                      TFigureCase{"Noise2000Down250", 8000, 2000, -250, 1.0},
                      TFigureCase{"Noise6500Up250", 16000, 6500, 250, 1.0},     // 7.5 dB
                      TFigureCase{"Noise9000Down150", 16000, 9000, -150, 1.0},  // 4.6 dB
                      TFigureCase{"Quiet", 1000, 250, 30, 1.0}),
    [](const auto& info) { return std::string(info.param.Name); });

// The spans the decoder reports for its frames give the same figures as the true spans.
TEST(SignalFiguresOfDecodedFrames, FollowTheDecodersSpans) {
  testsupport::TFskOptions options;
  options.Amplitude = 12000;
  options.NoiseRms = 2000;
  options.FrequencyOffset = -40;
  const auto frames = testsupport::RandomFrames(6, 3);
  auto samples = testsupport::GenerateFrames(frames, options);
  samples.resize((samples.size() / cBlockSamples + 1) * cBlockSamples, 0);
  TSignalEstimator estimator;
  std::vector<TSignalFigures> figures;
  TDecoder decoder([&](const std::string&, const TFrameFacts& facts) {
    const auto measured = estimator.Figures(facts.StartSample, facts.EndSample);
    ASSERT_TRUE(measured);
    figures.push_back(*measured);
  });
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    estimator.Add(samples.data() + start, cBlockSamples);
    RunBlockPipeline(history.data(), samples.data() + start, decoder);
  }
  ASSERT_EQ(figures.size(), frames.size());
  std::vector<double> snrs;
  for (const TSignalFigures& f : figures) {
    EXPECT_NEAR(f.LevelDbfs, TrueLevel(12000), 0.5);
    EXPECT_NEAR(f.OffsetHz, -40.0, 2.0);
    EXPECT_NEAR(f.SnrDb, TrueSnr(12000, 2000), 3.0);  // one frame's noise is a small sample
    snrs.push_back(f.SnrDb);
  }
  EXPECT_NEAR(Median(snrs), TrueSnr(12000, 2000), 1.0);
}

// Too little audio held gives nothing; a span older than the history is measured on what is
// left of it; a frame longer than the segments cover is sampled; silence and noise alone read
// as the floor.
TEST(SignalFiguresEdges, HistoryLongFramesSilenceAndNoise) {
  TSignalEstimator estimator;
  std::vector<std::int16_t> silence(512, 0);
  estimator.Add(silence.data(), silence.size());
  EXPECT_FALSE(estimator.Figures(0, 512));
  estimator.Add(silence.data(), silence.size());
  const auto quiet = estimator.Figures(0, 1024);
  ASSERT_TRUE(quiet);
  EXPECT_LE(quiet->LevelDbfs, -100.0f);

  // A frame of 3000 symbols, some 4500 periods, longer than the history.
  testsupport::TFskOptions options;
  options.NoiseRms = 1500;
  options.FrequencyOffset = 20;
  std::mt19937 random(9);
  std::string bits;
  for (int k = 0; k < 3000; ++k)
    bits.push_back((random() & 1) ? '1' : '0');
  const auto samples = testsupport::GenerateFrames({bits}, options);
  TSignalEstimator longFrame;
  longFrame.Add(samples.data(), samples.size());
  ASSERT_GT(samples.size(), TSignalEstimator::cHistory);
  const auto figures = longFrame.Figures(0, samples.size() - 400);
  ASSERT_TRUE(figures);
  EXPECT_NEAR(figures->OffsetHz, 20.0, 2.0);
  EXPECT_NEAR(figures->LevelDbfs, TrueLevel(16000), 0.5);
  EXPECT_NEAR(figures->SnrDb, TrueSnr(16000, 1500), 1.0);

  std::mt19937 noiseRandom(4);
  std::normal_distribution<double> gauss(0.0, 3000.0);
  std::vector<std::int16_t> noise(4096);
  for (std::int16_t& sample : noise)
    sample = static_cast<std::int16_t>(std::lround(gauss(noiseRandom)));
  TSignalEstimator noiseOnly;
  noiseOnly.Add(noise.data(), noise.size());
  const auto figuresOfNoise = noiseOnly.Figures(1000, 3000);
  ASSERT_TRUE(figuresOfNoise);
  EXPECT_LT(figuresOfNoise->SnrDb, 0.0f);
}

}  // namespace
}  // namespace vork3
