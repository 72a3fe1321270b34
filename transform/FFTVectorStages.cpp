// As in FFTKernels.cpp: every rounding is to float or Extended as written, never fused.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "FFTVectorStages.h"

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

#include <emmintrin.h>
#if VORK3_CACHED_AVX2
#include <immintrin.h>
#endif

// Two neighbouring offsets d and d+1 of a stage run side by side, one complex value per half
// of a vector. Float sums and differences are the same operations as in the kernels. The
// Extended expressions are formed in double instead: there each is a single rounding of the
// exact value (products of floats and the checked sums are exact in double), and rounding that
// to float gives the bits of the Extended form unless the double lies exactly halfway between
// two floats, outside the normal float range, or is not finite. Such a group, rare, is redone
// in the plain arithmetic.

namespace {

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

}  // namespace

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

template void PairedStage<4>(int done, int rest, const TComplex* twiddles, const double* expanded,
                             TComplex data[]);
template void PairedStage<8>(int done, int rest, const TComplex* twiddles, const double* expanded,
                             TComplex data[]);

#if VORK3_CACHED_AVX2

namespace {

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

}  // namespace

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

template void QuadStage<4>(int done, int rest, const TComplex* twiddles, const double* expanded,
                           TComplex data[]);
template void QuadStage<8>(int done, int rest, const TComplex* twiddles, const double* expanded,
                           TComplex data[]);

#undef VORK3_AVX2
#endif

namespace {

inline __m128 GatherPair(const TComplex* low, const TComplex* high) {
  const __m128 lowHalf = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(low)));
  return _mm_castpd_ps(_mm_loadh_pd(_mm_castps_pd(lowHalf), reinterpret_cast<const double*>(high)));
}

}  // namespace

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
