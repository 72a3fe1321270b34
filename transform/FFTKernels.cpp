// The results are defined by each rounding to float, so no product may be fused with a sum
// into one rounding, whatever flags this file is compiled with (GCC fuses across statements
// when the target has FMA, unless -ffp-contract=off). Set before any include, so that every
// inline function of this translation unit is compiled alike.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "FFTKernels.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "MathError.h"

namespace {

// The Extended value nearest to 2π; doubling the nearest π is exact.
constexpr Extended cTwoPi = 2 * std::numbers::pi_v<Extended>;
static_assert(!cExtendedIsExact || cTwoPi == 2 * 3.14159265358979323846264338327950288L);

// (cos x, -sin x) of a double argument, each evaluated in Extended and rounded to float.
TComplex UnitRotation(double x) {
  const Extended angle = x;
  return ComplexOf(static_cast<float>(std::cos(angle)), static_cast<float>(-std::sin(angle)));
}

// The real expressions written out in the kernels keep their intermediates in Extended and
// round once, when stored.
inline float SumTimes(float a, float b, float s) {
  return static_cast<float>((static_cast<Extended>(a) + b) * s);
}
inline float DiffTimes(float a, float b, float s) {
  return static_cast<float>((static_cast<Extended>(a) - b) * s);
}

}  // namespace

int FactorLength(int n, int Factors[]) {
  int count = 0;
  int m = n;
  if (n == 1) Factors[++count] = 1;

  // Radix pass, from the largest kernel radix down; a radix is taken as often as it divides.
  int cursor = static_cast<int>(std::size(KernelRadices)) - 1;
  while (m > 1 && cursor >= 0) {
    const int radix = KernelRadices[cursor];
    if (m % radix == 0) {
      Factors[++count] = radix;
      m /= radix;
    } else {
      --cursor;
    }
  }

  // A trailing 2 after an 8 becomes 4 * 4: two radix-4 stages instead of radix 8 and radix 2.
  if (count > 0 && Factors[count] == 2) {
    for (int i = count - 1; i >= 1; --i) {
      if (Factors[i] == 8) {
        Factors[i] = 4;
        Factors[count] = 4;
        break;
      }
    }
  }

  // Trial division; m has no factor 2, 3 or 5 left. The bound is taken once, truncated.
  if (m > 1) {
    const int bound = static_cast<int>(std::sqrt(static_cast<Extended>(m)));
    for (int j = 2; j <= bound; ++j) {
      while (m % j == 0) {
        Factors[++count] = j;
        m /= j;
      }
    }
    if (m > 1) Factors[++count] = m;
  }

  // The factor found last (the largest prime, if any) runs as the first stage.
  std::reverse(Factors + 1, Factors + count + 1);
  return count;
}

TStagePlan PlanStages(int n) {
  TStagePlan plan{};
  plan.FactorCount = FactorLength(n, plan.Factors);
  // The largest prime factor stands at position 1 whenever it exceeds 10.
  if (plan.Factors[1] > cMaxPrimeFactor) throw EMathError(cPrimeFactorTooLargeMessage);
  plan.DoneLengths[1] = 1;
  plan.RestLengths[0] = n;
  plan.RestLengths[1] = n / plan.Factors[1];
  for (int i = 2; i <= plan.FactorCount; ++i) {
    plan.DoneLengths[i] = plan.DoneLengths[i - 1] * plan.Factors[i - 1];
    plan.RestLengths[i] = plan.RestLengths[i - 1] / plan.Factors[i];
  }
  return plan;
}

void ScatterInput(int n, const int Factors[], const int RestLengths[], const TComplex input[],
                  TComplex output[]) {
  // DigitCounters[j] is the digit of radix Factors[j] of the output position i, and k, the
  // input index, follows the sum of digit j times RestLengths[j] without any multiplication.
  int DigitCounters[cMaxFactorCount + 1] = {};
  int k = 0;
  for (int i = 0; i < n - 1; ++i) {
    output[i] = input[k];
    k += RestLengths[1];
    ++DigitCounters[1];
    int j = 1;
    while (DigitCounters[j] >= Factors[j]) {
      DigitCounters[j] = 0;
      k += RestLengths[j + 1] - RestLengths[j - 1];
      ++j;
      ++DigitCounters[j];
    }
  }
  // The last position has every digit at its maximum and maps to itself; copying it inside
  // the loop would carry past the highest digit.
  output[n - 1] = input[n - 1];
}

void Butterfly2(TComplex z[]) {
  const TComplex s = ComplexAdd(z[0], z[1]);
  const TComplex d = ComplexSub(z[0], z[1]);
  z[0] = s;
  z[1] = d;
}

void Butterfly3(TComplex z[]) {
  const TComplex t1 = ComplexAdd(z[1], z[2]);
  z[0] = ComplexAdd(z[0], t1);
  const TComplex t2 = ComplexScale(t1, cR3SumScale);
  // -i * sin 60° * (z1 - z2)
  const TComplex s =
      ComplexOf(DiffTimes(z[1].Im, z[2].Im, cR3Sin), DiffTimes(z[2].Re, z[1].Re, cR3Sin));
  // The midpoint comes from the stored sum, so a constant input leaves exact zeros.
  const TComplex m = ComplexAdd(z[0], t2);
  z[1] = ComplexAdd(m, s);
  z[2] = ComplexSub(m, s);
}

void Butterfly4(TComplex z[]) {
  const TComplex a = ComplexAdd(z[0], z[2]);
  const TComplex b = ComplexAdd(z[1], z[3]);
  const TComplex c = ComplexSub(z[0], z[2]);
  const TComplex d = ComplexOf(z[1].Im - z[3].Im, z[3].Re - z[1].Re);  // -i * (z1 - z3)
  z[0] = ComplexAdd(a, b);
  z[2] = ComplexSub(a, b);
  z[1] = ComplexAdd(c, d);
  z[3] = ComplexSub(c, d);
}

void Butterfly5(TComplex z[]) {
  const TComplex t1 = ComplexAdd(z[1], z[4]);
  const TComplex t2 = ComplexAdd(z[2], z[3]);
  const TComplex t3 = ComplexSub(z[1], z[4]);
  const TComplex t4 = ComplexSub(z[3], z[2]);
  const TComplex t5 = ComplexAdd(t1, t2);
  z[0] = ComplexAdd(z[0], t5);
  const TComplex m1 = ComplexScale(t5, cR5SumScale);
  const TComplex m2 = ComplexScale(ComplexSub(t1, t2), cR5CosDiff);
  // i * cR5Sin1 * (t3 + t4), i * cR5Sin2 * t4 and i * cR5Sin3 * t3
  const TComplex s1 = ComplexOf(SumTimes(t3.Im, t4.Im, -cR5Sin1), SumTimes(t3.Re, t4.Re, cR5Sin1));
  const TComplex s2 = ComplexOf(-cR5Sin2 * t4.Im, cR5Sin2 * t4.Re);
  const TComplex s3 = ComplexOf(-cR5Sin3 * t3.Im, cR5Sin3 * t3.Re);
  const TComplex r1 = ComplexSub(s1, s2);
  const TComplex r2 = ComplexAdd(s1, s3);
  const TComplex m3 = ComplexAdd(z[0], m1);
  const TComplex m4 = ComplexAdd(m3, m2);
  const TComplex m5 = ComplexSub(m3, m2);
  z[1] = ComplexAdd(m4, r1);
  z[2] = ComplexAdd(m5, r2);
  z[3] = ComplexSub(m5, r2);
  z[4] = ComplexSub(m4, r1);
}

void Butterfly8(TComplex z[]) {
  // One radix-2 decimation-in-time step over the two 4-point transforms.
  TComplex E[4] = {z[0], z[2], z[4], z[6]};
  TComplex O[4] = {z[1], z[3], z[5], z[7]};
  Butterfly4(E);
  Butterfly4(O);
  // O[1] * e^(-iπ/4), O[2] * -i (exact), O[3] * e^(-3iπ/4)
  O[1] = ComplexOf(SumTimes(O[1].Re, O[1].Im, cR8Cos), DiffTimes(O[1].Im, O[1].Re, cR8Cos));
  O[2] = ComplexOf(O[2].Im, -O[2].Re);
  O[3] = ComplexOf(DiffTimes(O[3].Im, O[3].Re, cR8Cos), SumTimes(O[3].Re, O[3].Im, -cR8Cos));
  for (int k = 0; k < 4; ++k) {
    z[k] = ComplexAdd(E[k], O[k]);
    z[k + 4] = ComplexSub(E[k], O[k]);
  }
}

void Butterfly10(TComplex z[]) {
  // Good-Thomas split 10 = 2 * 5: the index maps make twiddle multiplications unnecessary.
  TComplex A[5] = {z[0], z[2], z[4], z[6], z[8]};
  TComplex B[5] = {z[5], z[7], z[9], z[1], z[3]};
  Butterfly5(A);
  Butterfly5(B);
  for (int k = 0; k < 5; ++k) {
    z[6 * k % 10] = ComplexAdd(A[k], B[k]);
    z[(6 * k + 5) % 10] = ComplexSub(A[k], B[k]);
  }
}

void PrepareOddRotations(int n, TComplex OddRotations[]) {
  const double phi = static_cast<double>(cTwoPi / static_cast<Extended>(n));
  const TComplex w = UnitRotation(phi);
  OddRotations[0] = ComplexOf(1, 0);
  OddRotations[1] = w;
  // Repeated multiplication: the error grows with k, and the results depend on exactly that.
  for (int k = 2; k < n; ++k)
    OddRotations[k] = ComplexMul(w, OddRotations[k - 1]);
}

void ButterflyOdd(int n, TComplex StageVector[], const TComplex OddRotations[]) {
  TComplex* const x = StageVector;
  const TComplex* const R = OddRotations;
  const int m = (n + 1) / 2 - 1;

  // Sums and differences of the symmetric pairs (j, n-j); position 0 stays unused.
  // PairSumDiff[t] = (E.Re, D.Im) and PairDiffSum[t] = (D.Re, E.Im), E = x[t] + x[n-t],
  // D = x[t] - x[n-t]. Every input is read here before any output is written.
  TComplex PairSumDiff[(cMaxPrimeFactor + 1) / 2];
  TComplex PairDiffSum[(cMaxPrimeFactor + 1) / 2];
  for (int j = 1; j <= m; ++j) {
    PairSumDiff[j] = ComplexOf(x[j].Re + x[n - j].Re, x[j].Im - x[n - j].Im);
    PairDiffSum[j] = ComplexOf(x[j].Re - x[n - j].Re, x[j].Im + x[n - j].Im);
  }

  const TComplex x0 = x[0];
  for (int j = 1; j <= m; ++j) {
    // The four sums are stored as floats after every step; holding them in locals instead
    // of x[j] and x[n-j] rounds identically.
    float lowRe = x0.Re;
    float lowIm = x0.Im;
    float highRe = x0.Re;
    float highIm = x0.Im;
    int k = j;
    for (int t = 1; t <= m; ++t) {
      const float c = R[k].Re;
      const float s = R[k].Im;
      const float p = c * PairSumDiff[t].Re;
      const float q = s * PairSumDiff[t].Im;
      const float u = c * PairDiffSum[t].Im;
      const float v = s * PairDiffSum[t].Re;
      highRe = static_cast<float>((static_cast<Extended>(highRe) + p) + q);
      highIm = static_cast<float>((static_cast<Extended>(highIm) + u) - v);
      lowRe = static_cast<float>((static_cast<Extended>(lowRe) + p) - q);
      lowIm = static_cast<float>((static_cast<Extended>(lowIm) + u) + v);
      k += j;  // k = t * j mod n
      if (k >= n) k -= n;
    }
    x[j] = ComplexOf(lowRe, lowIm);
    x[n - j] = ComplexOf(highRe, highIm);
  }

  // The DC term last: the loop above needs the input x[0].
  float dcRe = x0.Re;
  float dcIm = x0.Im;
  for (int t = 1; t <= m; ++t) {
    dcRe += PairSumDiff[t].Re;
    dcIm += PairDiffSum[t].Im;
  }
  x[0] = ComplexOf(dcRe, dcIm);
}

void RunButterfly(int radix, TComplex z[], const TComplex OddRotations[]) {
  switch (radix) {
    case 2:
      Butterfly2(z);
      break;
    case 3:
      Butterfly3(z);
      break;
    case 4:
      Butterfly4(z);
      break;
    case 5:
      Butterfly5(z);
      break;
    case 8:
      Butterfly8(z);
      break;
    case 10:
      Butterfly10(z);
      break;
    default:
      ButterflyOdd(radix, z, OddRotations);
      break;
  }
}

TComplex StageBaseTwiddle(int span) {
  return UnitRotation(static_cast<double>(cTwoPi / static_cast<Extended>(span)));
}

void ApplyStage(int done, int radix, int rest, TComplex data[]) {
  // The stage's work area lives in automatic storage: no allocation per stage, and nothing
  // is carried from one stage to the next.
  TComplex StageTwiddles[cMaxPrimeFactor];
  TComplex StageVector[cMaxPrimeFactor];
  TComplex OddRotations[cMaxPrimeFactor];

  PrepareOddRotations(radix, OddRotations);
  const int span = done * radix;
  const TComplex BaseTwiddle = StageBaseTwiddle(span);
  TComplex RunningTwiddle = ComplexOf(1, 0);

  for (int d = 0; d < done; ++d) {
    // Twiddles by recurrence, never by a trigonometric call per point; the results depend on
    // the rounding of exactly this sequence of multiplications (the cached plans repeat it).
    if (done > 1) {
      StageTwiddles[0] = ComplexOf(1, 0);
      StageTwiddles[1] = RunningTwiddle;
      for (int b = 2; b < radix; ++b) {
        StageTwiddles[b] = ComplexMul(RunningTwiddle, StageTwiddles[b - 1]);
      }
      RunningTwiddle = ComplexMul(BaseTwiddle, RunningTwiddle);
    }
    const bool twiddled = done > 1 && d > 0;

    for (int g = 0; g < rest; ++g) {
      TComplex* const group = data + d + g * span;
      if (twiddled) {
        StageVector[0] = group[0];
        for (int b = 1; b < radix; ++b) {
          StageVector[b] = ComplexMul(StageTwiddles[b], group[b * done]);
        }
      } else {
        for (int b = 0; b < radix; ++b)
          StageVector[b] = group[b * done];
      }

      RunButterfly(radix, StageVector, OddRotations);

      for (int b = 0; b < radix; ++b)
        group[b * done] = StageVector[b];
    }
  }
}
