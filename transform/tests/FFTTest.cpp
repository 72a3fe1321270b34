#include "transform/FFTs.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TransformTestSupport.h"
#include "transform/FFTKernels.h"

namespace {

using transform_test::cSentinel;
using transform_test::Exact;
using transform_test::SameBits;

std::vector<TComplex> Transform(const std::vector<TComplex>& input) {
  std::vector<TComplex> output(input.size(), cSentinel);
  ComplexFFT(input.data(), output.data(), static_cast<int>(input.size()));
  return output;
}

bool SameBits(const std::vector<TComplex>& a, const std::vector<TComplex>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!SameBits(a[i], b[i])) return false;
  }
  return true;
}

std::vector<int> DftLengths() {
  std::vector<int> lengths;
  for (int n = 1; n <= 64; ++n)
    lengths.push_back(n);
  // Primes through the generic kernel, up to the largest accepted factor.
  for (int n : {97, 127, 251, 509, 1019, 1021})
    lengths.push_back(n);
  // Composites that mix the fixed radices, the pairing rule and generic stages.
  for (int n : {77, 100, 210, 360, 1000, 1024, 2000, 2042, 2048, 3528, 11025}) {
    lengths.push_back(n);
  }
  return lengths;
}

class FFTTransform : public ::testing::TestWithParam<int> {};

TEST_P(FFTTransform, MatchesDirectDft) {
  const int n = GetParam();
  const std::vector<TComplex> input = transform_test::RandomSignal(n, 7u * n + 1);
  EXPECT_TRUE(transform_test::MatchesDft(Transform(input), transform_test::DirectDft(input),
                                         transform_test::DftTolerance(n, std::numbers::sqrt2)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, FFTTransform, ::testing::ValuesIn(DftLengths()),
                         [](const auto& info) { return "n" + std::to_string(info.param); });

// e^(+2*pi*i*5j/n) lands in bin 5 with height n under the negative-exponent convention (in
// bin n-5 under the other one), unscaled.
TEST(FFTConvention, ToneLandsInItsBinUnscaled) {
  constexpr int n = 2048;
  std::vector<TComplex> tone(n);
  for (int j = 0; j < n; ++j) {
    const long double angle = 2 * std::numbers::pi_v<long double> * (5 * j % n) / n;
    tone[j] = ComplexOf(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
  }
  std::vector<Exact> expected(n, 0);
  expected[5] = n;
  EXPECT_TRUE(
      transform_test::MatchesDft(Transform(tone), expected, transform_test::DftTolerance(n, 1.0)));
}

TEST(FFTConvention, ConstantSumsIntoBinZeroUnscaled) {
  for (int n : {1021, 2048, 11025}) {
    const TComplex c = ComplexOf(0.25f, -0.5f);
    std::vector<Exact> expected(static_cast<std::size_t>(n), 0);
    expected[0] = Exact(c.Re, c.Im) * static_cast<long double>(n);
    EXPECT_TRUE(
        transform_test::MatchesDft(Transform(std::vector<TComplex>(static_cast<std::size_t>(n), c)),
                                   expected, transform_test::DftTolerance(n, 1.0)))
        << "n = " << n;
  }
}

// A unit impulse meets only exact operations (products with zero, sums with zero) and gives
// exactly (1, 0) everywhere.
TEST(FFTConvention, ImpulseGivesExactOnes) {
  for (int n : {1, 2, 7, 77, 210, 1021, 2042, 2048, 11025}) {
    std::vector<TComplex> impulse(static_cast<std::size_t>(n), ComplexOf(0, 0));
    impulse[0] = ComplexOf(1, 0);
    const std::vector<TComplex> output = Transform(impulse);
    for (int k = 0; k < n; ++k) {
      ASSERT_TRUE(output[k].Re == 1.0f && output[k].Im == 0.0f)
          << "n = " << n << ", bin " << k << ": (" << output[k].Re << ", " << output[k].Im << ")";
    }
  }
}

TEST(FFTConvention, LengthOneCopiesTheInput) {
  const std::vector<TComplex> input = {ComplexOf(-0.375f, 1e-20f)};
  EXPECT_TRUE(SameBits(Transform(input), input));
}

// The error is raised before anything is written: the output keeps every bit, in place too.
// INT_MAX is a prime; the tiny arrays show that nothing of that length is touched or allocated.
class FFTErrors : public ::testing::TestWithParam<int> {};

TEST_P(FFTErrors, TooLargePrimeFactorRaisesAndLeavesOutput) {
  const int n = GetParam();
  const std::vector<TComplex> input = transform_test::RandomSignal(4, 3);
  std::vector<TComplex> output(4, cSentinel);
  try {
    ComplexFFT(input.data(), output.data(), n);
    ADD_FAILURE() << "no error for n = " << n;
  } catch (const EMathError& e) {
    EXPECT_STREQ(e.what(),
                 "Prime factor for FFT length too large. Change value for cMaxPrimeFactor in "
                 "FFTs unit");
  }
  EXPECT_TRUE(SameBits(output, std::vector<TComplex>(4, cSentinel)));

  std::vector<TComplex> inPlace = input;
  EXPECT_THROW(ComplexFFT(inPlace.data(), inPlace.data(), n), std::runtime_error);
  EXPECT_TRUE(SameBits(inPlace, input));
}

INSTANTIATE_TEST_SUITE_P(Lengths, FFTErrors,
                         ::testing::Values(1031, 2 * 1031, 1031 * 1021, INT_MAX));

TEST(FFTErrors, ZeroAndNegativeLengthsLeaveOutput) {
  for (int n : {0, -1, -2048, INT_MIN}) {
    const std::vector<TComplex> input = transform_test::RandomSignal(4, 5);
    std::vector<TComplex> output(4, cSentinel);
    EXPECT_NO_THROW(ComplexFFT(input.data(), output.data(), n));
    EXPECT_TRUE(SameBits(output, std::vector<TComplex>(4, cSentinel))) << "n = " << n;
  }
}

// An in-place call goes through a temporary and must give the very same bits.
TEST(FFTInPlace, SameBitsAsSeparateArrays) {
  for (int n : {1, 2, 7, 12, 77, 210, 1021, 2042, 2048, 11025}) {
    const std::vector<TComplex> input = transform_test::RandomSignal(n, 11u * n);
    std::vector<TComplex> inPlace = input;
    ComplexFFT(inPlace.data(), inPlace.data(), n);
    EXPECT_TRUE(SameBits(inPlace, Transform(input))) << "n = " << n;
  }
}

// ComplexFFT runs exactly the stages of PlanStages after the permutation.
TEST(FFTPlanStages, ComplexFFTRunsThePlannedStages) {
  for (int n : {210, 2048}) {
    const std::vector<TComplex> input = transform_test::RandomSignal(n, 13);
    const TStagePlan plan = PlanStages(n);
    std::vector<TComplex> staged(input.size());
    ScatterInput(n, plan.Factors, plan.RestLengths, input.data(), staged.data());
    for (int i = 1; i <= plan.FactorCount; ++i) {
      ApplyStage(plan.DoneLengths[i], plan.Factors[i], plan.RestLengths[i], staged.data());
    }
    EXPECT_TRUE(SameBits(staged, Transform(input))) << "n = " << n;
  }
}

// Pins the output bits for fixed inputs. The values were checked against a literal
// step-by-step evaluation of the recurrences; a change that moves any rounding (a reordered
// sum, a twiddle computed directly, float instead of Extended intermediates) shows here even
// where the DFT tolerance cannot see it.
std::uint64_t Fingerprint(const std::vector<TComplex>& values) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const TComplex& v : values) {
    for (std::uint32_t word : {transform_test::Bits(v.Re), transform_test::Bits(v.Im)}) {
      for (int byte = 0; byte < 4; ++byte) {
        hash = (hash ^ ((word >> (8 * byte)) & 0xFFu)) * 1099511628211ull;
      }
    }
  }
  return hash;
}

struct PinCase {
  int n;
  std::uint64_t fingerprint;
  friend void PrintTo(const PinCase& c, std::ostream* os) { *os << "n = " << c.n; }
};

class FFTBits : public ::testing::TestWithParam<PinCase> {};

TEST_P(FFTBits, OutputBitsArePinned) {
  if (!cExtendedIsExact) GTEST_SKIP() << "Extended is not the 64-bit-significand format here";
  const int n = GetParam().n;
  EXPECT_EQ(Fingerprint(Transform(transform_test::RandomSignal(n, 2024))), GetParam().fingerprint)
      << "n = " << n;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FFTBits,
    ::testing::Values(PinCase{7, 0x4fb689724d8add4eull}, PinCase{9, 0x1e6c1e4b61561390ull},
                      PinCase{77, 0xe0aa68dcc4f9ada4ull}, PinCase{210, 0x638aa8f02d3e0f7bull},
                      PinCase{1021, 0x0fa6c84a88d0048bull}, PinCase{2042, 0x6a9e83c7fc6d3fffull},
                      PinCase{2048, 0x4a6e3a6e0eac8922ull}, PinCase{11025, 0x7c94bed456fabcd5ull}),
    [](const auto& info) { return std::to_string(info.param.n); });

}  // namespace
