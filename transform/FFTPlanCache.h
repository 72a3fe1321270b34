#pragma once

// The cached form of ComplexFFT's stages: the twiddle and rotation values of a length depend
// only on the length, so they are computed once, by the same recurrences ApplyStage runs, and
// reused by every later call of that length, as is the input permutation.

#include "FFTKernels.h"

// One length's stages with their values. Twiddles of stage i hold, for b = 1 .. radix-1 and
// d = 0 .. done-1, the value ApplyStage multiplies group element b of offset d by, at
// [(b - 1) * done + d], so that neighbouring offsets are neighbours in memory. Rotations of
// stage i hold the radix's OddRotations (odd radices above 5 only).
struct TCachedPlan {
  int Length;
  // ScatterInput's permutation: output[k] = input[Order[k]].
  const int* Order;
  TStagePlan Stages;
  const TComplex* Twiddles[cMaxFactorCount + 1];
  const TComplex* Rotations[cMaxFactorCount + 1];
  // The same twiddles in double, (Re, Re, -Im, Im) each, where stage i runs two offsets at a
  // time; nullptr otherwise.
  const double* Expanded[cMaxFactorCount + 1];
};

// The cached plan of n (n >= 1), built on the first call for n. Returns nullptr when the
// cache has no room left, in which case the caller runs the plain stages. Raises EMathError
// like PlanStages. Safe to call from several threads; a call for a cached length takes no
// lock and allocates nothing, and the cache never allocates from the heap.
const TCachedPlan* CachedPlan(int n);

// How the cached stages run: the plain arithmetic with cached values, or radix-4 and radix-8
// stages two (SSE2) or four (AVX2) offsets at a time. All give the same bits.
enum class TCachedStagePath { Scalar, Sse2, Avx2 };
bool CachedStagePathAvailable(TCachedStagePath path);
// The widest path the processor runs; what ComplexFFT uses.
TCachedStagePath BestCachedStagePath();

// The stage i of plan on data, with the same result bits as ApplyStage.
void ApplyCachedStage(const TCachedPlan& plan, int i, TComplex data[],
                      TCachedStagePath path = BestCachedStagePath());

// The whole transform by the plan: ScatterInput's permutation and every stage, with the same
// result bits as ComplexFFT. Input and output must be different arrays.
void RunCachedTransform(const TCachedPlan& plan, const TComplex input[], TComplex output[],
                        TCachedStagePath path = BestCachedStagePath());
