/*
 * Checks the generator of FSK test signals against values worked out independently in the tests.
 * Some tests build tone stretches by hand and compare samples with sine formulas; others start
 * from bit strings and check stretch layout, sample counts, silence, saturation and noise. The
 * last two cover the expected text line and the byte layout of raw and WAV output. The formulas
 * assume 11025 samples and 600 periods per second, with tones of 1500 and 900 Hz.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/FskGenerator.h"

namespace vork3::testsupport {
namespace {

constexpr double cSamplesPerPeriod = 11025.0 / 600.0;  // 18.375

// Phase in cycles at sample n for the stretches Upper 1 period, Lower 2, Upper 1, integrated
// by hand, against the generated samples: the tone changes fall between samples (18.375,
// 55.125), and the phase must run on through them.
TEST(FskGenerator, PhaseIsContinuousInsideSampleIntervals) {
  TFskOptions options;
  options.Amplitude = 30000.0;
  options.StartPhase = 0.7;
  const std::vector<TStretch> stretches{
      {TTone::Upper, 1.0}, {TTone::Lower, 2.0}, {TTone::Upper, 1.0}};
  const auto samples = GenerateStretches(stretches, options);
  ASSERT_EQ(samples.size(), 74u);  // ceil(4 * 18.375)
  // StartPhase is in radians; 0.7 is about 0.111 cycles.
  const double start = 0.7 / (2 * std::numbers::pi);
  const double firstChange = cSamplesPerPeriod;
  const double secondChange = 3 * cSamplesPerPeriod;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double t = static_cast<double>(n);
    double cycles = start;
    if (t < firstChange) {
      cycles += 1500 * t / 11025;
    } else if (t < secondChange) {
      // The upper tone contributes 1500 * 18.375 / 11025 = 2.5 cycles up to the change. Sample 19
      // then adds 0.625 samples of the lower tone, about 0.051 cycles; a generator that switched
      // tones on whole samples would drift from this.
      cycles += 1500 * firstChange / 11025 + 900 * (t - firstChange) / 11025;
    } else {
      // The lower stretch lasts 36.75 samples, or 3 cycles, so the last tone starts 5.5 cycles
      // after the start phase.
      cycles += 1500 * firstChange / 11025 + 900 * (secondChange - firstChange) / 11025 +
                1500 * (t - secondChange) / 11025;
    }
    const double expected = std::nearbyint(30000.0 * std::sin(2 * std::numbers::pi * cycles));
    // One step of tolerance absorbs a value that rounds to the neighbouring integer.
    EXPECT_NEAR(samples[n], expected, 1.0) << "sample " << n;
  }
}

TEST(FskGenerator, LengthsSilenceAndOffsets) {
  TFskOptions options;
  options.LeadingSilence = 100;
  options.TrailingSilence = 37;
  options.RateErrorPercent = 2.0;
  options.FrequencyOffset = 30.0;
  const std::vector<std::string> frames{"0110"};
  const auto stretches = FrameStretches(frames, options);
  // lead 8, symbols 1 2 2 1, tail 8, close 2 = 24 periods, tones alternating from the lower.
  ASSERT_EQ(stretches.size(), 7u);
  EXPECT_EQ(stretches[0].Tone, TTone::Lower);
  EXPECT_EQ(stretches[1].Tone, TTone::Upper);
  // Stretch 0 is the lead and 1 the first bit, so this is the second bit, a 1 lasting two periods.
  EXPECT_EQ(stretches[2].Periods, 2.0);
  EXPECT_EQ(stretches[5].Tone, TTone::Upper);
  EXPECT_EQ(stretches[6].Tone, TTone::Lower);
  const auto samples = GenerateFrames(frames, options);
  // The rate error shortens the signal: 24 * 11025 / 612 is about 432.4, rounded up to 433, which
  // makes 570 samples with both silences.
  const auto signal = static_cast<std::size_t>(std::ceil(24 * 11025.0 / (600 * 1.02)));
  ASSERT_EQ(samples.size(), 100 + signal + 37);
  for (int n = 0; n < 100; ++n)
    ASSERT_EQ(samples[n], 0);
  for (std::size_t n = samples.size() - 37; n < samples.size(); ++n)
    ASSERT_EQ(samples[n], 0);
  // Sample 100 is the first of the signal and can be zero where the sine begins, so the next one
  // is tested.
  EXPECT_NE(samples[101], 0);
}

TEST(FskGenerator, ClipsToSixteenBits) {
  TFskOptions options;
  // Nearly twice the 16-bit range: peaks must stay at the limits instead of wrapping to the other
  // sign.
  options.Amplitude = 60000.0;
  const auto samples = GenerateFrames({"0101"}, options);
  int atMaximum = 0;
  int atMinimum = 0;
  for (const std::int16_t s : samples) {
    atMaximum += s == 32767;
    atMinimum += s == -32768;
  }
  EXPECT_GT(atMaximum, 20);
  EXPECT_GT(atMinimum, 20);
}

TEST(FskGenerator, NoiseIsFixedBySeedAndHasTheRequestedLevel) {
  TFskOptions options;
  // With no tone, the RMS of the samples is that of the noise alone.
  options.Amplitude = 0.0;
  options.NoiseRms = 1000.0;
  options.LeadPeriods = 2000.0;  // about 36750 samples of noise only
  const auto first = GenerateFrames({"0"}, options);
  const auto again = GenerateFrames({"0"}, options);
  // Has to differ from the default seed, or the inequality below could not hold.
  options.NoiseSeed = 2;
  const auto other = GenerateFrames({"0"}, options);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  double sumSquares = 0.0;
  for (const std::int16_t s : first)
    sumSquares += static_cast<double>(s) * s;
  // For independent normal noise the RMS of 36750 samples scatters by about 1000 / sqrt(2 *
  // 36750), or 3.7, so 20 leaves a wide margin.
  EXPECT_NEAR(std::sqrt(sumSquares / static_cast<double>(first.size())), 1000.0, 20.0);
}

// The radio path's impairments, each against its formula on one steady upper tone: the
// second path adds the same tone EchoDelay later, the carrier adds its sine, and clipping
// bounds the sum.
TEST(FskGenerator, EchoCarrierAndClipping) {
  const std::vector<TStretch> tone{{TTone::Upper, 10.0}};
  const auto at = [](double n) {
    return 10000.0 * std::sin(2 * std::numbers::pi * 1500 * n / 11025);
  };
  TFskOptions options;
  options.Amplitude = 10000.0;
  options.EchoGain = 0.5;
  options.EchoDelay = 0.0005;  // 5.5125 samples
  options.CarrierAmplitude = 3000.0;
  options.CarrierFrequency = 1234.0;
  // The parts add up to at most 10000 + 5000 + 3000 = 18000, so the 16-bit limits do not
  // interfere.
  const auto samples = GenerateStretches(tone, options);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const auto t = static_cast<double>(n);
    // Samples 0 to 5 carry no echo; sample 6 is the first, with the tone's value at 0.4875
    // samples.
    const double echo = t >= 5.5125 ? 0.5 * at(t - 5.5125) : 0.0;
    const double carrier = 3000.0 * std::sin(2 * std::numbers::pi * 1234 * t / 11025);
    EXPECT_NEAR(samples[n], at(t) + echo + carrier, 1.0) << "sample " << n;
  }

  options.ClipLevel = 4000.0;
  const auto clipped = GenerateStretches(tone, options);
  for (std::size_t n = 0; n < clipped.size(); ++n) {
    // The reference is the earlier output, already rounded to an integer, hence the tolerance
    // below.
    const double unclipped = samples[n];
    EXPECT_NEAR(clipped[n], std::clamp(unclipped, -4000.0, 4000.0), 1.0) << "sample " << n;
  }
}

TEST(FskGenerator, ExpectedLineOfTheWorkedExample) {
  EXPECT_EQ(ExpectedLine("01101001110100101101011000111010"),
            "01101001110100101101011000111010 : 7134-6B");
  EXPECT_EQ(ExpectedLine(std::string(32, '1')), std::string(32, '1') + " : 7777-FF");
  // A frame one bit short is refused, not padded.
  EXPECT_THROW(ExpectedLine(std::string(31, '1')), std::invalid_argument);
}

TEST(FskGenerator, WavAndRawBytes) {
  const std::vector<std::int16_t> samples{1, -2, 32767, -32768};
  const std::string raw = ToRawBytes(samples);
  // Low byte first: -2 is 0xFFFE and gives fe ff. The explicit length keeps the zero bytes, which
  // would otherwise end the string.
  EXPECT_EQ(raw, std::string("\x01\x00\xfe\xff\xff\x7f\x00\x80", 8));
  const std::string wav = ToWavBytes(samples);
  // A 44-byte header, then four samples of two bytes.
  ASSERT_EQ(wav.size(), 44u + 8u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(24, 4), std::string("\x11\x2b\x00\x00", 4));  // 11025
  // The data chunk's size counts bytes, not samples: 8, low byte first.
  EXPECT_EQ(wav.substr(36, 8), std::string("data\x08\x00\x00\x00", 8));
  EXPECT_EQ(wav.substr(44), raw);
}

}  // namespace
}  // namespace vork3::testsupport
