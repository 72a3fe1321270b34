/*
 * Runs each FFT butterfly kernel in place on small vectors and checks the results by exact
 * comparison or against a long double DFT. One table of kernels drives the parameterized suites,
 * and a small adapter gives the table-driven odd kernel the same call signature as the fixed ones.
 * The shared fixture puts sentinels behind the input, so a write past the radix shows up as well
 * as a wrong value. The remaining tests check the constants and the rotation table on their own,
 * without running a kernel.
 */
#include <cmath>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TransformTestSupport.h"
#include "transform/FFTKernels.h"

namespace {

using transform_test::cSentinel;
using transform_test::SameBits;

// The generic kernel with its rotation table, for one odd radix.
template <int N>
void RunButterflyOdd(TComplex z[]) {
  TComplex rotations[cMaxPrimeFactor];
  // The table must be filled before the butterfly reads it. Rebuilding it on every call keeps the
  // signature down to the data pointer, so instances fit the same function pointer as the fixed
  // kernels.
  PrepareOddRotations(N, rotations);
  ButterflyOdd(N, z, rotations);
}

struct KernelCase {
  const char* name;
  int radix;
  void (*run)(TComplex z[]);
  friend void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }
};

// Order matters: the fixed kernels must stay in the first six places, because the constant-input
// suite takes its range by position.
const KernelCase cKernels[] = {
    {"Butterfly2", 2, Butterfly2},
    {"Butterfly3", 3, Butterfly3},
    {"Butterfly4", 4, Butterfly4},
    {"Butterfly5", 5, Butterfly5},
    {"Butterfly8", 8, Butterfly8},
    {"Butterfly10", 10, Butterfly10},
    {"Odd1", 1, RunButterflyOdd<1>},
    {"Odd7", 7, RunButterflyOdd<7>},
    {"Odd9", 9, RunButterflyOdd<9>},
    {"Odd11", 11, RunButterflyOdd<11>},
    {"Odd13", 13, RunButterflyOdd<13>},
    {"Odd97", 97, RunButterflyOdd<97>},
    {"Odd1021", 1021, RunButterflyOdd<1021>},
};

class FFTKernels : public ::testing::TestWithParam<KernelCase> {
 protected:
  // A vector of the kernel's radix followed by sentinels that must survive the call.
  std::vector<TComplex> Vector(const std::vector<TComplex>& points) const {
    // Works on a copy, so the caller's points remain available as input for the reference DFT.
    std::vector<TComplex> z = points;
    z.resize(points.size() + 3, cSentinel);
    return z;
  }
  void ExpectTailUntouched(const std::vector<TComplex>& z) const {
    // Starts at the radix, the first position the kernel must not touch. The comparison is by bits
    // because the sentinels are NaNs, which never compare equal as floats.
    for (std::size_t i = static_cast<std::size_t>(GetParam().radix); i < z.size(); ++i) {
      EXPECT_TRUE(SameBits(z[i], cSentinel)) << "position " << i << " was written";
    }
  }
};

TEST_P(FFTKernels, ImpulseAtZeroGivesExactOnes) {
  const int r = GetParam().radix;
  std::vector<TComplex> points(static_cast<std::size_t>(r), ComplexOf(0, 0));
  points[0] = ComplexOf(1, 0);
  std::vector<TComplex> z = Vector(points);
  GetParam().run(z.data());
  for (int k = 0; k < r; ++k) {
    // Every output is 1 times the first input plus zero terms, so no rounding is allowed for.
    // EXPECT_EQ accepts -0 as equal to 0.
    EXPECT_EQ(z[k].Re, 1.0f) << "position " << k;
    EXPECT_EQ(z[k].Im, 0.0f) << "position " << k;
  }
  ExpectTailUntouched(z);
}

TEST_P(FFTKernels, RandomInputMatchesDirectDft) {
  const int r = GetParam().radix;
  // The seed depends on the radix, for example 1007 for radix 7, so each kernel gets its own
  // reproducible signal.
  const std::vector<TComplex> points = transform_test::RandomSignal(r, 1000u + r);
  std::vector<TComplex> z = Vector(points);
  GetParam().run(z.data());
  ExpectTailUntouched(z);
  // The sentinels have to go before the comparison, since MatchesDft rejects differing sizes;
  // hence the tail check comes first.
  z.resize(points.size());
  // Both parts lie in [-1, 1), so a point's modulus is at most sqrt(2), the input bound passed to
  // the tolerance.
  EXPECT_TRUE(transform_test::MatchesDft(z, transform_test::DirectDft(points),
                                         transform_test::DftTolerance(r, std::numbers::sqrt2)));
}

INSTANTIATE_TEST_SUITE_P(All, FFTKernels, ::testing::ValuesIn(cKernels),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixed kernels derive their midpoints from the stored X[0], so a constant input leaves
// exact zeros everywhere else (the generic kernel sums rounded rotations instead).
class FFTFixedKernels : public FFTKernels {};

TEST_P(FFTFixedKernels, ConstantGivesSumAndExactZeros) {
  const int r = GetParam().radix;
  const TComplex x = ComplexOf(0.3f, -0.7f);
  std::vector<TComplex> z = Vector(std::vector<TComplex>(static_cast<std::size_t>(r), x));
  GetParam().run(z.data());
  // The product of a small integer and a float is exact in double, so the expected sum is rounded
  // only once, by the cast.
  EXPECT_EQ(z[0].Re, static_cast<float>(r * static_cast<double>(x.Re)));
  EXPECT_EQ(z[0].Im, static_cast<float>(r * static_cast<double>(x.Im)));
  for (int k = 1; k < r; ++k) {
    EXPECT_EQ(z[k].Re, 0.0f) << "position " << k;
    EXPECT_EQ(z[k].Im, 0.0f) << "position " << k;
  }
  ExpectTailUntouched(z);
}

// The end pointer is exclusive, so this covers Butterfly2 through Butterfly10 and leaves out the
// odd kernels.
INSTANTIATE_TEST_SUITE_P(All, FFTFixedKernels, ::testing::ValuesIn(cKernels, cKernels + 6),
                         [](const auto& info) { return std::string(info.param.name); });

// An impulse at position 1 gives the kernel's rounded roots of unity, exactly these floats.
struct RootsCase {
  const char* name;
  void (*run)(TComplex z[]);
  std::vector<TComplex> roots;
  friend void PrintTo(const RootsCase& c, std::ostream* os) { *os << c.name; }
};

class FFTKernelRoots : public ::testing::TestWithParam<RootsCase> {};

// Output k is e^(-2*pi*i*k/n): for radix 8, k = 1 gives (h, -h) and k = 2 gives (0, -1). The
// vector length comes from the expected roots.
TEST_P(FFTKernelRoots, ImpulseAtOneGivesRoundedRoots) {
  const std::vector<TComplex>& roots = GetParam().roots;
  std::vector<TComplex> z(roots.size(), ComplexOf(0, 0));
  z[1] = ComplexOf(1, 0);
  GetParam().run(z.data());
  for (std::size_t k = 0; k < roots.size(); ++k) {
    EXPECT_EQ(z[k].Re, roots[k].Re) << "position " << k;
    EXPECT_EQ(z[k].Im, roots[k].Im) << "position " << k;
  }
}

constexpr float h = 0.70710677f;  // cos 45°
INSTANTIATE_TEST_SUITE_P(
    Table, FFTKernelRoots,
    ::testing::Values(
        RootsCase{"Butterfly3", Butterfly3, {{1, 0}, {-0.5f, -0.8660254f}, {-0.5f, 0.8660254f}}},
        RootsCase{"Butterfly5",
                  Butterfly5,
                  {{1, 0},
                   {0.309017f, -0.95105654f},
                   {-0.809017f, -0.58778524f},
                   {-0.809017f, 0.58778524f},
                   {0.309017f, 0.95105654f}}},
        RootsCase{"Butterfly8",
                  Butterfly8,
                  {{1, 0}, {h, -h}, {0, -1}, {-h, -h}, {-1, 0}, {-h, h}, {0, 1}, {h, h}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each kernel constant is the float nearest to the exact value it stands for.
TEST(FFTKernelConstants, NearestFloatsToTheirExactValues) {
  constexpr long double deg = std::numbers::pi_v<long double> / 180;
  // Values are computed in long double and rounded to float once, here.
  auto nearest = [](long double v) { return static_cast<float>(v); };
  EXPECT_EQ(cR3SumScale, nearest(std::cos(120 * deg) - 1));
  EXPECT_EQ(cR3Sin, nearest(std::sqrt(3.0L) / 2));
  // The cosines are about 0.309 and -0.809, so this is -0.5 / 2 - 1 = -1.25.
  EXPECT_EQ(cR5SumScale, nearest((std::cos(72 * deg) + std::cos(144 * deg)) / 2 - 1));
  EXPECT_EQ(cR5CosDiff, nearest(std::sqrt(5.0L) / 4));
  EXPECT_EQ(cR5Sin1, nearest(-std::sin(72 * deg)));
  EXPECT_EQ(cR5Sin2, nearest(-(std::sin(72 * deg) + std::sin(36 * deg))));
  EXPECT_EQ(cR5Sin3, nearest(std::sin(72 * deg) - std::sin(36 * deg)));
  EXPECT_EQ(cR8Cos, nearest(std::sqrt(2.0L) / 2));
}

// The table is written at exactly positions 0..n-1 (0 and 1 for n = 1).
TEST(FFTOddRotations, WritesExactlyItsPositions) {
  for (int n : {1, 2, 3, 7, 1021}) {
    std::vector<TComplex> table(cMaxPrimeFactor + 2, cSentinel);
    PrepareOddRotations(n, table.data());
    const int written = n == 1 ? 2 : n;
    for (int k = 0; k < static_cast<int>(table.size()); ++k) {
      // Comparing the two booleans checks both directions: positions below the limit must have
      // changed, and those from it on must still hold the sentinel.
      EXPECT_EQ(SameBits(table[k], cSentinel), k >= written) << "n = " << n << ", k = " << k;
    }
    EXPECT_EQ(table[0].Re, 1.0f);
    EXPECT_EQ(table[0].Im, 0.0f);
  }
}

// The rotations come from repeated multiplication: close to the exact roots, with an error
// that grows along the table to about 2e-5 for n = 1021 (so not the directly rounded roots).
TEST(FFTOddRotations, RecurrenceStaysCloseToExactRoots) {
  constexpr int n = 1021;
  TComplex table[cMaxPrimeFactor];
  PrepareOddRotations(n, table);
  long double worst = 0;
  int differFromDirect = 0;
  for (int k = 0; k < n; ++k) {
    const long double angle = 2 * std::numbers::pi_v<long double> * k / n;
    // The negated sine matches the forward transform's sign, so the table runs clockwise from 1.
    const transform_test::Exact exact(std::cos(angle), -std::sin(angle));
    const long double error = std::abs(transform_test::Exact(table[k].Re, table[k].Im) - exact);
    // Written as error <= limit so that a NaN fails too.
    ASSERT_TRUE(error <= 5e-5) << "k = " << k << ", error " << error;
    worst = std::max(worst, error);
    differFromDirect += table[k].Re != static_cast<float>(exact.real()) ||
                        table[k].Im != static_cast<float>(exact.imag());
  }
  // Directly rounded roots would be off by less than 1e-7, so this lower bound fails if the table
  // is ever computed that way.
  EXPECT_GT(worst, 1e-6);
  // n / 2 is 510, so at least 511 entries must differ from the directly rounded root in one part
  // or both.
  EXPECT_GT(differFromDirect, n / 2);
}

}  // namespace
