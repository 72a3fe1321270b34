#include "transform/Complexs.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "TransformTestSupport.h"

namespace {

using transform_test::Bits;

TEST(ComplexsTest, OfKeepsBitsAndOrder) {
  const float x = std::bit_cast<float>(0x3EAAAAABu);
  const TComplex z = ComplexOf(x, 0);
  EXPECT_EQ(Bits(z.Re), Bits(x));
  EXPECT_EQ(Bits(z.Im), 0u);  // +0, not -0
  EXPECT_EQ(ComplexOf(1, 0).Re, 1.0f);
  EXPECT_EQ(ComplexOf(1, 0).Im, 0.0f);
}

TEST(ComplexsTest, MulEdgeCases) {
  const TComplex ii = ComplexMul(ComplexOf(0, 1), ComplexOf(0, 1));
  EXPECT_EQ(ii.Re, -1.0f);
  EXPECT_EQ(ii.Im, 0.0f);
  const TComplex z = ComplexOf(-0.3f, 7.25e-3f);
  const TComplex one = ComplexMul(z, ComplexOf(1, 0));
  EXPECT_EQ(one.Re, z.Re);
  EXPECT_EQ(one.Im, z.Im);
}

// (1 + 2^-12)^2 - 1 = 2^-11 + 2^-24 is a float, but the square alone rounds to 1 + 2^-11 in
// float: only a product kept in Extended until after the subtraction gives the exact value.
TEST(ComplexsTest, MulKeepsProductsUntilStored) {
  const float a = 1.0f + 0x1p-12f;
  const TComplex product = ComplexMul(ComplexOf(a, 1), ComplexOf(a, 1));
  EXPECT_EQ(product.Re, 0x1p-11f + 0x1p-24f);
  EXPECT_EQ(product.Im, 2 * a);
}

TEST(ComplexsTest, AbsEdgeCases) {
  EXPECT_EQ(ComplexAbs(ComplexOf(3, 4)), 5.0f);
  EXPECT_EQ(ComplexAbs(ComplexOf(0, 0)), 0.0f);
  EXPECT_EQ(ComplexAbs(ComplexOf(-2, 0)), 2.0f);
  // Squares beyond the float range, on both ends, stay exact in Extended.
  EXPECT_EQ(ComplexAbs(ComplexOf(3 * 0x1p100f, -4 * 0x1p100f)), 5 * 0x1p100f);
  EXPECT_EQ(ComplexAbs(ComplexOf(3 * 0x1p-140f, 4 * 0x1p-140f)), 5 * 0x1p-140f);
}

TEST(ComplexsTest, ScaleEdgeCases) {
  const TComplex z = ComplexOf(-1.7f, 3.3e-5f);
  const TComplex same = ComplexScale(z, 1);
  EXPECT_EQ(Bits(same.Re), Bits(z.Re));
  EXPECT_EQ(Bits(same.Im), Bits(z.Im));
  const TComplex half = ComplexScale(z, 0.5f);
  EXPECT_EQ(half.Re, -0.85f);
  EXPECT_EQ(half.Im, 1.65e-5f);
}

// Add, Sub and Scale are written in plain float. That is the same as rounding the exact
// result to Extended first and to float then, for one operation on two floats; check it over
// random bit patterns of every exponent, subnormals and overflow included.
TEST(ComplexsTest, SingleOperationsRoundLikeExtendedThenFloat) {
  if (!cExtendedIsExact) GTEST_SKIP() << "Extended is not the 64-bit-significand format here";
  std::mt19937 rng(20240611);
  auto randomFloat = [&rng] {
    float v;
    do {
      v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    } while (!std::isfinite(v));
    return v;
  };
  // Half the pairs share a nearby exponent, so that sums cancel and round in every way.
  auto nearby = [&rng](float v) {
    const int shift = static_cast<int>(rng() % 48) - 24;
    return std::ldexp(v, shift) * (rng() % 2 ? 1.0f : -1.0f) + v;
  };
  int mismatches = 0;
  for (int i = 0; i < 200000; ++i) {
    const float a = randomFloat();
    const float b = i % 2 ? randomFloat() : nearby(a);
    if (!std::isfinite(b)) continue;
    const TComplex sum = ComplexAdd(ComplexOf(a, b), ComplexOf(b, a));
    const TComplex difference = ComplexSub(ComplexOf(a, b), ComplexOf(b, a));
    const TComplex scaled = ComplexScale(ComplexOf(a, b), b);
    const long double la = a;
    const long double lb = b;
    mismatches += Bits(sum.Re) != Bits(static_cast<float>(la + lb));
    mismatches += Bits(difference.Re) != Bits(static_cast<float>(la - lb));
    mismatches += Bits(difference.Im) != Bits(static_cast<float>(lb - la));
    mismatches += Bits(scaled.Re) != Bits(static_cast<float>(lb * la));
    mismatches += Bits(scaled.Im) != Bits(static_cast<float>(lb * lb));
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
