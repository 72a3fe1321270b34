#pragma once

// Shared by the transform tests: reproducible signals, an independent direct DFT in long
// double, and the tolerance of the single-precision transform against it.

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "transform/Complexs.h"

namespace transform_test {

using Exact = std::complex<long double>;

// Uniform in [-1, 1) on both parts, from the bits of a fixed-seed mt19937 (whose output is
// defined by the standard), so the values are the same on every platform.
inline std::vector<TComplex> RandomSignal(int n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto next = [&rng] { return static_cast<float>(rng() >> 8) * 0x1p-23f - 1.0f; };
  std::vector<TComplex> x(static_cast<std::size_t>(n));
  for (TComplex& v : x) {
    v.Re = next();
    v.Im = next();
  }
  return x;
}

// X[k] = sum over j of x[j] * e^(sign*2*pi*i*j*k/n), evaluated in long double with the
// exponent reduced to j*k mod n so that the roots stay accurate for large n.
inline std::vector<Exact> DirectDft(const std::vector<TComplex>& x, int sign = -1) {
  const int n = static_cast<int>(x.size());
  std::vector<Exact> roots(x.size());
  for (int m = 0; m < n; ++m) {
    const long double angle = 2 * std::numbers::pi_v<long double> * m / n;
    roots[m] = Exact(std::cos(angle), sign * std::sin(angle));
  }
  std::vector<Exact> out(x.size());
  for (int k = 0; k < n; ++k) {
    Exact sum = 0;
    int index = 0;  // j * k mod n
    for (int j = 0; j < n; ++j) {
      sum += Exact(x[j].Re, x[j].Im) * roots[index];
      index += k;
      if (index >= n) index -= n;
    }
    out[k] = sum;
  }
  return out;
}

// Largest error of ComplexFFT's output against the exact DFT for inputs bounded by maxInput.
// Every output sums n terms, and the twiddle of each term is the end of a chain of up to
// about n rounded complex multiplications (the stage recurrences and the rotation table), so
// a term can carry a relative error of order n * eps; n such errors of varying sign add up
// to about sqrt(n) times one. Measured worst cases over lengths up to 11025 stay below a
// quarter to a half of n * sqrt(n) * eps * maxInput; the factor 2 leaves room, while a wrong
// sign, order or twiddle shows as an error of order sqrt(n) * maxInput, far above it.
inline double DftTolerance(int n, double maxInput) {
  const double eps = 0x1p-24;  // unit roundoff of float
  return 2 * eps * n * std::sqrt(static_cast<double>(n)) * maxInput;
}

// Every output within tol of the reference; a NaN or infinity counts as a failure.
inline ::testing::AssertionResult MatchesDft(const std::vector<TComplex>& got,
                                             const std::vector<Exact>& want, double tol) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "size differs";
  std::size_t failures = 0;
  std::size_t first = 0;
  long double worst = 0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const long double error = std::abs(Exact(got[k].Re, got[k].Im) - want[k]);
    if (!(error <= tol)) {
      if (failures++ == 0) first = k;
      if (!(error <= worst)) worst = error;
    }
  }
  if (failures == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << failures << " of " << got.size() << " outputs off by more than " << tol << ", first at "
         << first << " (" << got[first].Re << ", " << got[first].Im << ") instead of "
         << want[first] << ", worst error " << worst;
}

inline std::uint32_t Bits(float v) {
  return std::bit_cast<std::uint32_t>(v);
}

// True when both fields of a and b have the same bits (tells -0 from +0, compares NaNs).
inline bool SameBits(TComplex a, TComplex b) {
  return Bits(a.Re) == Bits(b.Re) && Bits(a.Im) == Bits(b.Im);
}

// A quiet NaN with a payload no computation produces; marks elements that must stay unwritten.
inline constexpr TComplex cSentinel{std::bit_cast<float>(0x7FC0BEEFu),
                                    std::bit_cast<float>(0x7FC0CAFEu)};

}  // namespace transform_test
