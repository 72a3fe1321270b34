// As in FFTKernels.cpp: every rounding is to float or Extended as written, never fused.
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

#include "FFTVectorStages.h"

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
