// The discriminator and smoothing passes: bit-exact against a plain extended-precision model
// of the whole stream, the carry-over between blocks, and the fast forms against the
// reference forms on millions of random and constructed values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/Precision.h"
#include "decoder/Decoder.h"
#include "decoder/Filters.h"

namespace vork3 {
namespace {

using TStream = std::vector<std::int16_t>;

// Independent model of the two passes over one continuous stream: the output for position m
// is computed from the 16 positions before it, with everything before the stream zero. Every
// product and running sum in Extended, rounded to float after every term.
struct TStreamModel {
  std::vector<float> Difference;
  std::vector<float> Smoothed;
};

TStreamModel ModelStream(const TStream& stream, const TDecoder& decoder) {
  const auto& tables = decoder.ToneTables();
  const auto& weights = decoder.SmoothingWeights();
  const long n = static_cast<long>(stream.size());
  TStreamModel model{std::vector<float>(stream.size()), std::vector<float>(stream.size())};
  for (long m = 0; m < n; ++m) {
    float upper = 0.0f;
    float lower = 0.0f;
    for (long j = 0; j < 16; ++j) {
      const long position = m - 16 + j;
      const Extended sample = position < 0 ? 0 : stream[position];
      upper = static_cast<float>(sample * tables[j] + upper);
      lower = static_cast<float>(sample * tables[16 + j] + lower);
    }
    model.Difference[m] =
        static_cast<float>(static_cast<Extended>(std::fabs(upper)) - std::fabs(lower));
  }
  for (long m = 0; m < n; ++m) {
    float sum = 0.0f;
    for (long j = 0; j < 16; ++j) {
      const long position = m - 16 + j;
      const Extended difference = position < 0 ? 0.0f : model.Difference[position];
      sum = static_cast<float>(difference * weights[j] + sum);
    }
    model.Smoothed[m] = sum;
  }
  return model;
}

std::uint32_t Bits(float x) {
  return std::bit_cast<std::uint32_t>(x);
}

// Runs the stream (a whole number of blocks) through RunBlockPipeline and collects the
// ToneDifference and SmoothedTone of every block, in stream order.
struct TDecoderRun {
  std::vector<float> Difference;
  std::vector<float> Smoothed;
  std::vector<std::string> Lines;
};

TDecoderRun RunDecoder(const TStream& stream) {
  TDecoderRun run;
  TDecoder decoder([&run](const std::string& line) { run.Lines.push_back(line); });
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  for (std::size_t start = 0; start + cBlockSamples <= stream.size(); start += cBlockSamples) {
    RunBlockPipeline(history.data(), stream.data() + start, decoder);
    const auto& difference = decoder.ToneDifference();
    // ToneDifference[0..15] already holds the carry for the next block; the block's own
    // outputs 1008..1023 are the values carried.
    for (int i = 0; i < cBlockSamples - 16; ++i)
      run.Difference.push_back(difference[16 + i]);
    for (int i = 0; i < 16; ++i)
      run.Difference.push_back(difference[i]);
    const auto& smoothed = decoder.SmoothedTone();
    run.Smoothed.insert(run.Smoothed.end(), smoothed.begin(), smoothed.end());
  }
  return run;
}

TStream UniformStream(std::size_t blocks, std::uint32_t seed, int low, int high) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(low, high);
  TStream stream(blocks * cBlockSamples);
  for (auto& sample : stream)
    sample = static_cast<std::int16_t>(value(random));
  return stream;
}

// A tone of the given frequency, amplitude and phase, rounded and clipped to 16 bits.
TStream ToneStream(std::size_t length, double frequency, double amplitude, double phase) {
  TStream stream(length);
  for (std::size_t k = 0; k < length; ++k) {
    const double value =
        std::nearbyint(amplitude * std::sin(2 * std::numbers::pi * frequency * k / 11025 + phase));
    stream[k] = static_cast<std::int16_t>(std::fmax(-32768.0, std::fmin(32767.0, value)));
  }
  return stream;
}

enum class TSignal { Uniform, FullScaleSquare, Extremes, ToneMix };

struct TStreamCase {
  const char* Name;
  TSignal Signal;
  std::uint32_t Seed;
};

void PrintTo(const TStreamCase& c, std::ostream* out) {
  *out << c.Name;
}

TStream MakeStream(const TStreamCase& c) {
  constexpr std::size_t cBlocks = 12;
  switch (c.Signal) {
    case TSignal::Uniform:
      return UniformStream(cBlocks, c.Seed, -32768, 32767);
    case TSignal::FullScaleSquare: {
      // Alternating runs of -32768 and 32767 of random length: the largest sums there are.
      TStream stream(cBlocks * cBlockSamples);
      std::mt19937 random(c.Seed);
      std::uniform_int_distribution<int> run(1, 12);
      std::int16_t level = -32768;
      for (std::size_t k = 0; k < stream.size();) {
        for (int n = run(random); n > 0 && k < stream.size(); --n)
          stream[k++] = level;
        level = level == -32768 ? std::int16_t{32767} : std::int16_t{-32768};
      }
      return stream;
    }
    case TSignal::Extremes:
      return UniformStream(cBlocks, c.Seed, -32768, -32760);
    case TSignal::ToneMix: {
      TStream stream = ToneStream(cBlocks * cBlockSamples, 1500, 40000, 0.3);
      const TStream lower = ToneStream(stream.size(), 900, 30000, 1.1);
      for (std::size_t k = 0; k < stream.size(); ++k) {
        stream[k] = static_cast<std::int16_t>((stream[k] / 2 + lower[k] / 2));
      }
      return stream;
    }
  }
  return {};
}

class StreamAgainstModel : public ::testing::TestWithParam<TStreamCase> {};

TEST_P(StreamAgainstModel, BlocksMatchTheContinuousModelBitForBit) {
  const TStream stream = MakeStream(GetParam());
  TDecoder tables([](const std::string&) {});
  tables.StartUp();
  ASSERT_TRUE(tables.FastFilters());
  const TStreamModel model = ModelStream(stream, tables);
  const TDecoderRun run = RunDecoder(stream);
  ASSERT_EQ(run.Smoothed.size(), stream.size());
  int mismatches = 0;
  for (std::size_t m = 0; m < stream.size() && mismatches < 5; ++m) {
    if (Bits(run.Difference[m]) != Bits(model.Difference[m]) ||
        Bits(run.Smoothed[m]) != Bits(model.Smoothed[m])) {
      ++mismatches;
      ADD_FAILURE() << "position " << m << ": difference " << run.Difference[m] << " vs "
                    << model.Difference[m] << ", smoothed " << run.Smoothed[m] << " vs "
                    << model.Smoothed[m];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, StreamAgainstModel,
                         ::testing::Values(TStreamCase{"Uniform1", TSignal::Uniform, 1},
                                           TStreamCase{"Uniform2", TSignal::Uniform, 2},
                                           TStreamCase{"Square", TSignal::FullScaleSquare, 3},
                                           TStreamCase{"Extremes", TSignal::Extremes, 4},
                                           TStreamCase{"ToneMix", TSignal::ToneMix, 5}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Pipeline, FirstBlockOfSilenceLeavesEverythingZero) {
  TDecoder decoder([](const std::string&) { FAIL() << "no line expected"; });
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  const std::vector<std::int16_t> silence(cBlockSamples, 0);
  RunBlockPipeline(history.data(), silence.data(), decoder);
  for (const float x : decoder.InputRing())
    EXPECT_EQ(Bits(x), 0u);
  for (const float x : decoder.ToneDifference())
    EXPECT_EQ(Bits(x), 0u);
  for (const float x : decoder.SmoothedTone())
    EXPECT_EQ(Bits(x), 0u);
}

TEST(Pipeline, HistoryShiftsAndSamplesConvertExactly) {
  TDecoder decoder([](const std::string&) {});
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  TStream first = UniformStream(1, 7, -32768, 32767);
  first[0] = -32768;
  first[cBlockSamples - 1] = 32767;
  const TStream second = UniformStream(1, 8, -32768, 32767);

  RunBlockPipeline(history.data(), first.data(), decoder);
  for (int i = 0; i < cBlockSamples; ++i) {
    ASSERT_EQ(history[i], 0);
    ASSERT_EQ(history[cBlockSamples + i], first[i]);
  }
  // The block's last 16 samples are carried to the start of the ring.
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(decoder.InputRing()[k], static_cast<float>(first[cBlockSamples - 16 + k]));
  }
  EXPECT_EQ(decoder.InputRing()[cRingLength - 1], 32767.0f);

  RunBlockPipeline(history.data(), second.data(), decoder);
  for (int i = 0; i < cBlockSamples; ++i) {
    ASSERT_EQ(history[i], first[i]);
    ASSERT_EQ(history[cBlockSamples + i], second[i]);
  }
  EXPECT_EQ(history[0], -32768);
  // InputRing[16..1039] still holds the second block, converted exactly.
  for (int i = 0; i < cBlockSamples; ++i) {
    ASSERT_EQ(decoder.InputRing()[16 + i], static_cast<float>(second[i]));
  }
}

TEST(Pipeline, NegatedInputGivesIdenticalOutputAndDoubledInputTwice) {
  const TStream stream = UniformStream(6, 11, -16384, 16383);
  TStream negated(stream.size());
  TStream doubled(stream.size());
  for (std::size_t k = 0; k < stream.size(); ++k) {
    negated[k] = static_cast<std::int16_t>(-stream[k]);
    doubled[k] = static_cast<std::int16_t>(2 * stream[k]);
  }
  const TDecoderRun plain = RunDecoder(stream);
  const TDecoderRun negatedRun = RunDecoder(negated);
  const TDecoderRun doubledRun = RunDecoder(doubled);
  for (std::size_t m = 0; m < stream.size(); ++m) {
    ASSERT_EQ(Bits(negatedRun.Difference[m]), Bits(plain.Difference[m])) << m;
    ASSERT_EQ(Bits(negatedRun.Smoothed[m]), Bits(plain.Smoothed[m])) << m;
    ASSERT_EQ(doubledRun.Difference[m], 2 * plain.Difference[m]) << m;
    ASSERT_EQ(doubledRun.Smoothed[m], 2 * plain.Smoothed[m]) << m;
  }
}

struct TToneCase {
  double Frequency;
  double Amplitude;
  double Phase;
};

class SteadyTone : public ::testing::TestWithParam<TToneCase> {};

// Once both windows lie inside the tone (32 samples after its start), the smoothed output
// has the tone's sign only, across block boundaries too.
TEST_P(SteadyTone, GivesOneSignFromPosition32On) {
  const TToneCase& tone = GetParam();
  const std::size_t start = 700;  // the tone starts inside the first block
  TStream stream(4 * cBlockSamples, 0);
  const TStream signal =
      ToneStream(stream.size() - start, tone.Frequency, tone.Amplitude, tone.Phase);
  std::copy(signal.begin(), signal.end(), stream.begin() + start);
  const TDecoderRun run = RunDecoder(stream);
  const bool upper = tone.Frequency > 1200;
  for (std::size_t m = start + 32; m < stream.size(); ++m) {
    ASSERT_EQ(run.Smoothed[m] > 0.0f, upper) << "position " << m << " value " << run.Smoothed[m];
    ASSERT_NE(run.Smoothed[m], 0.0f) << "position " << m;
  }
}

INSTANTIATE_TEST_SUITE_P(Tones, SteadyTone,
                         ::testing::Values(TToneCase{1500, 5, 0.0}, TToneCase{1500, 200, 1.0},
                                           TToneCase{1500, 32767, 2.5}, TToneCase{1500, 32767, 4.0},
                                           TToneCase{900, 5, 0.5}, TToneCase{900, 200, 2.0},
                                           TToneCase{900, 32767, 3.3}, TToneCase{900, 32767, 5.9}),
                         [](const auto& info) {
                           return "Hz" + std::to_string(static_cast<int>(info.param.Frequency)) +
                                  "Amplitude" +
                                  std::to_string(static_cast<int>(info.param.Amplitude)) + "Phase" +
                                  std::to_string(static_cast<int>(info.param.Phase * 10));
                         });

// ---- fast forms against reference forms --------------------------------------------------

constexpr int cChunk = 4096;  // outputs per call, as in a long block

using filters::TVectorPath;

// Every fast path available on this processor, each against the reference.
class FastPath : public ::testing::TestWithParam<TVectorPath> {
 protected:
  void SetUp() override {
    if (!filters::VectorPathAvailable(GetParam())) GTEST_SKIP() << "not on this processor";
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, FastPath,
                         ::testing::Values(TVectorPath::Scalar, TVectorPath::Sse2,
                                           TVectorPath::Avx2),
                         [](const auto& info) {
                           switch (info.param) {
                             case TVectorPath::Scalar:
                               return std::string("Scalar");
                             case TVectorPath::Sse2:
                               return std::string("Sse2");
                             case TVectorPath::Avx2:
                               return std::string("Avx2");
                           }
                           return std::string("Unknown");
                         });

TEST_P(FastPath, DiscriminatorMatchesReferenceOnMillionsOfRandomWindows) {
  TDecoder decoder([](const std::string&) {});
  decoder.StartUp();
  const float* tables = decoder.ToneTables().data();
  ASSERT_TRUE(filters::DiscriminatorTablesAllowFast(tables));
  std::mt19937 random(2024);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::uniform_int_distribution<int> extreme(0, 3);
  std::vector<float> input(cChunk + 15);
  std::vector<float> fast(cChunk);
  std::vector<float> reference(cChunk);
  for (int round = 0; round < 500; ++round) {  // about two million outputs
    for (float& x : input) {
      // Every fourth round at full scale only, where the sums are largest.
      x = (round % 4 == 0) ? (extreme(random) < 2 ? -32768.0f : 32767.0f)
                           : static_cast<float>(sample(random));
    }
    filters::DiscriminatorFast(input.data(), tables, fast.data(), cChunk, GetParam());
    filters::DiscriminatorReference(input.data(), tables, reference.data(), cChunk);
    for (int i = 0; i < cChunk; ++i) {
      ASSERT_EQ(Bits(fast[i]), Bits(reference[i])) << "round " << round << " position " << i;
    }
  }
}

TEST(FastPremises, RefuseTablesOffTheExactGrid) {
  std::vector<float> tables(32, 0.5f);
  EXPECT_TRUE(filters::DiscriminatorTablesAllowFast(tables.data()));
  tables[5] = std::ldexp(1.0f, -30);  // finer than 2^-29
  EXPECT_FALSE(filters::DiscriminatorTablesAllowFast(tables.data()));
  tables[5] = 2.0f;  // larger than 1: sums could exceed 53 bits
  EXPECT_FALSE(filters::DiscriminatorTablesAllowFast(tables.data()));
}

// The smoothing sum rounded once to double and then to float; wrong exactly when the double
// lands on a float midpoint. Used to show that the constructed cases do reach that fault.
float SmoothNaiveDouble(const float* difference, const float* weights) {
  float sum = 0.0f;
  for (int j = 0; j < 16; ++j) {
    sum = static_cast<float>(static_cast<double>(difference[j]) * weights[j] + sum);
  }
  return sum;
}

TEST_P(FastPath, SmoothingMatchesReferenceOnMillionsOfDecoderLikeValues) {
  TDecoder decoder([](const std::string&) {});
  decoder.StartUp();
  const float* weights = decoder.SmoothingWeights().data();
  ASSERT_TRUE(filters::SmoothingWeightsAllowFast(weights));
  std::mt19937 random(77);
  // Discriminator outputs are multiples of 2^-29 below 2^20; draw the scale too, so both
  // tiny and large values occur.
  std::uniform_int_distribution<int> exponent(-29, 19);
  std::uniform_int_distribution<std::uint32_t> significand(0, (1u << 24) - 1);
  std::bernoulli_distribution negative(0.5);
  std::vector<float> difference(cChunk + 15);
  std::vector<float> fast(cChunk);
  std::vector<float> reference(cChunk);
  for (int round = 0; round < 1000; ++round) {  // about four million outputs
    for (float& x : difference) {
      const int e = exponent(random);
      const float value = std::ldexp(static_cast<float>(significand(random)), e - 24);
      x = negative(random) ? -value : value;
      x = std::ldexp(std::nearbyint(std::ldexp(x, 29)), -29);
    }
    filters::SmoothingFast(difference.data(), weights, fast.data(), cChunk, GetParam());
    filters::SmoothingReference(difference.data(), weights, reference.data(), cChunk);
    for (int i = 0; i < cChunk; ++i) {
      ASSERT_EQ(Bits(fast[i]), Bits(reference[i])) << "round " << round << " position " << i;
    }
  }
}

// Cases built so that the sum of the last term is a float midpoint plus or minus a tiny
// remainder that double drops and Extended keeps: (2^23 + x)(2^23 - x) = 2^46 - x^2.
TEST_P(FastPath, SmoothingMatchesReferenceOnConstructedMidpoints) {
  std::mt19937 random(99);
  std::uniform_int_distribution<int> baseExponent(-12, 14);
  std::uniform_int_distribution<std::uint32_t> baseSignificand(1u << 23, (1u << 24) - 1);
  std::uniform_int_distribution<int> offset(9, 300);  // x^2 from 2^6 to 2^17: kept by 64 bits
  std::bernoulli_distribution negative(0.5);
  std::vector<float> weights(16, 0.0f);
  weights[14] = 1.0f;
  constexpr int cSpacing = 17;  // one constructed position in every 17: every lane in turn
  constexpr int cCases = cChunk / cSpacing;
  std::vector<float> difference(cChunk + 15, 0.0f);
  std::vector<float> fast(cChunk);
  std::vector<float> reference(cChunk);
  int naiveWrong = 0;
  for (int round = 0; round < 400; ++round) {
    const int x = offset(random);
    const float big = static_cast<float>((1u << 23) + x);    // significands of the product
    const float small = static_cast<float>((1u << 23) - x);  // 2^46 - x^2
    weights[15] = std::ldexp(small, -23);                    // in [0.99, 1)
    std::fill(difference.begin(), difference.end(), 0.0f);
    for (int c = 0; c < cCases; ++c) {
      // The running sum before the last term: a float with an odd last bit, so that the tie
      // of the rounded double goes away from the exact value.
      const int e = baseExponent(random);
      const float base = std::ldexp(static_cast<float>(baseSignificand(random) | 1u), e - 23);
      const bool down = negative(random);
      // factor * weights[15] = 2^(e-24) * (2^46 - x^2) / 2^46: just below half an ulp of
      // base, by x^2 * 2^(e-70), less than half a double ulp but more than half of Extended's.
      const float factor = std::ldexp(big, e - 47);
      const int position = c * cSpacing;
      difference[position + 14] = down ? -base : base;
      difference[position + 15] = down ? -factor : factor;
    }
    filters::SmoothingFast(difference.data(), weights.data(), fast.data(), cChunk, GetParam());
    filters::SmoothingReference(difference.data(), weights.data(), reference.data(), cChunk);
    for (int i = 0; i < cChunk; ++i) {
      ASSERT_EQ(Bits(fast[i]), Bits(reference[i])) << "round " << round << " position " << i;
    }
    for (int c = 0; c < cCases; ++c) {
      const int position = c * cSpacing;
      const float naive = SmoothNaiveDouble(difference.data() + position, weights.data());
      if (Bits(naive) != Bits(reference[position])) ++naiveWrong;
    }
  }
  // Nearly every constructed case must defeat the plain double sum, or the test proves
  // nothing about the midpoint handling.
  EXPECT_GT(naiveWrong, 400 * cCases * 9 / 10);
}

TEST_P(FastPath, SmoothingFallsBackForValuesOutsideTheExactRange) {
  std::mt19937 random(5);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::vector<float> weights(16);
  for (int j = 0; j < 16; ++j)
    weights[j] = std::ldexp(1.0f + j / 16.0f, -3);
  std::vector<float> difference(cChunk + 15);
  for (float& x : difference) {
    // Any finite float, tiny and subnormal ones included.
    do {
      x = std::bit_cast<float>(bits(random));
    } while (!std::isfinite(x));
  }
  std::vector<float> fast(cChunk);
  std::vector<float> reference(cChunk);
  filters::SmoothingFast(difference.data(), weights.data(), fast.data(), cChunk, GetParam());
  filters::SmoothingReference(difference.data(), weights.data(), reference.data(), cChunk);
  for (int i = 0; i < cChunk; ++i)
    ASSERT_EQ(Bits(fast[i]), Bits(reference[i])) << i;
  EXPECT_FALSE(filters::SmoothingWeightsAllowFast(std::vector<float>(16, 1e-20f).data()));
}

}  // namespace
}  // namespace vork3
