// Start-up of the decoder: settings, SamplesPerBit, tone tables, smoothing weights, and the
// digit of a bit group.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "common/Precision.h"
#include "decoder/Decoder.h"

namespace vork3 {
namespace {

// Builds a decoder whose line callback does nothing, since these tests feed no samples, and runs
// StartUp before each test body so the settings and tables can be read at once. ToneTableValues
// and WeightValues derive from it to add parameters.
class StartedDecoder : public ::testing::Test {
 protected:
  StartedDecoder() : Decoder([](const std::string&) {}) { Decoder.StartUp(); }
  TDecoder Decoder;
};

TEST_F(StartedDecoder, SettingsAndSamplesPerBit) {
  // The tones lie half the shift either side of the centre: 1200 + 300 = 1500 Hz and 1200 - 300 =
  // 900 Hz. Later tests in this file use those two frequencies as literals, so a change of
  // settings must reach them too.
  EXPECT_EQ(Decoder.CenterFrequency(), 1200);
  EXPECT_EQ(Decoder.FrequencyShift(), 600);
  EXPECT_EQ(Decoder.BaudRate(), 600);
  // 11025 / 600 = 18.375 rounds to 18, and the slicer's half period is 9.
  EXPECT_EQ(Decoder.SamplesPerBit(), 18);
  EXPECT_EQ(Decoder.SamplesPerBit() / 2, 9);
}

// Entries 0 and 16 are sample 0 of the two tones, where the phase and so the sine is zero. The
// sign needs its own check because EXPECT_EQ treats -0.0f and 0.0f as equal.
TEST_F(StartedDecoder, ExactZeros) {
  EXPECT_EQ(Decoder.ToneTables()[0], 0.0f);
  EXPECT_EQ(Decoder.ToneTables()[16], 0.0f);
  EXPECT_EQ(Decoder.SmoothingWeights()[0], 0.0f);
  EXPECT_FALSE(std::signbit(Decoder.ToneTables()[0]));
  EXPECT_FALSE(std::signbit(Decoder.SmoothingWeights()[0]));
}

struct TTableValue {
  int Index;
  double Expected;  // to seven decimals (weights: to their printed digits)
  // Half a unit of the last digit given: 0.000569903 has nine decimals, hence 5e-10.
  double Tolerance;
};

// Index is the sample number for the upper tone and 16 plus the sample number for the lower. Entry
// 17 is therefore sample 1 at 900 Hz: sin(2*pi*900/11025) = 0.4907176.
class ToneTableValues : public StartedDecoder, public ::testing::WithParamInterface<TTableValue> {};

TEST_P(ToneTableValues, MatchSevenDecimals) {
  const TTableValue& value = GetParam();
  EXPECT_NEAR(Decoder.ToneTables()[value.Index], value.Expected, value.Tolerance);
}

// Upper tone (1500 Hz) in the first half, lower (900 Hz) in the second, never the reverse.
INSTANTIATE_TEST_SUITE_P(
    Stated, ToneTableValues,
    ::testing::Values(TTableValue{1, 0.7544758, 5e-8}, TTableValue{2, 0.9903670, 5e-8},
                      TTableValue{8, 0.5275005, 5e-8}, TTableValue{15, 0.2536547, 5e-8},
                      TTableValue{17, 0.4907176, 5e-8}, TTableValue{18, 0.8551428, 5e-8},
                      TTableValue{24, -0.8201724, 5e-8}, TTableValue{31, 0.9871818, 5e-8}),
    [](const auto& info) { return "Entry" + std::to_string(info.param.Index); });

class WeightValues : public StartedDecoder, public ::testing::WithParamInterface<TTableValue> {};

TEST_P(WeightValues, MatchStatedDigits) {
  const TTableValue& value = GetParam();
  EXPECT_NEAR(Decoder.SmoothingWeights()[value.Index], value.Expected, value.Tolerance);
}

INSTANTIATE_TEST_SUITE_P(Stated, WeightValues,
                         ::testing::Values(TTableValue{1, 0.000569903, 5e-10},
                                           TTableValue{8, 0.00455921, 5e-9},
                                           TTableValue{15, 0.00854845, 5e-9}),
                         [](const auto& info) {
                           return "Weight" + std::to_string(info.param.Index);
                         });

// Independent check of every entry: the float phase of 2*pi*f*j/11025 and its sine, here
// computed from pi directly rather than through the phase constant.
TEST_F(StartedDecoder, EveryEntryIsTheSineOfItsRoundedPhase) {
  const Extended twoPi = 2 * std::numbers::pi_v<Extended>;
  for (int j = 0; j < 16; ++j) {
    for (const auto& [offset, frequency] : {std::pair{0, 1500}, std::pair{16, 900}}) {
      // The phase must be rounded to float before the sine is taken. At 1500 Hz and j = 15 it is
      // about 12.82, where rounding can move it by up to 4.8e-7, more than the 1e-7 allowed below.
      const float phase = static_cast<float>(twoPi * frequency * j / 11025);
      EXPECT_NEAR(Decoder.ToneTables()[offset + j], std::sin(static_cast<double>(phase)), 1e-7)
          << "entry " << offset + j;
    }
    // A weight is the sine of a 1 Hz phase. These angles stay below 0.009, so float rounding is
    // under 1e-9 and the phase needs no rounding here.
    const double weight = std::sin(2 * std::numbers::pi * j / 11025);
    EXPECT_NEAR(Decoder.SmoothingWeights()[j], weight, 1e-9) << "weight " << j;
  }
  float sum = 0.0f;
  for (const float weight : Decoder.SmoothingWeights())
    sum += weight;
  // For such small angles the sine is nearly the angle, so the sum is close to 0.000569903 * (0 +
  // 1 + ... + 15) = 0.000569903 * 120 = 0.0684.
  EXPECT_NEAR(sum, 0.0684, 5e-4);
}

TEST_F(StartedDecoder, TablesAllowTheExactFastFilters) {
  EXPECT_TRUE(Decoder.FastFilters());
}

TEST(PhaseConstant, ComputedAndPrintedValuesGiveTheSameTables) {
  // The printed constant parses to a long double one step away from 2*pi*16/11025; the tables
  // must not depend on which one is used.
  TDecoder decoder([](const std::string&) {});
  decoder.StartUp();
  const Extended printed = 0.0091184548675622117L;
  for (int j = 0; j < 16; ++j) {
    // Sixteenths are exact in binary, so this factor adds no rounding error of its own.
    const Extended fraction = static_cast<Extended>(j) / 16;
    const float upper = static_cast<float>((1500 * printed) * fraction);
    const float lower = static_cast<float>((900 * printed) * fraction);
    const float weight = static_cast<float>(fraction * printed);
    // EXPECT_EQ demands the identical float, so the order matters: extended product, rounding to
    // float, extended sine, rounding again.
    EXPECT_EQ(decoder.ToneTables()[j], static_cast<float>(std::sin(static_cast<Extended>(upper))));
    EXPECT_EQ(decoder.ToneTables()[16 + j],
              static_cast<float>(std::sin(static_cast<Extended>(lower))));
    EXPECT_EQ(decoder.SmoothingWeights()[j],
              static_cast<float>(std::sin(static_cast<Extended>(weight))));
  }
}

// Calls BuildToneTables directly, without StartUp. Halving 301 as an integer would give 150 and
// tones of 1150 and 850 Hz; at sample 3 that shifts the phase by about 8.5e-4, far beyond what the
// tolerance hides.
TEST(BuildToneTables, OddShiftPutsTonesOnHalfHertz) {
  TDecoder decoder([](const std::string&) {});
  decoder.BuildToneTables(1000, 301);  // 1150.5 Hz and 849.5 Hz
  const Extended twoPi = 2 * std::numbers::pi_v<Extended>;
  const float phase = static_cast<float>(twoPi * 1150.5L * 3 / 11025);
  EXPECT_NEAR(decoder.ToneTables()[3], std::sin(static_cast<double>(phase)), 1e-7);
  // Entry 19 is sample 3 of the lower tone, 16 + 3.
  const float lowerPhase = static_cast<float>(twoPi * 849.5L * 3 / 11025);
  EXPECT_NEAR(decoder.ToneTables()[19], std::sin(static_cast<double>(lowerPhase)), 1e-7);
}

struct TGroupDigit {
  const char* Group;
  char Digit;
};

class BitGroupDigits : public ::testing::TestWithParam<TGroupDigit> {};

// Symbol k of a group adds 2^k, so "1101" is 1 + 2 + 8 = 11, printed 'B'. Groups that read the
// same both ways, such as "1001", cannot reveal a reversed order; pairs such as "100" and "001"
// do.
TEST_P(BitGroupDigits, FirstSymbolIsLeastSignificant) {
  EXPECT_EQ(BitGroupToDigit(GetParam().Group), GetParam().Digit) << GetParam().Group;
}

INSTANTIATE_TEST_SUITE_P(Table, BitGroupDigits,
                         ::testing::Values(TGroupDigit{"0101", 'A'}, TGroupDigit{"1001", '9'},
                                           TGroupDigit{"111", '7'}, TGroupDigit{"0000", '0'},
                                           TGroupDigit{"000", '0'}, TGroupDigit{"100", '1'},
                                           TGroupDigit{"001", '4'}, TGroupDigit{"0001", '8'},
                                           TGroupDigit{"1101", 'B'}, TGroupDigit{"1111", 'F'},
                                           TGroupDigit{"0011", 'C'}),
                         [](const auto& info) { return "Group" + std::string(info.param.Group); });

}  // namespace
}  // namespace vork3
