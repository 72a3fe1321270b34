#pragma once

// The cached stages that run several offsets at a time, in SSE2 or AVX2, and what they share
// with the plan cache. Internal to the transform library: above the kernels, below the plan
// cache.

#include "FFTKernels.h"

// The paired stages presume that the inputs of a twiddle multiplication are 0 or within [2^-40,
// 2^40] in magnitude, and so are the parts of every cached twiddle: then both products are
// multiples of 2^-126 and the result is 0 or a normal float far from overflow, and only the halfway
// check remains.
inline constexpr float cScaledLow = 0x1p-40f;
inline constexpr float cScaledHigh = 0x1p40f;

// One group of a stage at offset d in the plain arithmetic, with the twiddles from the table.
// The vector stages redo here any group whose vector result they cannot vouch for.
void PlainGroup(int done, int radix, int d, const TComplex* twiddles, const TComplex* rotations,
                TComplex group[]);

#if defined(__SSE2__)

// A stage of radix 4 or 8 (the only instances) with an even number of offsets, two offsets at a
// time, reading the plan's expanded twiddles.
template <int Radix>
void PairedStage(int done, int rest, const TComplex* twiddles, const double* expanded,
                 TComplex data[]);

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VORK3_CACHED_AVX2 1
// The same four offsets at a time, for a number of offsets that is a multiple of 4; only where
// the processor has AVX2.
template <int Radix>
__attribute__((target("avx2"))) void QuadStage(int done, int rest, const TComplex* twiddles,
                                               const double* expanded, TComplex data[]);
#else
#define VORK3_CACHED_AVX2 0
#endif

// The permutation and an untwiddled first stage of radix 4 in one pass.
void GatherFirstStage4(int rest, const int order[], const TComplex input[], TComplex output[]);

#endif
