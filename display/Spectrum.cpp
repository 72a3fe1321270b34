#include "display/Spectrum.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include "transform/FFTs.h"

namespace vork3 {

namespace {

constexpr Extended cPi = 3.14159265358979323846264338327950288L;

constexpr float cLevelTableTop = 1.0e8f;
static_assert(std::bit_cast<std::uint32_t>(cLevelTableTop) == TLevelTable::cTopBits);

float FloatOfBits(std::uint32_t bits) {
  return std::bit_cast<float>(bits);
}
std::uint32_t BitsOfFloat(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

}  // namespace

float SineWindowWeight(float i) {
  const Extended angle = (cPi * i) / 2049;
  return static_cast<float>(std::sin(angle));
}

std::uint16_t SpectrumLevel(float magnitude) {
  const Extended base = static_cast<Extended>(magnitude) * 0.005L + 1;
  const Extended squared = base * base;
  const Extended level = std::log10(squared) * 30;
  return static_cast<std::uint16_t>(std::nearbyint(level));
}

TLevelTable::TLevelTable() {
  // Non-negative floats are ordered like their bit patterns, so each start is found by a
  // binary search over the bits.
  const std::uint32_t topBits = BitsOfFloat(cLevelTableTop);
  const int topLevel = SpectrumLevel(cLevelTableTop);
  std::uint32_t low = 0;
  for (int level = 1; level <= topLevel; ++level) {
    std::uint32_t high = topBits;  // SpectrumLevel(high) >= level
    while (low < high) {
      const std::uint32_t middle = low + (high - low) / 2;
      if (SpectrumLevel(FloatOfBits(middle)) >= level) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    LevelStarts_.push_back(FloatOfBits(low));
  }
  // The search presumes the computed formula never falls as the magnitude rises. Away from a
  // level's start its value is far from any rounding boundary, so that presumption matters
  // only at the starts: check the neighbours of each.
  Exact_ = true;
  for (int level = 1; level <= topLevel; ++level) {
    const std::uint32_t start = BitsOfFloat(LevelStarts_[level - 1]);
    if (start > 0 && SpectrumLevel(FloatOfBits(start - 1)) >= level) Exact_ = false;
    if (SpectrumLevel(FloatOfBits(start)) < level) Exact_ = false;
    if (SpectrumLevel(FloatOfBits(start + 1)) < level) Exact_ = false;
  }

  // Buckets below the top; levels are at least a bucket apart (about 0.8 levels span the
  // widest), so each bucket holds at most one start, which the loop confirms.
  const std::uint32_t bucketCount = (topBits >> cBucketShift) + 1;
  Buckets_.assign(bucketCount, TBucket{UINT32_MAX, 0});
  std::size_t next = 0;  // index of the first start at or above the bucket
  for (std::uint32_t j = 0; j < bucketCount && Exact_; ++j) {
    const std::uint32_t first = j << cBucketShift;
    const std::uint32_t end = (j + 1) << cBucketShift;
    while (next < LevelStarts_.size() && BitsOfFloat(LevelStarts_[next]) <= first)
      ++next;
    Buckets_[j].Level = static_cast<std::uint16_t>(next);
    if (next < LevelStarts_.size() && BitsOfFloat(LevelStarts_[next]) < end) {
      Buckets_[j].NextStart = BitsOfFloat(LevelStarts_[next]);
      if (next + 1 < LevelStarts_.size() && BitsOfFloat(LevelStarts_[next + 1]) < end) {
        Exact_ = false;
      }
    }
  }
}

float BinMagnitude(TComplex z) {
  // The squares of two floats are exact in double and only their sum rounds, so the double
  // root is within 1.5 units of its last place of the exact root, and the extended root far
  // closer. Both then round to the same float unless the exact root lies within those units
  // of a point halfway between two floats: the root's low 29 bits, which the float drops, say
  // how far it is. Tiny (subnormal float) and non-finite roots also take the plain path.
  constexpr std::uint64_t cDropped = (std::uint64_t{1} << 29) - 1;  // bits float drops
  constexpr std::uint64_t cHalfway = std::uint64_t{1} << 28;
  constexpr std::uint64_t cMargin = 4;  // units of the root's last place
  const double re = z.Re;
  const double im = z.Im;
  const double root = std::sqrt(re * re + im * im);
  const std::uint64_t low = std::bit_cast<std::uint64_t>(root) & cDropped;
  const std::uint64_t distance = low > cHalfway ? low - cHalfway : cHalfway - low;
  if (distance > cMargin && (root >= FLT_MIN || root == 0) && root <= DBL_MAX)
    return static_cast<float>(root);
  return ComplexAbs(z);
}

int ToneColumn(Extended frequency) {
  return static_cast<int>(std::nearbyint(frequency / cBinWidth));
}

TSpectrum::TSpectrum() : SpectrumInput_{}, SpectrumOutput_{} {
  for (int i = 0; i < cSpectrumLength; ++i) {
    WindowWeights_[i] = SineWindowWeight(static_cast<float>(i));
  }
}

void TSpectrum::ComputeLevels(const std::int16_t* history, std::uint16_t* levels, int bins) {
  for (int i = 0; i < cSpectrumLength; ++i) {
    // A float weight (24 bits) times a 16-bit sample is exact in double, so it rounds to the
    // float the extended product gives.
    const float windowed = static_cast<float>(static_cast<double>(WindowWeights_[i]) * history[i]);
    SpectrumInput_[i] = ComplexOf(windowed, 0.0f);
  }
  ComplexFFT(SpectrumInput_.data(), SpectrumOutput_.data(), cSpectrumLength);
  const int count = std::clamp(bins, 0, cSpectrumLength);
  for (int k = 0; k < count; ++k) {
    levels[k] = Levels_.Level(BinMagnitude(SpectrumOutput_[k]));
  }
}

}  // namespace vork3
