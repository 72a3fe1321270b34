#pragma once

#include <array>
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
// Gives the same level as SpectrumLevel for every magnitude.
class TLevelTable {
 public:
  TLevelTable();
  std::uint16_t Level(float magnitude) const;
  // Whether the table is in use; false only if the formula turned out not to rise
  // monotonically around some level, in which case Level evaluates the formula.
  bool Exact() const { return Exact_; }
  // The smallest magnitude of each level 1, 2, ... up to the table's top.
  const std::vector<float>& LevelStarts() const { return LevelStarts_; }

 private:
  std::vector<float> LevelStarts_;
  bool Exact_ = false;
};

// Column of the waterfall that shows the given tone frequency (Hz), as the tone markers use it.
int ToneColumn(Extended frequency);

// Turns the last two blocks of samples into one row of grey levels. Holds the transform
// arrays so that a block allocates nothing.
class TSpectrum {
 public:
  TSpectrum();

  // history: 2048 samples, oldest first. levels: 2048 entries, one per bin.
  void ComputeLevels(const std::int16_t* history, std::uint16_t* levels);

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
