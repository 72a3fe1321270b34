/*
 * Checks the steps that prepare a transform: splitting a length into factors, turning these into
 * stages, and permuting the input to suit them. FactorLength supplies the ordered factors,
 * PlanStages adds the lengths before and after each stage, and ScatterInput uses the factors and
 * rest lengths to place the elements. Results are compared with fixed tables, with a separate
 * trial division and with a digit-reversal formula. Factor order matters throughout, because it
 * determines both the stages and the permutation.
 */
#include <algorithm>
#include <climits>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "TransformTestSupport.h"
#include "transform/FFTKernels.h"
#include "transform/FFTs.h"

namespace {

// The factor list is 1-based: slot 0 is skipped and the factors sit in 1 to count, hence the extra
// array element. A count of 0, as for n <= 0, gives an empty vector.
std::vector<int> FactorsOf(int n) {
  int factors[cMaxFactorCount + 1] = {};
  const int count = FactorLength(n, factors);
  return std::vector<int>(factors + 1, factors + 1 + count);
}

// Independent model of the largest prime factor, by plain trial division.
int LargestPrimeFactor(int n) {
  int largest = 1;
  // The product is formed in 64 bits because for n = INT_MAX the loop ends at p = 46341, whose
  // square no longer fits an int.
  for (int p = 2; static_cast<long long>(p) * p <= n; ++p) {
    while (n % p == 0) {
      largest = p;
      n /= p;
    }
  }
  // What remains above 1 has no divisor up to its root, so it is itself prime. For 2042, dividing
  // by 2 leaves 1021, the loop stops at p = 32, and the result is 1021. For 49 nothing remains,
  // and the last divisor, 7, is returned.
  return n > 1 ? std::max(largest, n) : largest;
}

bool IsPrime(int n) {
  return n >= 2 && LargestPrimeFactor(n) == n;
}

struct FactorCase {
  int n;
  std::vector<int> factors;
};

class FFTFactorLength : public ::testing::TestWithParam<FactorCase> {};

TEST_P(FFTFactorLength, GivesTheListedFactors) {
  EXPECT_EQ(FactorsOf(GetParam().n), GetParam().factors);
}

// The lists are compared in order, so {3, 4} for 12 would not match {4, 3}. 1031 and INT_MAX are
// factored normally here; the limit on prime factors is applied by PlanStages.
INSTANTIATE_TEST_SUITE_P(
    Table, FFTFactorLength,
    ::testing::Values(FactorCase{-5, {}}, FactorCase{0, {}}, FactorCase{1, {1}}, FactorCase{2, {2}},
                      FactorCase{3, {3}}, FactorCase{4, {4}}, FactorCase{5, {5}},
                      FactorCase{8, {8}}, FactorCase{10, {10}}, FactorCase{7, {7}},
                      FactorCase{6, {2, 3}}, FactorCase{12, {3, 4}}, FactorCase{16, {4, 4}},
                      FactorCase{48, {4, 3, 4}}, FactorCase{49, {7, 7}}, FactorCase{56, {7, 8}},
                      FactorCase{77, {11, 7}}, FactorCase{210, {7, 3, 10}},
                      FactorCase{1021, {1021}}, FactorCase{1024, {4, 4, 8, 8}},
                      FactorCase{1031, {1031}}, FactorCase{2048, {4, 8, 8, 8}},
                      FactorCase{2042, {1021, 2}}, FactorCase{11025, {7, 7, 3, 3, 5, 5}},
                      // Largest 32-bit length, a prime: the trial bound of 46340 finds no divisor.
                      FactorCase{INT_MAX, {INT_MAX}},
                      // The longest list a 32-bit length can have fits the capacity.
                      FactorCase{1162261467, std::vector<int>(19, 3)}),
    [](const auto& info) {
      // GoogleTest names may not contain a minus sign, so -5 becomes "minus5".
      return info.param.n < 0 ? "minus" + std::to_string(-info.param.n)
                              : std::to_string(info.param.n);
    });

// Over a range of lengths: the factors multiply to n, every factor is a kernel radix or a
// prime of at least 7, and the largest prime factor stands first whenever it exceeds 10.
TEST(FFTFactorLengthRange, ProductRadicesAndLargestPrimeFirst) {
  const std::vector<int> radices(std::begin(KernelRadices), std::end(KernelRadices));
  for (int n = 2; n <= 20000; ++n) {
    const std::vector<int> factors = FactorsOf(n);
    ASSERT_FALSE(factors.empty()) << n;
    long long product = 1;
    for (int f : factors) {
      product *= f;
      const bool radix = std::find(radices.begin(), radices.end(), f) != radices.end();
      ASSERT_TRUE(radix || (f >= 7 && IsPrime(f))) << "n = " << n << ", factor " << f;
    }
    ASSERT_EQ(product, n);
    const int largest = LargestPrimeFactor(n);
    // Up to 10 the largest prime need not lead: 6 gives {2, 3}.
    if (largest > 10) {
      ASSERT_EQ(factors.front(), largest) << n;
    }
  }
}

// A length is accepted exactly when its largest prime factor is at most 1021.
TEST(FFTPlanStages, AcceptsExactlyTheAdmissibleLengths) {
  for (int n = 1; n <= 12000; ++n) {
    if (LargestPrimeFactor(n) <= cMaxPrimeFactor) {
      ASSERT_NO_THROW(PlanStages(n)) << n;
    } else {
      ASSERT_THROW(PlanStages(n), EMathError) << n;
    }
  }
}

// One stage of a plan: done is the product of the radices before it, and rest the product of those
// after it.
struct Stage {
  int done, radix, rest;
  bool operator==(const Stage&) const = default;
};

std::vector<Stage> StagesOf(const TStagePlan& plan) {
  std::vector<Stage> stages;
  for (int i = 1; i <= plan.FactorCount; ++i) {
    stages.push_back({plan.DoneLengths[i], plan.Factors[i], plan.RestLengths[i]});
  }
  return stages;
}

TEST(FFTPlanStages, StagesFor2048) {
  // Each done length is the previous one times its radix (1, 4, 32, 256), while rest shrinks from
  // 512 to 1.
  const std::vector<Stage> expected = {{1, 4, 512}, {4, 8, 64}, {32, 8, 8}, {256, 8, 1}};
  EXPECT_EQ(StagesOf(PlanStages(2048)), expected);
}

TEST(FFTPlanStages, EveryStageCoversTheLength) {
  for (int n : {1, 6, 77, 210, 1021, 2042, 11025, 1162261467}) {
    const TStagePlan plan = PlanStages(n);
    EXPECT_EQ(plan.RestLengths[0], n);
    EXPECT_EQ(plan.RestLengths[plan.FactorCount], 1) << n;
    for (const Stage& s : StagesOf(plan))
      EXPECT_EQ(s.done * s.radix * s.rest, n) << n;
  }
}

// The input index that ScatterInput copies to each output position, read off an input whose
// real parts count 0, 1, 2, ...
std::vector<int> ScatterOrder(int n) {
  std::vector<TComplex> input(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    input[i] = ComplexOf(static_cast<float>(i), 0);
  // The extra element past n keeps its sentinel unless ScatterInput writes too far.
  std::vector<TComplex> output(input.size() + 1, transform_test::cSentinel);
  const TStagePlan plan = PlanStages(n);
  ScatterInput(n, plan.Factors, plan.RestLengths, input.data(), output.data());
  EXPECT_TRUE(transform_test::SameBits(output[n], transform_test::cSentinel)) << "wrote past n";
  std::vector<int> order;
  for (int i = 0; i < n; ++i)
    order.push_back(static_cast<int>(output[i].Re));
  return order;
}

TEST(FFTScatterInput, OrdersForSixAndTwelve) {
  // For 6 the factors are {2, 3} and the rest lengths 3 and 1, so position 1 receives input 3,
  // position 2 input 1, and position 3 input 3 + 1 = 4.
  EXPECT_EQ(ScatterOrder(6), (std::vector<int>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(ScatterOrder(12), (std::vector<int>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
}

TEST(FFTScatterInput, OrderFor2048Begins) {
  const std::vector<int> order = ScatterOrder(2048);
  EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 8),
            (std::vector<int>{0, 512, 1024, 1536, 64, 576, 1088, 1600}));
}

// With one factor the only rest length is 1, so each position receives the input of the same
// index.
TEST(FFTScatterInput, SingleFactorCopiesUnchanged) {
  for (int n : {1, 7, 1021}) {
    std::vector<int> identity(static_cast<std::size_t>(n));
    std::iota(identity.begin(), identity.end(), 0);
    EXPECT_EQ(ScatterOrder(n), identity) << n;
  }
}

// Against the digit-reversal formula: position d1 + d2*F1 + d3*F1*F2 + ... receives input
// d1*RestLengths[1] + d2*RestLengths[2] + ...
TEST(FFTScatterInput, MatchesTheDigitReversalFormula) {
  for (int n : {48, 210, 1024, 2042, 3 * 5 * 7 * 8 * 10, 11025, 59049}) {
    const TStagePlan plan = PlanStages(n);
    const std::vector<int> order = ScatterOrder(n);
    for (int i = 0; i < n; ++i) {
      int rest = i;
      int source = 0;
      for (int j = 1; j <= plan.FactorCount; ++j) {
        // Peels off the digits of the position, the first factor's digit varying fastest. For n =
        // 48 with factors {4, 3, 4} and rest lengths 12, 4, 1, position 6 has digits 2, 1, 0 and
        // receives input 2*12 + 1*4 = 28.
        source += rest % plan.Factors[j] * plan.RestLengths[j];
        rest /= plan.Factors[j];
      }
      ASSERT_EQ(order[i], source) << "n = " << n << ", position " << i;
    }
  }
}

}  // namespace
