// The cached, vectorised stages against the plain stages they replace: the same bits for every
// kind of length and input, including the inputs whose fast form has to be redone.

#include "transform/FFTPlanCache.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TransformTestSupport.h"
#include "transform/FFTKernels.h"
#include "transform/FFTs.h"

namespace {

using transform_test::Bits;

// The transform by the plain stages: permutation by digit counters, twiddles by recurrence
// and every Extended expression evaluated as written.
std::vector<TComplex> PlainTransform(const std::vector<TComplex>& input) {
  const int n = static_cast<int>(input.size());
  const TStagePlan plan = PlanStages(n);
  std::vector<TComplex> output(input.size());
  ScatterInput(n, plan.Factors, plan.RestLengths, input.data(), output.data());
  for (int i = 1; i <= plan.FactorCount; ++i) {
    ApplyStage(plan.DoneLengths[i], plan.Factors[i], plan.RestLengths[i], output.data());
  }
  return output;
}

// The transform by the cached plan's stages on the given path.
std::vector<TComplex> CachedTransform(const std::vector<TComplex>& input, TCachedStagePath path) {
  const int n = static_cast<int>(input.size());
  const TCachedPlan* const plan = CachedPlan(n);
  std::vector<TComplex> output(input.size());
  RunCachedTransform(*plan, input.data(), output.data(), path);
  return output;
}

// Bit equality, except that any NaN matches any NaN: which NaN an invalid operation yields
// is not part of the result.
::testing::AssertionResult SameResults(const std::vector<TComplex>& got,
                                       const std::vector<TComplex>& want) {
  for (std::size_t k = 0; k < want.size(); ++k) {
    for (const auto& [g, w] :
         {std::pair{got[k].Re, want[k].Re}, std::pair{got[k].Im, want[k].Im}}) {
      if (Bits(g) != Bits(w) && !(std::isnan(g) && std::isnan(w))) {
        return ::testing::AssertionFailure()
               << "bin " << k << ": " << std::hexfloat << g << " instead of " << w;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

enum class Kind { Uniform, Integers, NearHalfway, Tiny, Huge, Mixed, Special };

// Integers are what the display feeds in: their short products often lie exactly halfway
// between two floats in double, which the fast form must detect. Near-halfway inputs pair
// short real parts (odd multiples of 2^15 times a twiddle are often exactly halfway) with
// imaginary parts about 2^-56 times smaller: double rounds their sum onto the halfway point
// where Extended keeps it off, the case that must be redone. The tiny and huge scales
// leave the range the fast form presumes; the mixed and special ones put zeros, subnormals,
// infinities and NaN among ordinary values.
std::vector<TComplex> Input(Kind kind, int n, std::uint32_t seed) {
  std::vector<TComplex> x = transform_test::RandomSignal(n, seed);
  std::mt19937 rng(seed);
  const float specials[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -0x1p-130f,
                            0x1p-45f,
                            0x1p45f,
                            -3.0e38f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  for (TComplex& v : x) {
    for (float* part : {&v.Re, &v.Im}) {
      switch (kind) {
        case Kind::Uniform:
          break;
        case Kind::Integers:
          *part = std::nearbyint(*part * 32767.0f);
          break;
        case Kind::NearHalfway: {
          const float parts[] = {0.0f, 0x1p15f, -0x1p15f, 0x3p15f, -0x3p15f};
          const float small[] = {0.0f, 0x1p-40f, -0x1p-40f};
          *part = part == &v.Re ? parts[rng() % 5] : small[rng() % 3];
          break;
        }
        case Kind::Tiny:
          *part *= 0x1p-120f;
          break;
        case Kind::Huge:
          *part *= 0x1p115f;
          break;
        case Kind::Mixed:
          *part = std::ldexp(*part, static_cast<int>(rng() % 120) - 60);
          break;
        case Kind::Special:
          if (rng() % 64 == 0) *part = specials[rng() % std::size(specials)];
          break;
      }
    }
  }
  return x;
}

struct Case {
  Kind kind;
  const char* name;
};

class CachedPlanIdentity : public ::testing::TestWithParam<Case> {};

TEST_P(CachedPlanIdentity, SameBitsAsThePlainStages) {
  // Powers of two (radix 4 and 8 with odd and even offset counts, a lone 2), the display's
  // 2048, the other dedicated radices, odd primes and large mixed lengths.
  const int lengths[] = {1,    2,    3,    4,    5,    7,    8,   16,   32,    64,   128,
                         256,  512,  1024, 2048, 4096, 8192, 6,   10,   12,    20,   24,
                         40,   48,   96,   100,  160,  200,  384, 480,  640,   1000, 1536,
                         2000, 2042, 2187, 3125, 1021, 77,   210, 1920, 11025, 16384};
  for (const int n : lengths) {
    ASSERT_NE(CachedPlan(n), nullptr) << "n = " << n;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      const std::vector<TComplex> input = Input(GetParam().kind, n, seed * 7919u + n);
      const std::vector<TComplex> want = PlainTransform(input);
      std::vector<TComplex> output(input.size());
      ComplexFFT(input.data(), output.data(), n);
      EXPECT_TRUE(SameResults(output, want)) << "n = " << n << ", seed " << seed;
      for (const TCachedStagePath path :
           {TCachedStagePath::Scalar, TCachedStagePath::Sse2, TCachedStagePath::Avx2}) {
        if (!CachedStagePathAvailable(path)) continue;
        EXPECT_TRUE(SameResults(CachedTransform(input, path), want))
            << "n = " << n << ", seed " << seed << ", path " << static_cast<int>(path);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, CachedPlanIdentity,
                         ::testing::Values(Case{Kind::Uniform, "Uniform"},
                                           Case{Kind::Integers, "Integers"},
                                           Case{Kind::NearHalfway, "NearHalfway"},
                                           Case{Kind::Tiny, "Tiny"}, Case{Kind::Huge, "Huge"},
                                           Case{Kind::Mixed, "Mixed"},
                                           Case{Kind::Special, "Special"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads that meet a length for the first time at once all get the one plan, and every
// transform comes out right.
TEST(CachedPlan, ConcurrentFirstUseGivesOnePlan) {
  constexpr int cThreads = 4;
  const int n = 4000;
  const std::vector<TComplex> input = Input(Kind::Integers, n, 5);
  const std::vector<TComplex> want = PlainTransform(input);
  const TCachedPlan* plans[cThreads] = {};
  bool right[cThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<TComplex> output(input.size());
      ComplexFFT(input.data(), output.data(), n);
      plans[t] = CachedPlan(n);
      right[t] = SameResults(output, want);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < cThreads; ++t) {
    EXPECT_EQ(plans[t], plans[0]);
    EXPECT_TRUE(right[t]) << "thread " << t;
  }
}

}  // namespace
