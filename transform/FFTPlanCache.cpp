// As in FFTs.cpp: every rounding is to float or Extended as written, never fused.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "FFTPlanCache.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "FFTs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace {

// Room for the plans of all lengths a program uses, in static storage so that the transform
// never allocates for them. 2048 points need about 17 KB.
constexpr std::size_t cPoolBytes = std::size_t{4} << 20;
constexpr int cPlanSlots = 256;
constexpr int cMaxCachedLength = 1 << 20;  // indices stay exact as floats

alignas(64) unsigned char PlanPool[cPoolBytes];
std::size_t PoolUsed = 0;  // guarded by BuildMutex
std::mutex BuildMutex;
std::atomic<const TCachedPlan*> PlanSlots[cPlanSlots];
int PlanCount = 0;  // guarded by BuildMutex

// Open addressing from slot n mod cPlanSlots; a slot, once filled, never changes, so a search
// may stop at the first empty one.
const TCachedPlan* FindPlan(int n) {
  for (int probe = 0; probe < cPlanSlots; ++probe) {
    const TCachedPlan* plan = PlanSlots[(n + probe) % cPlanSlots].load(std::memory_order_acquire);
    if (plan == nullptr) return nullptr;
    if (plan->Length == n) return plan;
  }
  return nullptr;
}

bool HasDedicatedKernel(int radix) {
  for (int r : KernelRadices)
    if (r == radix) return true;
  return false;
}

// Whether stage i runs two offsets at a time, from twiddles expanded to double.
bool Paired([[maybe_unused]] const TStagePlan& stages, [[maybe_unused]] int i) {
#if defined(__SSE2__)
  const int radix = stages.Factors[i];
  return stages.DoneLengths[i] % 2 == 0 && (radix == 4 || radix == 8);
#else
  return false;
#endif
}

// Bytes of twiddle and rotation values a plan needs beyond its header.
std::size_t ValueBytes(const TStagePlan& stages) {
  std::size_t values = 0;
  for (int i = 1; i <= stages.FactorCount; ++i) {
    const std::size_t radix = static_cast<std::size_t>(stages.Factors[i]);
    const std::size_t twiddles =
        stages.DoneLengths[i] > 1 ? (radix - 1) * stages.DoneLengths[i] : 0;
    values += twiddles;
    if (Paired(stages, i)) values += 4 * twiddles + 3;  // doubles, with room to align them
    if (!HasDedicatedKernel(stages.Factors[i])) values += radix + 1;
  }
  return values * sizeof(TComplex) + static_cast<std::size_t>(stages.RestLengths[0]) * sizeof(int);
}

// The paired stages presume that the inputs of a twiddle multiplication are 0 or within [2^-40,
// 2^40] in magnitude, and so are the parts of every cached twiddle: then both products are
// multiples of 2^-126 and the result is 0 or a normal float far from overflow, and only the halfway
// check remains.
constexpr float cScaledLow = 0x1p-40f;
constexpr float cScaledHigh = 0x1p40f;

// Whether a twiddle part is 0 or within the range the paired stages presume.
bool Scaled(float part) {
  const float magnitude = std::fabs(part);
  return magnitude == 0 || (magnitude >= cScaledLow && magnitude <= cScaledHigh);
}

// The twiddles of a paired stage as (wr, wr, -wi, wi), or nullptr when some twiddle is out of
// the presumed range and the stage must run in the plain arithmetic.
const double* Expand(int count, const TComplex twiddles[], TComplex* storage) {
  auto* const expanded =
      reinterpret_cast<double*>((reinterpret_cast<std::uintptr_t>(storage) + 31) / 32 * 32);
  for (int k = 0; k < count; ++k) {
    const TComplex w = twiddles[k];
    if (!Scaled(w.Re) || !Scaled(w.Im)) return nullptr;
    // Offsets d and d+1 (d even) share a block: (wr, wr) of both, then (-wi, wi) of both.
    double* const block = expanded + 4 * (k & ~1) + 2 * (k & 1);
    block[0] = w.Re;
    block[1] = w.Re;
    block[4] = -static_cast<double>(w.Im);
    block[5] = w.Im;
  }
  return expanded;
}

// The twiddles ApplyStage forms for every offset d, by the same recurrence.
void FillTwiddles(int done, int radix, TComplex table[]) {
  const TComplex base = StageBaseTwiddle(done * radix);
  TComplex running = ComplexOf(1, 0);
  for (int d = 0; d < done; ++d) {
    TComplex previous = running;
    table[d] = running;
    for (int b = 2; b < radix; ++b) {
      previous = ComplexMul(running, previous);
      table[(b - 1) * done + d] = previous;
    }
    running = ComplexMul(base, running);
  }
}

const TCachedPlan* BuildPlan(int n, const TStagePlan& stages) {
  static_assert(alignof(TCachedPlan) <= 64 && alignof(TComplex) <= alignof(TCachedPlan));
  constexpr std::size_t header = (sizeof(TCachedPlan) + 63) / 64 * 64;
  const std::size_t bytes = (header + ValueBytes(stages) + 63) / 64 * 64;
  const std::size_t scratch = 2 * sizeof(TComplex) * static_cast<std::size_t>(n);
  if (bytes + scratch > cPoolBytes - PoolUsed || PlanCount == cPlanSlots - 1) {
    return nullptr;
  }

  unsigned char* const memory = PlanPool + PoolUsed;
  PoolUsed += bytes;
  auto* const plan = new (memory) TCachedPlan{};
  plan->Length = n;
  plan->Stages = stages;
  TComplex* values = reinterpret_cast<TComplex*>(memory + header);
  for (int i = 1; i <= stages.FactorCount; ++i) {
    const int radix = stages.Factors[i];
    const int done = stages.DoneLengths[i];
    if (done > 1) {
      const int count = (radix - 1) * done;
      FillTwiddles(done, radix, values);
      plan->Twiddles[i] = values;
      if (Paired(stages, i)) {
        plan->Expanded[i] = Expand(count, values, values + count);
        values += 4 * count + 3;
      }
      values += count;
    }
    if (!HasDedicatedKernel(radix)) {
      PrepareOddRotations(radix, values);
      plan->Rotations[i] = values;
      values += radix + 1;
    }
  }
  // The permutation last, found by scattering the indices (exact as floats) through scratch
  // space beyond the plan, within the pool's free space.
  int* const order = reinterpret_cast<int*>(values);
  TComplex* const indices = reinterpret_cast<TComplex*>(memory + bytes);
  TComplex* const scattered = indices + n;
  for (int k = 0; k < n; ++k)
    indices[k] = ComplexOf(static_cast<float>(k), 0);
  ScatterInput(n, stages.Factors, stages.RestLengths, indices, scattered);
  for (int k = 0; k < n; ++k)
    order[k] = static_cast<int>(scattered[k].Re);
  plan->Order = order;
  return plan;
}

// One group of a stage at offset d in the plain arithmetic, with the twiddles from the table.
void PlainGroup(int done, int radix, int d, const TComplex* twiddles, const TComplex* rotations,
                TComplex group[]) {
  TComplex z[cMaxPrimeFactor];
  z[0] = group[0];
  for (int b = 1; b < radix; ++b) {
    z[b] = d > 0 ? ComplexMul(twiddles[(b - 1) * done + d], group[b * done]) : group[b * done];
  }
  RunButterfly(radix, z, rotations);
  for (int b = 0; b < radix; ++b)
    group[b * done] = z[b];
}

#if defined(__SSE2__)

// Two neighbouring offsets d and d+1 of a stage run side by side, one complex value per half
// of a vector. Float sums and differences are the same operations as in the kernels. The
// Extended expressions are formed in double instead: there each is a single rounding of the
// exact value (products of floats and the checked sums are exact in double), and rounding that
// to float gives the bits of the Extended form unless the double lies exactly halfway between
// two floats, outside the normal float range, or is not finite. Such a group, rare, is redone
// in the plain arithmetic.

// Low 29 significand bits of a double (what rounding to float drops), 1 followed by 28 zeros
// when halfway; the high halves are set never to compare equal.
const __m128i cDroppedMask = _mm_set_epi32(0, 0x1FFFFFFF, 0, 0x1FFFFFFF);
const __m128i cHalfwayPattern = _mm_set_epi32(1, 0x10000000, 1, 0x10000000);

// Accumulates whether x, about to be rounded to float, lies halfway between two floats.
inline void CheckHalfway(__m128d x, __m128i& suspect) {
  suspect = _mm_or_si128(
      suspect, _mm_cmpeq_epi32(_mm_and_si128(_mm_castpd_si128(x), cDroppedMask), cHalfwayPattern));
}

// Accumulates whether x, about to be rounded to float, might not round as the Extended form.
inline void Check(__m128d x, __m128i& suspect) {
  CheckHalfway(x, suspect);
  const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), x);
  const __m128d subnormal = _mm_and_pd(_mm_cmplt_pd(magnitude, _mm_set1_pd(0x1p-126)),
                                       _mm_cmpneq_pd(magnitude, _mm_setzero_pd()));
  // Also true for NaN, whose propagation rules differ between the two forms.
  const __m128d infinite = _mm_cmpnlt_pd(magnitude, _mm_set1_pd(0x1p128));
  suspect = _mm_or_si128(suspect, _mm_castpd_si128(_mm_or_pd(subnormal, infinite)));
}

inline void CheckScaled(__m128 x, __m128i& suspect) {
  const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
  const __m128 tiny = _mm_and_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(cScaledLow)),
                                 _mm_cmpneq_ps(magnitude, _mm_setzero_ps()));
  const __m128 large = _mm_cmpnle_ps(magnitude, _mm_set1_ps(cScaledHigh));  // and NaN
  suspect = _mm_or_si128(suspect, _mm_castps_si128(_mm_or_ps(tiny, large)));
}

inline __m128d LowAsDouble(__m128 v) {
  return _mm_cvtps_pd(v);
}
inline __m128d HighAsDouble(__m128 v) {
  return _mm_cvtps_pd(_mm_movehl_ps(v, v));
}
inline __m128 AsFloats(__m128d low, __m128d high) {
  return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}
inline __m128d Swapped(__m128d v) {
  return _mm_shuffle_pd(v, v, 1);
}

// ComplexMul(w, x) of one value, (wr*xr - wi*xi, wi*xr + wr*xi), from the expanded twiddle
// parts (wr, wr) and (-wi, wi).
inline __m128d TwiddleOne(const double* wr, const double* wi, __m128d x, __m128i& suspect) {
  const __m128d product =
      _mm_add_pd(_mm_mul_pd(_mm_load_pd(wr), x), _mm_mul_pd(_mm_load_pd(wi), Swapped(x)));
  CheckHalfway(product, suspect);
  return product;
}

// Offsets d and d+1 of x times their expanded twiddles, the block at w.
inline __m128 Twiddle(const double* w, __m128 x, __m128i& suspect) {
  CheckScaled(x, suspect);
  return AsFloats(TwiddleOne(w, w + 4, LowAsDouble(x), suspect),
                  TwiddleOne(w + 2, w + 6, HighAsDouble(x), suspect));
}

// (p + q) * scale lane by lane, p and q floats; flags a sum that is not exact in double.
inline __m128d SumTimes(__m128d p, __m128d q, __m128d scale, __m128i& suspect) {
  const __m128d sum = _mm_add_pd(p, q);
  const __m128d inexact =
      _mm_or_pd(_mm_cmpneq_pd(_mm_sub_pd(sum, p), q), _mm_cmpneq_pd(_mm_sub_pd(sum, q), p));
  const __m128d product = _mm_mul_pd(sum, scale);
  Check(product, suspect);
  suspect = _mm_or_si128(suspect, _mm_castpd_si128(inexact));
  return product;
}

// Butterfly8's O[1] = ((re + im) * c, (im - re) * c).
inline __m128d EighthTurnOne(__m128d x, __m128i& suspect) {
  const __m128d q = _mm_xor_pd(Swapped(x), _mm_set_pd(-0.0, 0.0));  // (im, -re)
  return SumTimes(x, q, _mm_set1_pd(cR8Cos), suspect);
}
// Butterfly8's O[3] = ((im - re) * c, (re + im) * -c).
inline __m128d ThreeEighthsTurnOne(__m128d x, __m128i& suspect) {
  const __m128d q = _mm_xor_pd(x, _mm_set_pd(0.0, -0.0));  // (-re, im)
  return SumTimes(Swapped(x), q, _mm_set_pd(-cR8Cos, cR8Cos), suspect);
}

// Butterfly4 on four vectors: (z1 - z3) * -i = (z1.Im - z3.Im, z3.Re - z1.Re), each part
// computed as written so that zeros keep their sign.
inline void Butterfly4Pair(__m128& z0, __m128& z1, __m128& z2, __m128& z3) {
  const __m128 a = _mm_add_ps(z0, z2);
  const __m128 b = _mm_add_ps(z1, z3);
  const __m128 c = _mm_sub_ps(z0, z2);
  const __m128 forward = _mm_sub_ps(z1, z3);
  const __m128 backward = _mm_sub_ps(z3, z1);
  const __m128 gathered = _mm_shuffle_ps(forward, backward, _MM_SHUFFLE(2, 0, 3, 1));
  const __m128 d = _mm_shuffle_ps(gathered, gathered, _MM_SHUFFLE(3, 1, 2, 0));
  z0 = _mm_add_ps(a, b);
  z2 = _mm_sub_ps(a, b);
  z1 = _mm_add_ps(c, d);
  z3 = _mm_sub_ps(c, d);
}

inline void Butterfly8Pair(__m128 z[8], __m128i& suspect) {
  __m128 e[4] = {z[0], z[2], z[4], z[6]};
  __m128 o[4] = {z[1], z[3], z[5], z[7]};
  Butterfly4Pair(e[0], e[1], e[2], e[3]);
  Butterfly4Pair(o[0], o[1], o[2], o[3]);
  o[1] = AsFloats(EighthTurnOne(LowAsDouble(o[1]), suspect),
                  EighthTurnOne(HighAsDouble(o[1]), suspect));
  // O[2] * -i = (im, -re): exact.
  o[2] = _mm_xor_ps(_mm_shuffle_ps(o[2], o[2], _MM_SHUFFLE(2, 3, 0, 1)),
                    _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f));
  o[3] = AsFloats(ThreeEighthsTurnOne(LowAsDouble(o[3]), suspect),
                  ThreeEighthsTurnOne(HighAsDouble(o[3]), suspect));
  for (int k = 0; k < 4; ++k) {
    z[k] = _mm_add_ps(e[k], o[k]);
    z[k + 4] = _mm_sub_ps(e[k], o[k]);
  }
}

inline __m128 LoadPair(const TComplex* p) {
  return _mm_loadu_ps(&p->Re);
}
inline void StorePair(TComplex* p, __m128 v) {
  _mm_storeu_ps(&p->Re, v);
}

// A stage of radix 4 or 8 with an even number of offsets, two offsets at a time.
template <int Radix>
void PairedStage(int done, int rest, const TComplex* twiddles, const double* expanded,
                 TComplex data[]) {
  const int span = done * Radix;
  for (int d = 0; d < done; d += 2) {
    for (int g = 0; g < rest; ++g) {
      TComplex* const group = data + d + g * span;
      __m128i suspect = _mm_setzero_si128();
      __m128 z[Radix];
      z[0] = LoadPair(group);
#pragma GCC unroll 8
      for (int b = 1; b < Radix; ++b) {
        const __m128 x = LoadPair(group + b * done);
        const __m128 product = Twiddle(expanded + 4 * ((b - 1) * done + d), x, suspect);
        // Offset 0 is not multiplied at all; multiplying by one could change a zero's sign.
        z[b] = d == 0 ? _mm_shuffle_ps(x, product, _MM_SHUFFLE(3, 2, 1, 0)) : product;
      }
      if constexpr (Radix == 4) {
        Butterfly4Pair(z[0], z[1], z[2], z[3]);
      } else {
        Butterfly8Pair(z, suspect);
      }
      if (_mm_movemask_epi8(suspect) != 0) {
        PlainGroup(done, Radix, d, twiddles, nullptr, group);
        PlainGroup(done, Radix, d + 1, twiddles, nullptr, group + 1);
        continue;
      }
      for (int b = 0; b < Radix; ++b)
        StorePair(group + b * done, z[b]);
    }
  }
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VORK3_CACHED_AVX2 1

// The same steps four offsets wide, where the processor has AVX2: a float vector holds the
// values of offsets d .. d+3, a double vector those of two of them.
#define VORK3_AVX2 __attribute__((target("avx2"))) inline

// Whether any value of the double vectors a and b lies halfway between two floats: the low
// halves of their values gathered into one vector, as CheckHalfway tests them.
VORK3_AVX2 void CheckHalfwayBoth(__m256d a, __m256d b, __m256i& suspect) {
  const __m256i low = _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castpd_ps(a), _mm256_castpd_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i dropped = _mm256_and_si256(low, _mm256_set1_epi32(0x1FFFFFFF));
  suspect = _mm256_or_si256(suspect, _mm256_cmpeq_epi32(dropped, _mm256_set1_epi32(0x10000000)));
}

// Check's range part; the halfway part comes from CheckHalfwayBoth.
VORK3_AVX2 void CheckRangeWide(__m256d x, __m256i& suspect) {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  const __m256d subnormal =
      _mm256_and_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p-126), _CMP_LT_OQ),
                    _mm256_cmp_pd(magnitude, _mm256_setzero_pd(), _CMP_NEQ_UQ));
  const __m256d infinite = _mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p128), _CMP_NLT_UQ);
  suspect = _mm256_or_si256(suspect, _mm256_castpd_si256(_mm256_or_pd(subnormal, infinite)));
}

VORK3_AVX2 void CheckScaledWide(__m256 x, __m256i& suspect) {
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
  const __m256 tiny =
      _mm256_and_ps(_mm256_cmp_ps(magnitude, _mm256_set1_ps(cScaledLow), _CMP_LT_OQ),
                    _mm256_cmp_ps(magnitude, _mm256_setzero_ps(), _CMP_NEQ_UQ));
  const __m256 large = _mm256_cmp_ps(magnitude, _mm256_set1_ps(cScaledHigh), _CMP_NLE_UQ);
  suspect = _mm256_or_si256(suspect, _mm256_castps_si256(_mm256_or_ps(tiny, large)));
}

VORK3_AVX2 __m256d LowAsDoubleWide(__m256 v) {
  return _mm256_cvtps_pd(_mm256_castps256_ps128(v));
}
VORK3_AVX2 __m256d HighAsDoubleWide(__m256 v) {
  return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
}
VORK3_AVX2 __m256 AsFloatsWide(__m256d low, __m256d high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)), _mm256_cvtpd_ps(high),
                              1);
}
VORK3_AVX2 __m256d SwappedWide(__m256d v) {
  return _mm256_permute_pd(v, 0b0101);
}

// Two offsets' products from their twiddle block: (wr, wr) of both at w, (-wi, wi) at w + 4.
VORK3_AVX2 __m256d TwiddleTwo(const double* w, __m256d x) {
  return _mm256_add_pd(_mm256_mul_pd(_mm256_load_pd(w), x),
                       _mm256_mul_pd(_mm256_load_pd(w + 4), SwappedWide(x)));
}

// Four offsets' values at x times their expanded twiddles, the blocks at w.
VORK3_AVX2 __m256 TwiddleWide(const double* w, const TComplex* x, __m256i& suspect) {
  CheckScaledWide(_mm256_loadu_ps(&x->Re), suspect);
  const __m256d low = TwiddleTwo(w, _mm256_cvtps_pd(_mm_loadu_ps(&x[0].Re)));
  const __m256d high = TwiddleTwo(w + 8, _mm256_cvtps_pd(_mm_loadu_ps(&x[2].Re)));
  CheckHalfwayBoth(low, high, suspect);
  return AsFloatsWide(low, high);
}

VORK3_AVX2 __m256d SumTimesWide(__m256d p, __m256d q, __m256d scale, __m256i& suspect) {
  const __m256d sum = _mm256_add_pd(p, q);
  const __m256d inexact = _mm256_or_pd(_mm256_cmp_pd(_mm256_sub_pd(sum, p), q, _CMP_NEQ_UQ),
                                       _mm256_cmp_pd(_mm256_sub_pd(sum, q), p, _CMP_NEQ_UQ));
  const __m256d product = _mm256_mul_pd(sum, scale);
  CheckRangeWide(product, suspect);
  suspect = _mm256_or_si256(suspect, _mm256_castpd_si256(inexact));
  return product;
}

VORK3_AVX2 __m256d EighthTurnTwo(__m256d x, __m256i& suspect) {
  const __m256d q = _mm256_xor_pd(SwappedWide(x), _mm256_set_pd(-0.0, 0.0, -0.0, 0.0));
  return SumTimesWide(x, q, _mm256_set1_pd(cR8Cos), suspect);
}
VORK3_AVX2 __m256d ThreeEighthsTurnTwo(__m256d x, __m256i& suspect) {
  const __m256d q = _mm256_xor_pd(x, _mm256_set_pd(0.0, -0.0, 0.0, -0.0));
  return SumTimesWide(SwappedWide(x), q, _mm256_set_pd(-cR8Cos, cR8Cos, -cR8Cos, cR8Cos), suspect);
}

VORK3_AVX2 void Butterfly4Wide(__m256& z0, __m256& z1, __m256& z2, __m256& z3) {
  const __m256 a = _mm256_add_ps(z0, z2);
  const __m256 b = _mm256_add_ps(z1, z3);
  const __m256 c = _mm256_sub_ps(z0, z2);
  const __m256 forward = _mm256_sub_ps(z1, z3);
  const __m256 backward = _mm256_sub_ps(z3, z1);
  const __m256 gathered = _mm256_shuffle_ps(forward, backward, _MM_SHUFFLE(2, 0, 3, 1));
  const __m256 d = _mm256_shuffle_ps(gathered, gathered, _MM_SHUFFLE(3, 1, 2, 0));
  z0 = _mm256_add_ps(a, b);
  z2 = _mm256_sub_ps(a, b);
  z1 = _mm256_add_ps(c, d);
  z3 = _mm256_sub_ps(c, d);
}

VORK3_AVX2 void Butterfly8Wide(__m256 z[8], __m256i& suspect) {
  __m256 e[4] = {z[0], z[2], z[4], z[6]};
  __m256 o[4] = {z[1], z[3], z[5], z[7]};
  Butterfly4Wide(e[0], e[1], e[2], e[3]);
  Butterfly4Wide(o[0], o[1], o[2], o[3]);
  const __m256d eighthLow = EighthTurnTwo(LowAsDoubleWide(o[1]), suspect);
  const __m256d eighthHigh = EighthTurnTwo(HighAsDoubleWide(o[1]), suspect);
  CheckHalfwayBoth(eighthLow, eighthHigh, suspect);
  o[1] = AsFloatsWide(eighthLow, eighthHigh);
  o[2] = _mm256_xor_ps(_mm256_shuffle_ps(o[2], o[2], _MM_SHUFFLE(2, 3, 0, 1)),
                       _mm256_set_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f));
  const __m256d threeLow = ThreeEighthsTurnTwo(LowAsDoubleWide(o[3]), suspect);
  const __m256d threeHigh = ThreeEighthsTurnTwo(HighAsDoubleWide(o[3]), suspect);
  CheckHalfwayBoth(threeLow, threeHigh, suspect);
  o[3] = AsFloatsWide(threeLow, threeHigh);
  for (int k = 0; k < 4; ++k) {
    z[k] = _mm256_add_ps(e[k], o[k]);
    z[k + 4] = _mm256_sub_ps(e[k], o[k]);
  }
}

// A stage of radix 4 or 8 whose number of offsets is a multiple of 4, four offsets at a time.
template <int Radix>
__attribute__((target("avx2"))) void QuadStage(int done, int rest, const TComplex* twiddles,
                                               const double* expanded, TComplex data[]) {
  const int span = done * Radix;
  for (int d = 0; d < done; d += 4) {
    for (int g = 0; g < rest; ++g) {
      TComplex* const group = data + d + g * span;
      __m256i suspect = _mm256_setzero_si256();
      __m256 z[Radix];
      z[0] = _mm256_loadu_ps(&group->Re);
#pragma GCC unroll 8
      for (int b = 1; b < Radix; ++b) {
        const __m256 x = _mm256_loadu_ps(&group[b * done].Re);
        const __m256 product =
            TwiddleWide(expanded + 4 * ((b - 1) * done + d), group + b * done, suspect);
        // Offset 0 is not multiplied at all; multiplying by one could change a zero's sign.
        z[b] = d == 0 ? _mm256_blend_ps(product, x, 0b00000011) : product;
      }
      if constexpr (Radix == 4) {
        Butterfly4Wide(z[0], z[1], z[2], z[3]);
      } else {
        Butterfly8Wide(z, suspect);
      }
      if (!_mm256_testz_si256(suspect, suspect)) {
        for (int k = 0; k < 4; ++k)
          PlainGroup(done, Radix, d + k, twiddles, nullptr, group + k);
        continue;
      }
      for (int b = 0; b < Radix; ++b)
        _mm256_storeu_ps(&group[b * done].Re, z[b]);
    }
  }
}

#undef VORK3_AVX2
#else
#define VORK3_CACHED_AVX2 0
#endif

inline __m128 GatherPair(const TComplex* low, const TComplex* high) {
  const __m128 lowHalf = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(low)));
  return _mm_castpd_ps(_mm_loadh_pd(_mm_castps_pd(lowHalf), reinterpret_cast<const double*>(high)));
}

// The permutation and an untwiddled first stage of radix 4 in one pass: each pair of groups
// is gathered from the input straight into vectors.
void GatherFirstStage4(int rest, const int order[], const TComplex input[], TComplex output[]) {
  int g = 0;
  for (; g + 2 <= rest; g += 2) {
    const int* const from = order + 4 * g;
    __m128 z0 = GatherPair(input + from[0], input + from[4]);
    __m128 z1 = GatherPair(input + from[1], input + from[5]);
    __m128 z2 = GatherPair(input + from[2], input + from[6]);
    __m128 z3 = GatherPair(input + from[3], input + from[7]);
    Butterfly4Pair(z0, z1, z2, z3);
    TComplex* const group = output + 4 * g;
    StorePair(group, _mm_movelh_ps(z0, z1));
    StorePair(group + 2, _mm_movelh_ps(z2, z3));
    StorePair(group + 4, _mm_movehl_ps(z1, z0));
    StorePair(group + 6, _mm_movehl_ps(z3, z2));
  }
  if (g < rest) {
    for (int b = 0; b < 4; ++b)
      output[4 * g + b] = input[order[4 * g + b]];
    Butterfly4(output + 4 * g);
  }
}

#endif

}  // namespace

const TCachedPlan* CachedPlan(int n) {
  if (const TCachedPlan* plan = FindPlan(n)) return plan;
  const TStagePlan stages = PlanStages(n);   // may raise
  if (n > cMaxCachedLength) return nullptr;  // without taking the lock
  const std::lock_guard<std::mutex> lock(BuildMutex);
  if (const TCachedPlan* plan = FindPlan(n)) return plan;  // built meanwhile by another thread
  const TCachedPlan* plan = BuildPlan(n, stages);
  if (plan == nullptr) return nullptr;
  int slot = n % cPlanSlots;
  while (PlanSlots[slot].load(std::memory_order_relaxed) != nullptr)
    slot = (slot + 1) % cPlanSlots;
  PlanSlots[slot].store(plan, std::memory_order_release);
  ++PlanCount;
  return plan;
}

void RunCachedTransform(const TCachedPlan& plan, const TComplex input[], TComplex output[],
                        [[maybe_unused]] TCachedStagePath path) {
  int first = 1;
#if defined(__SSE2__)
  if (path != TCachedStagePath::Scalar && plan.Stages.Factors[1] == 4) {
    GatherFirstStage4(plan.Stages.RestLengths[1], plan.Order, input, output);
    first = 2;
  }
#endif
  if (first == 1) {
    for (int k = 0; k < plan.Length; ++k)
      output[k] = input[plan.Order[k]];
  }
  for (int i = first; i <= plan.Stages.FactorCount; ++i)
    ApplyCachedStage(plan, i, output, path);
}

bool CachedStagePathAvailable(TCachedStagePath path) {
  switch (path) {
    case TCachedStagePath::Scalar:
      return true;
    case TCachedStagePath::Sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case TCachedStagePath::Avx2:
#if defined(__SSE2__) && VORK3_CACHED_AVX2
      return __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
  }
  return false;
}

TCachedStagePath BestCachedStagePath() {
  static const TCachedStagePath best =
      CachedStagePathAvailable(TCachedStagePath::Avx2)   ? TCachedStagePath::Avx2
      : CachedStagePathAvailable(TCachedStagePath::Sse2) ? TCachedStagePath::Sse2
                                                         : TCachedStagePath::Scalar;
  return best;
}

void ApplyCachedStage(const TCachedPlan& plan, int i, TComplex data[],
                      [[maybe_unused]] TCachedStagePath path) {
  const int radix = plan.Stages.Factors[i];
  const int done = plan.Stages.DoneLengths[i];
  const int rest = plan.Stages.RestLengths[i];
  const TComplex* const twiddles = plan.Twiddles[i];
#if defined(__SSE2__)
  const double* const expanded = plan.Expanded[i];
#if VORK3_CACHED_AVX2
  if (path == TCachedStagePath::Avx2 && expanded != nullptr && done % 4 == 0) {
    if (radix == 8) return QuadStage<8>(done, rest, twiddles, expanded, data);
    return QuadStage<4>(done, rest, twiddles, expanded, data);
  }
#endif
  if (path != TCachedStagePath::Scalar) {
    if (expanded != nullptr && radix == 8)
      return PairedStage<8>(done, rest, twiddles, expanded, data);
    if (expanded != nullptr && radix == 4)
      return PairedStage<4>(done, rest, twiddles, expanded, data);
  }
#endif
  const int span = done * radix;
  for (int d = 0; d < done; ++d) {
    for (int g = 0; g < rest; ++g) {
      PlainGroup(done, radix, d, twiddles, plan.Rotations[i], data + d + g * span);
    }
  }
}
