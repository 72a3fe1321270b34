#pragma once

#include <cmath>

#include "Precision.h"

// A complex value stored in single precision. Arrays of it are plain contiguous arrays of
// the pair, real part first.
struct TComplex {
  float Re;
  float Im;
};

// Every operation forms its intermediates in Extended and rounds each stored field to float
// once. A single +, - or * of two floats rounded first to Extended (64-bit significand) and
// then to float gives the same bits as rounding straight to float (64 >= 2 * 24 + 2), so
// those operations are written in plain float; the tests check that equivalence.

constexpr TComplex ComplexOf(float re, float im) {
  return TComplex{re, im};
}

constexpr TComplex ComplexAdd(TComplex a, TComplex b) {
  return TComplex{a.Re + b.Re, a.Im + b.Im};
}

constexpr TComplex ComplexSub(TComplex a, TComplex b) {
  return TComplex{a.Re - b.Re, a.Im - b.Im};
}

// The products of two floats are exact in Extended; only the sum and the difference round,
// first to Extended and then to float.
constexpr TComplex ComplexMul(TComplex a, TComplex b) {
  return TComplex{
      static_cast<float>(static_cast<Extended>(a.Re) * b.Re - static_cast<Extended>(a.Im) * b.Im),
      static_cast<float>(static_cast<Extended>(a.Im) * b.Re + static_cast<Extended>(a.Re) * b.Im)};
}

constexpr TComplex ComplexScale(TComplex z, float s) {
  return TComplex{s * z.Re, s * z.Im};
}

// No rescaling before squaring: the squares of any float fit Extended's exponent range.
inline float ComplexAbs(TComplex z) {
  const Extended re = z.Re;
  const Extended im = z.Im;
  return static_cast<float>(std::sqrt(re * re + im * im));
}
