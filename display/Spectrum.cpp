#include "display/Spectrum.h"

#include <cmath>

#include "transform/FFTs.h"

namespace vork3 {

namespace {

constexpr Extended cPi = 3.14159265358979323846264338327950288L;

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

int ToneColumn(Extended frequency) {
  return static_cast<int>(std::nearbyint(frequency / cBinWidth));
}

TSpectrum::TSpectrum() : SpectrumInput_{}, SpectrumOutput_{} {
  for (int i = 0; i < cSpectrumLength; ++i) {
    WindowWeights_[i] = SineWindowWeight(static_cast<float>(i));
  }
}

void TSpectrum::ComputeLevels(const std::int16_t* history, std::uint16_t* levels) {
  for (int i = 0; i < cSpectrumLength; ++i) {
    const float windowed = static_cast<float>(static_cast<Extended>(WindowWeights_[i]) *
                                              static_cast<Extended>(history[i]));
    SpectrumInput_[i] = ComplexOf(windowed, 0.0f);
  }
  ComplexFFT(SpectrumInput_.data(), SpectrumOutput_.data(), cSpectrumLength);
  for (int k = 0; k < cSpectrumLength; ++k) {
    levels[k] = SpectrumLevel(ComplexAbs(SpectrumOutput_[k]));
  }
}

}  // namespace vork3
