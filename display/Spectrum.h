#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "common/Precision.h"
#include "transform/Complexs.h"

namespace vork3 {

inline constexpr int cSpectrumLength = 2048;        // transform length: the two newest blocks
inline constexpr int cSpectrumColumns = 1024;       // bins 0..1023 are drawn, up to 5507.1 Hz
inline constexpr float cBinWidth = 5.38330078125f;  // Hz per bin: 11025 / 2048, exact in float

// Weight of sample i in the 2048-sample window: sin(pi * i / 2049). The divisor 2049 makes
// the window slightly asymmetric with no zero at its last sample.
float SineWindowWeight(float i);

// Grey level of a bin magnitude: 60 * log10(1 + 0.005 * m), rounded to nearest, ties to even.
// Not clamped: full-scale input reaches about 320.
std::uint16_t SpectrumLevel(float magnitude);

// SpectrumLevel by table: the magnitudes at which each level begins, found once with the
// formula itself, so a block needs no logarithm (about 0.3 us each in extended precision).
// Gives the same level as SpectrumLevel for every magnitude. A lookup costs the same for
// every magnitude: the float's exponent and leading mantissa bits pick a bucket that holds
// its first level and the start of at most one more.
class TLevelTable {
 public:
  TLevelTable();
  std::uint16_t Level(float magnitude) const {
    // Negative magnitudes and NaN have bits above the top too.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(magnitude);
    if (!Exact_ || bits >= cTopBits) return SpectrumLevel(magnitude);
    const TBucket& bucket = Buckets_[bits >> cBucketShift];
    return static_cast<std::uint16_t>(bucket.Level + (bits >= bucket.NextStart ? 1 : 0));
  }
  // Whether the table is in use; false only if the formula turned out not to rise
  // monotonically around some level, in which case Level evaluates the formula.
  bool Exact() const { return Exact_; }
  // The smallest magnitude of each level 1, 2, ... up to the table's top.
  const std::vector<float>& LevelStarts() const { return LevelStarts_; }

  // Float bits dropped from a magnitude to find its bucket.
  static constexpr int cBucketShift = 18;
  // The table covers magnitudes below 1e8 (these bits); a 2048-point transform of 16-bit
  // samples stays below 2048 * 32768 = 6.7e7, so larger ones (impossible from real input) use
  // the formula.
  static constexpr std::uint32_t cTopBits = 0x4CBEBC20u;

 private:
  struct TBucket {
    std::uint32_t NextStart;  // bits of the next level's start within the bucket, else above it
    std::uint16_t Level;      // level of the bucket's smallest magnitude
  };
  std::vector<float> LevelStarts_;
  std::vector<TBucket> Buckets_;
  bool Exact_ = false;
};

// The same bits as ComplexAbs(z), mostly without extended precision: the root is formed in
// double and taken from the extended form only where the two could round differently.
float BinMagnitude(TComplex z);

// Column of the waterfall that shows the given tone frequency (Hz), as the tone markers use it.
int ToneColumn(Extended frequency);

// Turns the last two blocks of samples into one row of grey levels. Holds the transform
// arrays so that a block allocates nothing.
class TSpectrum {
 public:
  TSpectrum();

  // history: 2048 samples, oldest first. levels: one entry for each of the first `bins` bins
  // (all 2048 by default; a picture of the drawn columns needs only the first 1024).
  void ComputeLevels(const std::int16_t* history, std::uint16_t* levels,
                     int bins = cSpectrumLength);

  const std::array<TComplex, cSpectrumLength>& SpectrumInput() const { return SpectrumInput_; }
  const std::array<TComplex, cSpectrumLength>& SpectrumOutput() const { return SpectrumOutput_; }

 private:
  // The window does not change, so its weights are computed once rather than per block; the
  // values are the same SineWindowWeight gives.
  std::array<float, cSpectrumLength> WindowWeights_;
  TLevelTable Levels_;
  std::array<TComplex, cSpectrumLength> SpectrumInput_;
  std::array<TComplex, cSpectrumLength> SpectrumOutput_;
};

}  // namespace vork3
