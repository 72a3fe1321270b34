#include "decoder/SignalFigures.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "transform/FFTs.h"

namespace vork3 {
namespace {

constexpr double cRate = 11025.0;                           // samples per second
constexpr double cBin = cRate / TSignalEstimator::cLength;  // Hz per bin, 10.77
constexpr double cLowerTone = 900.0;                        // Hz
constexpr double cUpperTone = 1500.0;
constexpr double cShift = cUpperTone - cLowerTone;
constexpr double cSearch = 300.0;    // Hz either way of nominal searched for the tones
constexpr double cSideband = 600.0;  // Hz outside the tones that still belong to the signal
constexpr double cGuard = 100.0;     // Hz between the signal's band and the noise measured
constexpr double cBandLow = 300.0;   // the receiver band the noise is measured in
constexpr double cBandHigh = 2700.0;
constexpr double cLeakage = 3e-5;           // signal power per bin outside its band, see Figures
constexpr double cLeakageFloor = 0.01;      // at most this much of the noise measured is left out
constexpr double cNoiseBandwidth = 3000.0;  // Hz the noise is stated in
constexpr double cFullScalePower = 32767.0 * 32767.0 / 2.0;
constexpr double cSnrFloor = -30.0;  // dB
constexpr double cSnrCeiling = 99.0;
constexpr double cLevelFloor = -120.0;  // dBFS, digital silence

constexpr int cFirstBin = static_cast<int>(cBandLow / cBin) + 1;  // 28: first bin above 300 Hz
constexpr int cLastBin = static_cast<int>(cBandHigh / cBin);      // 250: last bin below 2700 Hz
constexpr int cBins = cLastBin - cFirstBin + 1;

// The bin's frequency and back.
constexpr double Frequency(double bin) {
  return bin * cBin;
}

// Where between bins the peak of three neighbouring powers lies, -0.5..0.5 bins from the
// middle one: a parabola through their logarithms, which fits a Hann window's main lobe well.
double PeakOffset(double before, double middle, double after) {
  if (before <= 0.0 || middle <= 0.0 || after <= 0.0) return 0.0;
  const double a = std::log(before);
  const double b = std::log(middle);
  const double c = std::log(after);
  const double curvature = a - 2.0 * b + c;
  if (curvature >= 0.0) return 0.0;
  return std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5);
}

}  // namespace

TSignalEstimator::TSignalEstimator()
    : Ring_(cHistory), Window_(cLength), Input_(cLength), Output_(cLength), Power_(cBins) {
  for (int n = 0; n < cLength; ++n) {
    const double phase = 2.0 * std::numbers::pi * (n + 0.5) / cLength;
    Window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(phase));
  }
  // The transform's tables for this length are made on its first call: here, not on a frame.
  ComplexFFT(Input_.data(), Output_.data(), cLength);
}

void TSignalEstimator::Add(const std::int16_t* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    Ring_[(Position_ + i) % cHistory] = samples[i];
  Position_ += count;
}

void TSignalEstimator::AddSegments(std::uint64_t first, std::uint64_t second, bool pair) {
  for (int n = 0; n < cLength; ++n) {
    const float w = Window_[n];
    Input_[n] = ComplexOf(w * Sample(first + n), pair ? w * Sample(second + n) : 0.0f);
  }
  ComplexFFT(Input_.data(), Output_.data(), cLength);
  // With two real segments x1 + i x2 in one transform Z, |X1[k]|^2 + |X2[k]|^2 is
  // (|Z[k]|^2 + |Z[N-k]|^2) / 2; with one (x2 = 0) the same gives |X1[k]|^2.
  for (int k = cFirstBin; k <= cLastBin; ++k) {
    const TComplex a = Output_[k];
    const TComplex b = Output_[cLength - k];
    Power_[k - cFirstBin] += 0.5 * (double(a.Re) * a.Re + double(a.Im) * a.Im +
                                    double(b.Re) * b.Re + double(b.Im) * b.Im);
  }
}

std::optional<TSignalFigures> TSignalEstimator::Figures(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t oldest = Position_ > cHistory ? Position_ - cHistory : 0;
  end = std::min(end, Position_);
  start = std::max(start, oldest);
  if (Position_ - oldest < static_cast<std::uint64_t>(cLength)) return std::nullopt;
  // The segments: one around the middle of a short span, else spread evenly from its start to
  // its end, overlapping by at least half.
  std::uint64_t first = 0;
  double step = 0.0;
  int segments = 1;
  const std::uint64_t span = end > start ? end - start : 0;
  if (span <= static_cast<std::uint64_t>(cLength)) {
    const std::uint64_t middle = start + span / 2;
    first = middle > oldest + cLength / 2 ? middle - cLength / 2 : oldest;
    first = std::min(first, Position_ - cLength);
  } else {
    const std::uint64_t room = span - cLength;
    segments =
        std::min<int>(cMaxSegments, static_cast<int>((2 * room + cLength - 1) / cLength) + 1);
    step = static_cast<double>(room) / (segments - 1);
    first = start;
  }
  std::fill(Power_.begin(), Power_.end(), 0.0);
  auto segmentStart = [&](int m) {
    return first + static_cast<std::uint64_t>(std::llround(m * step));
  };
  for (int m = 0; m < segments; m += 2)
    AddSegments(segmentStart(m), m + 1 < segments ? segmentStart(m + 1) : 0, m + 1 < segments);
  // One-sided power per bin: for white noise of variance s^2 each bin holds s^2 / (N / 2).
  double windowEnergy = 0.0;
  for (const float w : Window_)
    windowEnergy += double(w) * w;
  const double scale = 2.0 / (cLength * windowEnergy * segments);
  for (double& p : Power_)
    p *= scale;
  auto power = [this](int bin) { return Power_[bin - cFirstBin]; };
  auto powerAt = [this](double bin) {  // linear between bins
    const int k = static_cast<int>(bin);
    const double f = bin - k;
    return (1.0 - f) * Power_[k - cFirstBin] + f * Power_[k + 1 - cFirstBin];
  };

  // The tones: the pair of lines 600 Hz apart whose weaker member is strongest. The product
  // of the two rather than their sum, so that one strong carrier does not pass for a pair.
  const int lowest = static_cast<int>(std::ceil((cLowerTone - cSearch) / cBin));
  const int highest = static_cast<int>((cLowerTone + cSearch) / cBin);
  const double pairBins = cShift / cBin;
  int best = lowest;
  double bestScore = -1.0;
  for (int k = lowest; k <= highest; ++k) {
    const double score = power(k) * powerAt(k + pairBins);
    if (score > bestScore) {
      bestScore = score;
      best = k;
    }
  }
  // Each line's peak between bins, from its highest bin next to the pair found.
  auto refine = [&](double bin, double& peak) {
    int k = static_cast<int>(std::lround(bin));
    if (power(k + 1) > power(k) && power(k + 1) >= power(k - 1))
      ++k;
    else if (power(k - 1) > power(k))
      --k;
    peak = power(k);
    return Frequency(k + PeakOffset(power(k - 1), power(k), power(k + 1)));
  };
  double lowerPeak = 0.0;
  double upperPeak = 0.0;
  const double lowerOffset = refine(best, lowerPeak) - cLowerTone;
  const double upperOffset = refine(best + pairBins, upperPeak) - cUpperTone;
  const double weights = lowerPeak + upperPeak;
  const double offset =
      weights > 0.0 ? (lowerOffset * lowerPeak + upperOffset * upperPeak) / weights : 0.0;

  // Power in the signal's band and noise density outside it.
  const double signalLow = cLowerTone + offset - cSideband;
  const double signalHigh = cUpperTone + offset + cSideband;
  double bandPower = 0.0;
  int bandBins = 0;
  double noisePower = 0.0;
  int noiseBins = 0;
  for (int k = cFirstBin; k <= cLastBin; ++k) {
    const double f = Frequency(k);
    if (f >= signalLow && f <= signalHigh) {
      bandPower += power(k);
      ++bandBins;
    } else if (f < signalLow - cGuard || f > signalHigh + cGuard) {
      noisePower += power(k);
      ++noiseBins;
    }
  }
  // The signal's own sidebands reach past its band at about cLeakage of its power per bin, as
  // much as the noise of a 22 dB signal-to-noise ratio: taken out of the noise measured, so
  // that the figure keeps rising on cleaner signals. With m the mean power of a noise bin and
  // B the power in the band's b bins, the signal S = B - b (m - cLeakage S).
  const double measured = noiseBins > 0 ? noisePower / noiseBins : 0.0;
  double signal = (bandPower - measured * bandBins) / (1.0 - cLeakage * bandBins);
  const double noisePerBin =
      std::max(measured - cLeakage * std::max(signal, 0.0), measured * cLeakageFloor);
  signal = bandPower - noisePerBin * bandBins;
  const double noiseIn3k = noisePerBin / cBin * cNoiseBandwidth;
  // No more power in the band than the noise brings reads as the floor of the signal-to-noise
  // ratio, and the level as that much below the noise.
  signal = std::max(signal, noiseIn3k * std::pow(10.0, cSnrFloor / 10.0));
  TSignalFigures figures;
  figures.OffsetHz = static_cast<float>(offset);
  const double snr = noiseIn3k > 0.0 ? 10.0 * std::log10(signal / noiseIn3k) : cSnrCeiling;
  figures.SnrDb = static_cast<float>(std::clamp(snr, cSnrFloor, cSnrCeiling));
  const double level = signal > 0.0 ? 10.0 * std::log10(signal / cFullScalePower) : cLevelFloor;
  figures.LevelDbfs = static_cast<float>(std::max(level, cLevelFloor));
  return figures;
}

}  // namespace vork3
