/*
 * Computes the decoder's two sliding filters, the tone discriminator and the smoothing sum, each
 * output from a window of 16 consecutive inputs. The reference forms round every step from
 * Extended to float; the fast forms work in double and reach the same bits under conditions
 * checked here. A caller tests the tables with the two AllowFast functions first, and
 * SmoothingFast also tests each block's inputs. A fast pass lets the vector kernel of the chosen
 * path handle whole groups of positions, then finishes the rest with a scalar loop.
 */
#include "decoder/Filters.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "common/Precision.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
// The AVX2 code relies on the GNU target attribute and __builtin_cpu_supports, so an x86 build
// alone is not enough to enable it.
#define VORK3_FILTERS_AVX2 1
#else
#define VORK3_FILTERS_AVX2 0
#endif

namespace vork3::filters {
namespace {

constexpr int cLowerTable = cWindowLength;  // the lower-tone correlator follows the upper one
constexpr int cFloatExtraBits = 29;         // significand bits of double beyond those of float

// Whether a double lies exactly halfway between two adjacent normal floats: its 29 lowest
// significand bits are 1 followed by 28 zeros. Valid for |x| >= 2^-126 and for 0.
constexpr std::uint64_t cExtraBitsMask = (std::uint64_t{1} << cFloatExtraBits) - 1;
// For example, 1 + 2^-24 lies halfway between the floats 1 and 1 + 2^-23, and its low 29 bits are
// exactly this pattern.
constexpr std::uint64_t cMidpointPattern = std::uint64_t{1} << (cFloatExtraBits - 1);

// Sign and exponent are masked away, so negative values are recognised too, and zero gives false.
bool IsFloatMidpoint(double x) {
  return (std::bit_cast<std::uint64_t>(x) & cExtraBitsMask) == cMidpointPattern;
}

// Whether x is 0 or lies in [low, high] in magnitude (false for NaN).
bool IsZeroOrWithin(float x, float low, float high) {
  const float magnitude = std::fabs(x);
  // Bitwise, not short-circuit, so that the check over a block vectorises.
  return (x == 0.0f) | ((magnitude >= low) & (magnitude <= high));
}

// Smoothing premises. Every input that is 0 or at least 2^-37 is a multiple of 2^-60 and
// every such weight of at least 2^-43 a multiple of 2^-66, so all products and sums are
// multiples of 2^-126: a non-zero sum is never below the smallest normal float, where the
// midpoint test would not hold. The upper bounds keep every sum far below the float maximum.
constexpr float cSmoothInputLow = 0x1p-37f;
// With weights up to 2^20, sixteen products of at most 2^120 add up to about 2^124, still below
// the float limit near 2^128.
constexpr float cSmoothInputHigh = 0x1p100f;
constexpr float cSmoothWeightLow = 0x1p-43f;
constexpr float cSmoothWeightHigh = 0x1p20f;

// Both sums are narrowed to float after every tap, so the order of the taps and the place of the
// casts are part of the result: regrouping the additions would change the last bits.
float DiscriminateOne(const float* input, const float* toneTables) {
  float upper = 0.0f;
  float lower = 0.0f;
  for (int j = 0; j < cWindowLength; ++j) {
    upper = static_cast<float>(static_cast<Extended>(input[j]) * toneTables[j] + upper);
    lower =
        static_cast<float>(static_cast<Extended>(input[j]) * toneTables[cLowerTable + j] + lower);
  }
  // The magnitudes drop the sign of each correlation: sums of -3 and 2 give 1, which is positive
  // because the upper tone is stronger.
  return static_cast<float>(static_cast<Extended>(std::fabs(upper)) - std::fabs(lower));
}

// Besides serving the reference pass, this recomputes single positions for the fast smoothing
// forms when double precision cannot settle a rounding.
float SmoothOne(const float* toneDifference, const float* weights) {
  float sum = 0.0f;
  for (int j = 0; j < cWindowLength; ++j) {
    sum = static_cast<float>(static_cast<Extended>(toneDifference[j]) * weights[j] + sum);
  }
  return sum;
}

// The fast forms, one position at a time: used for the positions the vector loop leaves over.
float DiscriminateOneDouble(const float* input, const float* toneTables) {
  float upper = 0.0f;
  float lower = 0.0f;
  for (int j = 0; j < cWindowLength; ++j) {
    // With 16-bit samples and tables that passed DiscriminatorTablesAllowFast, product and sum are
    // exact in double, so the cast is the only rounding, as in the reference.
    upper = static_cast<float>(static_cast<double>(input[j]) * toneTables[j] + upper);
    lower = static_cast<float>(static_cast<double>(input[j]) * toneTables[cLowerTable + j] + lower);
  }
  // Both operands are multiples of 2^-29 of limited size, so their difference is rounded just once
  // here, without widening to Extended.
  return std::fabs(upper) - std::fabs(lower);
}

// The product of two floats is exact in double, but adding the sum may round. That matters only if
// the result lands on a float midpoint: 1 + 2^-24 + 2^-60 becomes 1 + 2^-24 in double and then 1,
// while a 64-bit significand keeps the small term and gives 1 + 2^-23. Off a midpoint, both routes
// round to the same float.
float SmoothOneDouble(const float* toneDifference, const float* weights) {
  float sum = 0.0f;
  bool midpoint = false;
  for (int j = 0; j < cWindowLength; ++j) {
    const double exact53 = static_cast<double>(toneDifference[j]) * weights[j] + sum;
    // The flag stays set for the rest of the window, because a wrongly rounded sum would carry
    // into all later taps.
    midpoint = midpoint || IsFloatMidpoint(exact53);
    sum = static_cast<float>(exact53);
  }
  // The whole window is computed again from its first tap, not just the doubtful step.
  return midpoint ? SmoothOne(toneDifference, weights) : sum;
}

#if defined(__SSE2__)
constexpr int cGroup = 8;  // output positions per vector step: four chains of two lanes

// Widens eight consecutive floats, with no alignment needed; target[k] receives elements 2k and 2k
// + 1.
inline void LoadAsDouble(const float* source, __m128d* target) {
  const __m128 low = _mm_loadu_ps(source);
  const __m128 high = _mm_loadu_ps(source + 4);
  target[0] = _mm_cvtps_pd(low);
  // The conversion reads only the two low floats, so the upper pair is moved down first.
  target[1] = _mm_cvtps_pd(_mm_movehl_ps(low, low));
  target[2] = _mm_cvtps_pd(high);
  target[3] = _mm_cvtps_pd(_mm_movehl_ps(high, high));
}

// Stands for the cast to float in the scalar loops. Without it the sums would keep 53 bits between
// taps and the results would differ.
inline __m128d RoundToFloat(__m128d x) {
  return _mm_cvtps_pd(_mm_cvtpd_ps(x));
}

// Each conversion leaves two floats in the low half of its register, so two of them are joined for
// every store of four.
inline void StoreAsFloat(const __m128d* source, float* target) {
  _mm_storeu_ps(target, _mm_movelh_ps(_mm_cvtpd_ps(source[0]), _mm_cvtpd_ps(source[1])));
  _mm_storeu_ps(target + 4, _mm_movelh_ps(_mm_cvtpd_ps(source[2]), _mm_cvtpd_ps(source[3])));
}

// Each lane is one output position, not one tap, so every position still adds its taps in scalar
// order with the same roundings. The return value is the first position not computed: a count of
// 20 gives 16.
int DiscriminatorSse2(const float* input, const float* toneTables, float* toneDifference,
                      int count) {
  // Negative zero has only the sign bit set, so and-not with it yields the absolute value.
  const __m128d signMask = _mm_set1_pd(-0.0);
  int i = 0;
  for (; i + cGroup <= count; i += cGroup) {
    __m128d upper[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    __m128d lower[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    for (int j = 0; j < cWindowLength; ++j) {
      __m128d samples[4];
      // The last group reads up to input[count + 14], the same last element that the scalar window
      // of position count - 1 needs.
      LoadAsDouble(input + i + j, samples);
      const __m128d upperEntry = _mm_set1_pd(toneTables[j]);
      const __m128d lowerEntry = _mm_set1_pd(toneTables[cLowerTable + j]);
      for (int k = 0; k < 4; ++k) {
        upper[k] = RoundToFloat(_mm_add_pd(_mm_mul_pd(samples[k], upperEntry), upper[k]));
        lower[k] = RoundToFloat(_mm_add_pd(_mm_mul_pd(samples[k], lowerEntry), lower[k]));
      }
    }
    __m128d difference[4];
    for (int k = 0; k < 4; ++k) {
      difference[k] =
          _mm_sub_pd(_mm_andnot_pd(signMask, upper[k]), _mm_andnot_pd(signMask, lower[k]));
    }
    StoreAsFloat(difference, toneDifference + i);
  }
  return i;
}

// Follows SmoothOneDouble lane by lane, collecting midpoint flags per position and repairing the
// flagged ones after the group is stored.
int SmoothingSse2(const float* toneDifference, const float* weights, float* smoothed, int count) {
  // Midpoint test on the low 32-bit half of each double; the high half never matches.
  const __m128i extraBitsMask =
      _mm_set_epi32(0, static_cast<int>(cExtraBitsMask), 0, static_cast<int>(cExtraBitsMask));
  // SSE2 has no 64-bit equality compare, but the 29 tested bits all lie in the low half, so a
  // 32-bit compare is enough.
  const __m128i midpointPattern =
      _mm_set_epi32(1, static_cast<int>(cMidpointPattern), 1, static_cast<int>(cMidpointPattern));
  int i = 0;
  for (; i + cGroup <= count; i += cGroup) {
    __m128d sum[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    __m128i midpoint[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                           _mm_setzero_si128()};
    for (int j = 0; j < cWindowLength; ++j) {
      __m128d values[4];
      LoadAsDouble(toneDifference + i + j, values);
      const __m128d weight = _mm_set1_pd(weights[j]);
      for (int k = 0; k < 4; ++k) {
        const __m128d exact53 = _mm_add_pd(_mm_mul_pd(values[k], weight), sum[k]);
        // The test needs the 53-bit value, so it must come before the rounding to float, which
        // clears those bits.
        midpoint[k] = _mm_or_si128(
            midpoint[k], _mm_cmpeq_epi32(_mm_and_si128(_mm_castpd_si128(exact53), extraBitsMask),
                                         midpointPattern));
        sum[k] = RoundToFloat(exact53);
      }
    }
    // Storing comes first because the repair below overwrites single positions of this group.
    StoreAsFloat(sum, smoothed + i);
    for (int k = 0; k < 4; ++k) {
      const int lanes = _mm_movemask_ps(_mm_castsi128_ps(midpoint[k]));
      for (int lane = 0; lane < 2; ++lane) {
        // The mask has one bit per 32-bit element, and the low halves of the two doubles are bits
        // 0 and 2.
        if (lanes & (1 << (2 * lane))) {
          const int position = i + 2 * k + lane;
          // With i = 8, k = 2 and lane = 1 this replaces position 13.
          smoothed[position] = SmoothOne(toneDifference + position, weights);
        }
      }
    }
  }
  return i;
}
#endif

#if VORK3_FILTERS_AVX2
// The same steps four lanes wide; used when the processor has AVX2.
constexpr int cWideGroup = 16;  // output positions per step: four chains of four lanes

__attribute__((target("avx2"))) inline __m256d RoundToFloatWide(__m256d x) {
  return _mm256_cvtps_pd(_mm256_cvtpd_ps(x));
}

// The target attribute enables AVX2 for this function alone, whatever the build flags, so it may
// run only after the processor check in KernelsOf has succeeded.
__attribute__((target("avx2"))) int DiscriminatorAvx2(const float* input, const float* toneTables,
                                                      float* toneDifference, int count) {
  const __m256d signMask = _mm256_set1_pd(-0.0);
  int i = 0;
  for (; i + cWideGroup <= count; i += cWideGroup) {
    __m256d upper[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                        _mm256_setzero_pd()};
    __m256d lower[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                        _mm256_setzero_pd()};
    for (int j = 0; j < cWindowLength; ++j) {
      const __m256d upperEntry = _mm256_set1_pd(toneTables[j]);
      const __m256d lowerEntry = _mm256_set1_pd(toneTables[cLowerTable + j]);
      for (int k = 0; k < 4; ++k) {
        const __m256d samples = _mm256_cvtps_pd(_mm_loadu_ps(input + i + j + 4 * k));
        upper[k] = RoundToFloatWide(_mm256_add_pd(_mm256_mul_pd(samples, upperEntry), upper[k]));
        lower[k] = RoundToFloatWide(_mm256_add_pd(_mm256_mul_pd(samples, lowerEntry), lower[k]));
      }
    }
    for (int k = 0; k < 4; ++k) {
      const __m256d difference =
          _mm256_sub_pd(_mm256_andnot_pd(signMask, upper[k]), _mm256_andnot_pd(signMask, lower[k]));
      _mm_storeu_ps(toneDifference + i + 4 * k, _mm256_cvtpd_ps(difference));
    }
  }
  return i;
}

__attribute__((target("avx2"))) int SmoothingAvx2(const float* toneDifference, const float* weights,
                                                  float* smoothed, int count) {
  // AVX2 can compare whole 64-bit lanes, so mask and pattern are used at full width, without the
  // split into halves of the SSE2 form.
  const __m256i extraBitsMask = _mm256_set1_epi64x(static_cast<long long>(cExtraBitsMask));
  const __m256i midpointPattern = _mm256_set1_epi64x(static_cast<long long>(cMidpointPattern));
  int i = 0;
  for (; i + cWideGroup <= count; i += cWideGroup) {
    __m256d sum[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(),
                      _mm256_setzero_pd()};
    __m256i midpoint[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                           _mm256_setzero_si256()};
    for (int j = 0; j < cWindowLength; ++j) {
      const __m256d weight = _mm256_set1_pd(weights[j]);
      for (int k = 0; k < 4; ++k) {
        const __m256d values = _mm256_cvtps_pd(_mm_loadu_ps(toneDifference + i + j + 4 * k));
        const __m256d exact53 = _mm256_add_pd(_mm256_mul_pd(values, weight), sum[k]);
        midpoint[k] = _mm256_or_si256(
            midpoint[k],
            _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(exact53), extraBitsMask),
                               midpointPattern));
        sum[k] = RoundToFloatWide(exact53);
      }
    }
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_ps(smoothed + i + 4 * k, _mm256_cvtpd_ps(sum[k]));
      // This mask has one bit per double, so the lane number is the bit number.
      const int lanes = _mm256_movemask_pd(_mm256_castsi256_pd(midpoint[k]));
      for (int lane = 0; lane < 4; ++lane) {
        if (lanes & (1 << lane)) {
          const int position = i + 4 * k + lane;
          smoothed[position] = SmoothOne(toneDifference + position, weights);
        }
      }
    }
  }
  return i;
}
#endif

// The vector kernels of one path; each returns the first output position the scalar loop
// must still compute. The only place that knows which paths this build can compile.
struct TVectorKernels {
  int (*Discriminator)(const float* input, const float* toneTables, float* toneDifference,
                       int count);
  int (*Smoothing)(const float* toneDifference, const float* weights, float* smoothed, int count);
  bool (*Runs)();  // whether this processor has the instructions
};

// Reporting 0 positions done leaves the entire block to the scalar loop of the fast pass.
int NoKernel(const float*, const float*, float*, int) {
  return 0;
}
bool Always() {
  return true;
}
bool Never() {
  return false;
}

// A path that this build lacks still gets callable kernels, so the fast passes compute correct
// output through their scalar loops; only Runs tells that the path is absent.
TVectorKernels KernelsOf(TVectorPath path) {
  switch (path) {
    case TVectorPath::Scalar:
      return {NoKernel, NoKernel, Always};
    case TVectorPath::Sse2:
#if defined(__SSE2__)
      // A build with __SSE2__ defined already requires these instructions of the processor, so no
      // runtime check is needed.
      return {DiscriminatorSse2, SmoothingSse2, Always};
#else
      return {NoKernel, NoKernel, Never};
#endif
    case TVectorPath::Avx2:
#if VORK3_FILTERS_AVX2
      return {DiscriminatorAvx2, SmoothingAvx2, [] { return __builtin_cpu_supports("avx2") != 0; }};
#else
      return {NoKernel, NoKernel, Never};
#endif
  }
  return {NoKernel, NoKernel, Never};
}

}  // namespace

// Output i uses input[i] to input[i + 15], so the input must hold count + 15 values.
void DiscriminatorReference(const float* input, const float* toneTables, float* toneDifference,
                            int count) {
  for (int i = 0; i < count; ++i)
    toneDifference[i] = DiscriminateOne(input + i, toneTables);
}

bool VectorPathAvailable(TVectorPath path) {
  return KernelsOf(path).Runs();
}

TVectorPath BestVectorPath() {
  // The processor is queried on the first call only; initialising a local static is thread-safe in
  // C++.
  static const TVectorPath best = VectorPathAvailable(TVectorPath::Avx2)   ? TVectorPath::Avx2
                                  : VectorPathAvailable(TVectorPath::Sse2) ? TVectorPath::Sse2
                                                                           : TVectorPath::Scalar;
  return best;
}

// The path is not checked here: the caller must pass one for which VectorPathAvailable is true.
void DiscriminatorFast(const float* input, const float* toneTables, float* toneDifference,
                       int count, TVectorPath path) {
  for (int i = KernelsOf(path).Discriminator(input, toneTables, toneDifference, count); i < count;
       ++i) {
    toneDifference[i] = DiscriminateOneDouble(input + i, toneTables);
  }
}

// Accepts entries of magnitude at most 1 that are multiples of 2^-29. Products with 16-bit samples
// then keep that grid, and sixteen of them stay near 2^19 at most, so about 49 bits suffice and
// double's 53 hold every sum exactly.
bool DiscriminatorTablesAllowFast(const float* toneTables) {
  for (int j = 0; j < 2 * cWindowLength; ++j) {
    // Scaling by 2^29 turns a multiple of 2^-29 into an integer: 0.75 becomes 402653184 and
    // passes, 2^-30 becomes 0.5 and fails. Entries of at least 2^-6 always pass this part, as a
    // float's last bit is then 2^-29 or larger.
    const Extended scaled = std::ldexp(static_cast<Extended>(toneTables[j]), cFloatExtraBits);
    // The negated comparison also rejects NaN.
    if (!(std::fabs(toneTables[j]) <= 1.0f) || scaled != std::nearbyint(scaled)) return false;
  }
  return true;
}

void SmoothingReference(const float* toneDifference, const float* weights, float* smoothed,
                        int count) {
  for (int i = 0; i < count; ++i)
    smoothed[i] = SmoothOne(toneDifference + i, weights);
}

// Needs weights accepted by SmoothingWeightsAllowFast and an available path; the inputs are
// checked here for every call.
void SmoothingFast(const float* toneDifference, const float* weights, float* smoothed, int count,
                   TVectorPath path) {
  int outside = 0;
  // The windows together read count + 15 values, so 1024 outputs check 1039 inputs. Counting
  // without an early exit suits vectorisation.
  for (int k = 0; k < count + cWindowLength - 1; ++k) {
    outside += IsZeroOrWithin(toneDifference[k], cSmoothInputLow, cSmoothInputHigh) ? 0 : 1;
  }
  // One value out of range, NaN included, sends the whole block through the reference loop.
  if (outside != 0) {
    SmoothingReference(toneDifference, weights, smoothed, count);
    return;
  }
  for (int i = KernelsOf(path).Smoothing(toneDifference, weights, smoothed, count); i < count;
       ++i) {
    smoothed[i] = SmoothOneDouble(toneDifference + i, weights);
  }
}

// Zero is allowed, which the decoder needs: its first weight is sin(0), and the next, about
// 0.00057, is far above the lower bound.
bool SmoothingWeightsAllowFast(const float* weights) {
  for (int j = 0; j < cWindowLength; ++j) {
    if (!IsZeroOrWithin(weights[j], cSmoothWeightLow, cSmoothWeightHigh)) return false;
  }
  return true;
}

}  // namespace vork3::filters
