// As in FFTKernels.cpp: every rounding is to float or Extended as written, never fused.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "FFTs.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "FFTKernels.h"
#include "FFTPlanCache.h"

void ComplexFFT(const TComplex input[], TComplex output[], int n) {
  if (n <= 0) return;
  // May raise; nothing is written before this. A full cache leaves the plain stages.
  const TCachedPlan* const cached = CachedPlan(n);

  // A same-start call is in place; so is any other overlap, which would otherwise read
  // elements the permutation has already overwritten.
  const bool overlapping = std::less<const TComplex*>{}(input, output + n) &&
                           std::less<const TComplex*>{}(output, input + n);
  if (cached != nullptr) {
    if (overlapping) {
      const auto temporary = std::make_unique_for_overwrite<TComplex[]>(n);
      std::copy(input, input + n, temporary.get());
      RunCachedTransform(*cached, temporary.get(), output);
    } else {
      RunCachedTransform(*cached, input, output);
    }
    return;
  }

  const TStagePlan plan = PlanStages(n);
  if (overlapping) {
    const auto temporary = std::make_unique_for_overwrite<TComplex[]>(n);
    ScatterInput(n, plan.Factors, plan.RestLengths, input, temporary.get());
    std::copy(temporary.get(), temporary.get() + n, output);
  } else {
    ScatterInput(n, plan.Factors, plan.RestLengths, input, output);
  }
  for (int i = 1; i <= plan.FactorCount; ++i) {
    ApplyStage(plan.DoneLengths[i], plan.Factors[i], plan.RestLengths[i], output);
  }
}
