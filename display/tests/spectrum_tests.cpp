#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "display/Spectrum.h"

namespace vork3 {
namespace {

struct LevelCase {
  float magnitude;
  std::uint16_t level;
};

class SpectrumLevelTest : public testing::TestWithParam<LevelCase> {};

// 1800 and 19800 make the squared base exactly 100 and 10000; 200 gives 60*log10(2) = 18.06.
TEST_P(SpectrumLevelTest, MatchesSixtyLogOfScaledMagnitude) {
  EXPECT_EQ(SpectrumLevel(GetParam().magnitude), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(KnownMagnitudes, SpectrumLevelTest,
                         testing::Values(LevelCase{0.0f, 0}, LevelCase{200.0f, 18},
                                         LevelCase{1800.0f, 60}, LevelCase{19800.0f, 120},
                                         LevelCase{3.6e6f, 255}, LevelCase{3.7e6f, 256}));

TEST(SpectrumLevel, RisesInStepsOfOne) {
  // Between close magnitudes the level never decreases and never skips a value.
  std::uint16_t previous = 0;
  for (float m = 0.0f; m < 5000.0f; m += 0.25f) {
    const std::uint16_t level = SpectrumLevel(m);
    ASSERT_GE(level, previous) << m;
    ASSERT_LE(level - previous, 1) << m;
    previous = level;
  }
}

TEST(TLevelTable, AgreesWithTheFormulaAtEveryLevelStartAndElsewhere) {
  const TLevelTable table;
  ASSERT_TRUE(table.Exact());
  ASSERT_GT(table.LevelStarts().size(), 320u);  // full-scale input reaches about 320
  // Around each start, where a fault would show first.
  for (const float start : table.LevelStarts()) {
    float m = start;
    for (int step = 0; step < 8; ++step)
      m = std::nextafter(m, 0.0f);
    for (int step = 0; step < 16; ++step, m = std::nextafter(m, 1e30f)) {
      ASSERT_EQ(table.Level(m), SpectrumLevel(m)) << m;
    }
  }
  // At the edges of the lookup's buckets, and at every 1021st float below the table's top.
  for (std::uint32_t edge = 0; edge < 0x4CC00000u; edge += 1u << TLevelTable::cBucketShift) {
    for (const std::uint32_t bits : {edge, edge + 1, edge - 1}) {
      const float m = std::bit_cast<float>(bits);
      if (m >= 0.0f) {
        ASSERT_EQ(table.Level(m), SpectrumLevel(m)) << m;
      }
    }
  }
  for (std::uint32_t bits = 0; bits < 0x4CBEBC20u; bits += 1021) {
    const float m = std::bit_cast<float>(bits);
    ASSERT_EQ(table.Level(m), SpectrumLevel(m)) << m;
  }
  // Anywhere else, including past the table's top.
  std::mt19937 random(12345);
  std::uniform_real_distribution<float> anywhere(0.0f, 2.0e8f);
  std::exponential_distribution<float> small(0.01f);
  for (int i = 0; i < 100000; ++i) {
    const float a = anywhere(random);
    const float b = small(random);
    ASSERT_EQ(table.Level(a), SpectrumLevel(a)) << a;
    ASSERT_EQ(table.Level(b), SpectrumLevel(b)) << b;
  }
}

TEST(SineWindowWeight, HasNoZeroAtTheEndAndPeaksAtTheMiddle) {
  EXPECT_EQ(SineWindowWeight(0.0f), 0.0f);
  EXPECT_EQ(SineWindowWeight(1024.0f), static_cast<float>(std::sin(1024.0L * M_PIl / 2049.0L)));
  EXPECT_NEAR(SineWindowWeight(1024.0f), 0.9999997f, 1e-7f);
  EXPECT_NEAR(SineWindowWeight(2047.0f), 0.0030664f, 1e-6f);
  EXPECT_NE(SineWindowWeight(1.0f), SineWindowWeight(2047.0f));
}

TEST(ToneColumn, PlacesTheTwoTonesInTheirColumns) {
  EXPECT_EQ(ToneColumn(900.0L), 167);   // 900 / 5.3833 = 167.18
  EXPECT_EQ(ToneColumn(1500.0L), 279);  // 1500 / 5.3833 = 278.64
  EXPECT_EQ(ToneColumn(0.0L), 0);
}

TEST(TSpectrum, SilenceGivesLevelZeroEverywhere) {
  TSpectrum spectrum;
  std::array<std::int16_t, cSpectrumLength> history{};
  std::array<std::uint16_t, cSpectrumLength> levels;
  levels.fill(7);
  spectrum.ComputeLevels(history.data(), levels.data());
  EXPECT_TRUE(std::all_of(levels.begin(), levels.end(), [](std::uint16_t l) { return l == 0; }));
}

// Bins whose exact magnitude lies close to halfway between two floats: re = m and an im near
// sqrt(m * ulp(m)) put the root near m + ulp(m) / 2. Where a plain double root rounds
// differently from the extended one, only the fallback keeps the bits.
TEST(BinMagnitude, MatchesComplexAbsNearRoundingBoundaries) {
  std::mt19937 random(13);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  int plainDoubleDiffers = 0;
  for (int exponent = -30; exponent <= 30; exponent += 3) {
    for (int n = 0; n < 200; ++n) {
      const float m = std::ldexp(mantissa(random), exponent);
      const float ulp = std::nextafter(m, INFINITY) - m;
      float im = static_cast<float>(std::sqrt(static_cast<double>(m) * ulp));
      for (int step = 0; step < 40; ++step, im = std::nextafter(im, INFINITY)) {
        const TComplex z = ComplexOf(m, im);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(BinMagnitude(z)),
                  std::bit_cast<std::uint32_t>(ComplexAbs(z)))
            << m << " " << im;
        const double re = m;
        const double plain = std::sqrt(re * re + static_cast<double>(im) * im);
        if (static_cast<float>(plain) != ComplexAbs(z)) ++plainDoubleDiffers;
      }
    }
  }
  // The sweep reaches the cases a plain double root gets wrong.
  EXPECT_GT(plainDoubleDiffers, 0);
}

TEST(BinMagnitude, MatchesComplexAbsOnTransformOutputsAndOddValues) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> anyBits;
  for (int n = 0; n < 2000000; ++n) {
    const TComplex z =
        ComplexOf(std::bit_cast<float>(anyBits(random)), std::bit_cast<float>(anyBits(random)));
    const float fast = BinMagnitude(z);
    const float plain = ComplexAbs(z);
    if (std::isnan(plain)) {
      ASSERT_TRUE(std::isnan(fast));
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(fast), std::bit_cast<std::uint32_t>(plain))
          << z.Re << " " << z.Im;
    }
  }
  const float inf = INFINITY;
  const float tiny = std::numeric_limits<float>::denorm_min();
  for (const TComplex z : {ComplexOf(0, 0), ComplexOf(-0.0f, 0), ComplexOf(inf, 1),
                           ComplexOf(1, -inf), ComplexOf(tiny, tiny), ComplexOf(FLT_MAX, FLT_MAX),
                           ComplexOf(FLT_MAX, 0), ComplexOf(3, 4), ComplexOf(FLT_MIN, 0)}) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(BinMagnitude(z)),
              std::bit_cast<std::uint32_t>(ComplexAbs(z)))
        << z.Re << " " << z.Im;
  }
  // Real spectra of noisy blocks, bin by bin.
  std::normal_distribution<float> noise(0.0f, 3000.0f);
  TSpectrum spectrum;
  std::array<std::int16_t, cSpectrumLength> history;
  std::array<std::uint16_t, cSpectrumLength> levels;
  for (int block = 0; block < 200; ++block) {
    for (auto& sample : history)
      sample = static_cast<std::int16_t>(std::clamp(noise(random), -32768.0f, 32767.0f));
    spectrum.ComputeLevels(history.data(), levels.data());
    for (int k = 0; k < cSpectrumLength; ++k) {
      const TComplex z = spectrum.SpectrumOutput()[k];
      ASSERT_EQ(std::bit_cast<std::uint32_t>(BinMagnitude(z)),
                std::bit_cast<std::uint32_t>(ComplexAbs(z)));
      ASSERT_EQ(levels[k], SpectrumLevel(ComplexAbs(z)));
    }
  }
}

// The window's products, now formed in double, are those of the extended form, and a
// picture of the first bins gets the same levels as the full computation.
TEST(TSpectrum, LevelsMatchThePlainComputation) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::array<std::int16_t, cSpectrumLength> history;
  for (auto& value : history)
    value = static_cast<std::int16_t>(sample(random));
  history[5] = -32768;
  history[6] = 32767;
  TSpectrum spectrum;
  std::array<std::uint16_t, cSpectrumLength> all;
  spectrum.ComputeLevels(history.data(), all.data());
  for (int i = 0; i < cSpectrumLength; ++i) {
    const float plain = static_cast<float>(
        static_cast<Extended>(SineWindowWeight(static_cast<float>(i))) * history[i]);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(spectrum.SpectrumInput()[i].Re),
              std::bit_cast<std::uint32_t>(plain))
        << i;
  }
  std::array<std::uint16_t, cSpectrumLength> firstHalf;
  firstHalf.fill(999);
  spectrum.ComputeLevels(history.data(), firstHalf.data(), cSpectrumColumns);
  EXPECT_TRUE(std::equal(all.begin(), all.begin() + cSpectrumColumns, firstHalf.begin()));
  EXPECT_EQ(firstHalf[cSpectrumColumns], 999);  // nothing written past the bins asked for
}

class TSpectrumToneTest : public testing::TestWithParam<int> {};

TEST_P(TSpectrumToneTest, ToneAtABinFrequencyPeaksInThatBin) {
  const int bin = GetParam();
  std::array<std::int16_t, cSpectrumLength> history;
  for (int i = 0; i < cSpectrumLength; ++i) {
    history[i] = static_cast<std::int16_t>(
        std::lround(8000.0 * std::sin(2.0 * M_PI * bin * i / cSpectrumLength)));
  }
  TSpectrum spectrum;
  std::array<std::uint16_t, cSpectrumLength> levels;
  spectrum.ComputeLevels(history.data(), levels.data());
  const auto peak = std::max_element(levels.begin(), levels.begin() + cSpectrumColumns);
  EXPECT_EQ(peak - levels.begin(), bin);
  // A real input has a mirror image: bin 2048 - k carries the same magnitude.
  EXPECT_NEAR(levels[cSpectrumLength - bin], *peak, 1);
  EXPECT_EQ(spectrum.SpectrumInput()[0].Re, 0.0f);  // the window starts at zero
}

INSTANTIATE_TEST_SUITE_P(Bins, TSpectrumToneTest, testing::Values(1, 167, 279, 700, 1023));

}  // namespace
}  // namespace vork3
