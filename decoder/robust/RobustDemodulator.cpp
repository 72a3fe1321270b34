#include "decoder/robust/RobustDemodulator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "common/Constants.h"
#include "decoder/Decoder.h"
#include "transform/FFTs.h"

namespace vork3 {
namespace {

using TComplexD = std::complex<double>;
using TComplexF = std::complex<float>;

constexpr double cRate = cSampleRate;  // samples per second
constexpr double cUpperTone = 1500.0;  // Hz, nominal
constexpr double cLowerTone = 900.0;   // Hz, nominal
constexpr double cPi = std::numbers::pi;
// Samples per symbol period, 11025 / 600 exactly; 8 periods are 147 samples.
constexpr double cPeriod = 147.0 / 8.0;
constexpr int cPeriodPattern = 147;  // samples after which the period grid repeats

// Tone search: a spectrum of two blocks, averaged over blocks, searched within cMaxOffset.
constexpr int cSpectrumLength = 2 * cBlockSamples;
constexpr double cBinHz = cRate / cSpectrumLength;  // about 5.38 Hz
constexpr double cMaxOffset = 300.0;                // Hz either way
constexpr double cSpectrumWeight = 0.25;            // weight of the newest spectrum, at least
// Lines to notch are looked for in the least power each bin had in the spectra of the last
// cSteadySpectra blocks: a carrier is in every one, while the lines that a run of regular
// data makes (all "0", say, puts one midway between the tones) come and go with the data,
// and noise dips now and then.
constexpr int cSteadySpectra = 8;
constexpr int cMinSteadySpectra = 3;  // no notch before this many blocks
// The tones' lines must stand this far above the median of the band to move the estimate.
constexpr double cMinLineProminence = 4.0;
constexpr int cBandLowBin = 56;    // about 300 Hz
constexpr int cBandHighBin = 502;  // about 2700 Hz

// Decisions wait for the spectrum of this many later blocks, so that a signal is tuned from
// its first frame on.
constexpr int cLookAheadBlocks = 2;
constexpr int cInputSamples = (cLookAheadBlocks + 1) * cBlockSamples;

// Notches for steady lines that are not the signal's.
constexpr int cMaxNotches = 2;
constexpr double cNotchRadius = 0.995;      // pole radius: about 17 Hz wide at -3 dB
constexpr int cNotchLowBin = 46;            // lines searched from about 250 Hz to 2200 Hz, where
constexpr int cNotchHighBin = 408;          // their leakage into the tone correlators matters
constexpr int cNotchAroundBins = 16;        // a line is compared with the bins 6 to 16 away
constexpr double cNotchClearHz = 40.0;      // kept off the signal's own lines by this
constexpr double cNotchProminence = 30.0;   // a line this far above its neighbourhood
constexpr double cNotchMinStrength = 0.03;  // and not much weaker than the tones' lines
constexpr double cNotchMoveHz = 0.5;        // a notch is re-tuned when its line moved more

// Sample-level history: cumulative correlator sums and the timing line.
constexpr int cRingSamples = 8192;
constexpr std::uint64_t cRingMask = cRingSamples - 1;
constexpr int cTimingWindow = 18;  // samples of the correlators whose balance shows timing
// Window end of those correlators where they cover exactly one period starting at a boundary.
constexpr double cAlignedWindowEnd = cTimingWindow - 1 + (cPeriod - cTimingWindow) / 2;
constexpr int cTimingHalfSpan = 256;        // samples each side that the timing line sums
constexpr std::uint64_t cTimingPiece = 32;  // samples summed before the rate correction
constexpr double cTimingGain = 0.5;         // share of a measured timing error corrected
constexpr double cRateGain = 0.01;          // share of it that goes into the period length
constexpr double cMinTimingContrast = 0.03;
constexpr double cMaxRateError = 0.03;  // the period length stays within 3 %

// Period-level decisions.
constexpr int cPeriodRing = 256;
constexpr int cStatsHalfSpan = 20;      // periods each side for the noise and amplitudes
constexpr int cReferenceHalfSpan = 16;  // periods each side for a tone's phase reference
constexpr int cMinReferencePeriods = 4;
constexpr double cMinCoherence = 0.6;  // |mean| / mean |.| of a tone's correlations
constexpr int cTraceback = 24;         // periods the Viterbi decisions wait
constexpr int cSurvivorRing = 64;
constexpr double cPowerWeight = 1.0 / 32;  // average of the tones' power for first decisions

// Run-length code: probabilities of the trellis's transitions.
constexpr double cGapStart = 0.02;  // a run of two goes on to a third period
constexpr double cThreeEnds = 0.1;  // a run of three ends there
constexpr double cGapEnds = 0.05;   // a run of four or more ends per period
constexpr int cStates = 8;          // tone (0 lower, 1 upper) x run length 1, 2, 3, >= 4
constexpr int cLongRun = 4;
constexpr std::size_t cMinFrameSymbols = 32;
constexpr std::size_t cReservedSymbols = 1024;
constexpr int cMaxGaps = 16;
// A frame's quality is the product over its periods of each decision's probability: the margin
// of the best path through the decided tone over the best through the other. Near the noise
// the metrics are too sure of themselves (the references and the noise are estimated, not
// known), so margins are scaled down by this factor first; that keeps garbled frames below the
// recommended minimum quality more often.
constexpr double cMetricTrust = 0.5;
// Periods after a decision that its margin looks at: the code ties a period to its neighbours
// within a run or two, and the full traceback gives the same figures at a third more CPU.
constexpr std::uint64_t cMarginSpan = 8;

double LogBesselI0(double x) {
  if (x < 30.0) return std::log(std::cyl_bessel_i(0.0, x));
  return x - 0.5 * std::log(2.0 * cPi * x) + std::log1p(1.0 / (8.0 * x));
}

// ln(1 / (1 + e^-d)), without overflow either way.
double LogSigmoid(double d) {
  return d >= 0 ? -std::log1p(std::exp(-d)) : d - std::log1p(std::exp(d));
}

struct TNotch {
  bool Active = false;
  double Frequency = 0.0;
  double B1 = 0.0, A1 = 0.0, A2 = 0.0;
  double X1 = 0.0, X2 = 0.0, Y1 = 0.0, Y2 = 0.0;

  void Tune(double frequency) {
    const double c = std::cos(2.0 * cPi * frequency / cRate);
    Frequency = frequency;
    B1 = -2.0 * c;
    A1 = -2.0 * cNotchRadius * c;
    A2 = cNotchRadius * cNotchRadius;
    Active = true;
  }
  double Run(double x) {
    const double y = x + B1 * X1 + X2 - A1 * Y1 - A2 * Y2;
    X2 = X1;
    X1 = x;
    Y2 = Y1;
    Y1 = y;
    return y;
  }
};

struct TPeriod {
  double Start = 0.0;  // sample position of the boundary that begins it
  TComplexF Lower, Upper;
  std::uint8_t Rough = 0;  // first decision: 1 upper tone
  double Metric[2] = {0.0, 0.0};
};

}  // namespace

struct TRobustDemodulator::TState {
  TFrameOutput Output;
  std::uint64_t SamplesIn = 0;
  bool Finished = false;

  // Input: the newest blocks, the oldest of them the one to process next.
  std::array<float, cInputSamples> Input{};
  int BlocksHeld = 0;

  // Spectrum.
  std::array<float, cSpectrumLength> Hann{};
  std::array<TComplex, cSpectrumLength> FftIn{}, FftOut{};
  std::array<double, cSpectrumLength / 2> Spectrum{};
  std::array<std::array<float, cSpectrumLength / 2>, cSteadySpectra> RecentSpectra{};
  std::array<double, cSpectrumLength / 2> SteadySpectrum{};
  std::array<double, cSpectrumLength / 2> Scratch{};
  int Spectra = 0;
  double Offset = 0.0;
  std::array<TNotch, cMaxNotches> Notches{};

  // Mixers.
  TComplexD LowerOsc{1.0, 0.0}, UpperOsc{1.0, 0.0};
  TComplexD LowerStep{1.0, 0.0}, UpperStep{1.0, 0.0};
  std::array<TComplexD, cPeriodPattern> LineTable{};
  int PatternIndex = 0;

  // Sample-level ring, indexed by stream position: sums of the samples before it.
  std::vector<TComplexD> LowerSum, UpperSum, TimingLine;
  std::vector<double> ContrastSum;
  std::uint64_t Processed = 0;  // samples through the mixers

  // Timing.
  double Boundary = 0.0;  // start of the next period to measure
  double PeriodLength = cPeriod;

  // Periods.
  std::array<TPeriod, cPeriodRing> Periods{};
  std::uint64_t Observed = 0;  // periods measured
  std::uint64_t Scored = 0;    // periods with metrics, fed to the Viterbi
  double LowerPower = 0.0, UpperPower = 0.0;

  // Viterbi.
  std::array<double, cStates> PathMetric{};
  std::array<std::array<std::uint8_t, cStates>, cSurvivorRing> Survivors{};
  std::array<std::array<double, cStates>, cSurvivorRing> Forward{};  // PathMetric after each period
  std::uint64_t Decided = 0;  // periods handed to the frame assembler
  double LogHalf = std::log(0.5);
  double LogGapStart = std::log(cGapStart), LogNoGap = std::log(1 - cGapStart);
  double LogThreeGoesOn = std::log(1 - cThreeEnds), LogThreeEnds = std::log(cThreeEnds);
  double LogGapGoesOn = std::log(1 - cGapEnds), LogGapEnds = std::log(cGapEnds);

  // Frame assembly.
  bool HaveRun = false;
  int RunTone = 0;
  int RunLength = 0;
  double RunStart = 0.0;
  double RunLogScore = 0.0;
  double FrameLogScore = 0.0;
  bool FrameStartPending = true;
  double FrameStart = 0.0;
  bool SkipToFrameEnd = false;
  std::string Bits, Line;
  std::array<std::uint64_t, cMaxGaps> Gaps{};
  int GapCount = 0;

  explicit TState(TFrameOutput output)
      : Output(std::move(output)),
        LowerSum(cRingSamples),
        UpperSum(cRingSamples),
        TimingLine(cRingSamples),
        ContrastSum(cRingSamples) {
    for (int n = 0; n < cSpectrumLength; ++n)
      Hann[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * cPi * n / cSpectrumLength));
    for (int n = 0; n < cPeriodPattern; ++n)
      LineTable[n] = std::polar(1.0, -2.0 * cPi * n / cPeriod);
    Bits.reserve(cReservedSymbols);
    Line.reserve(cReservedSymbols + 16);
    // The transform builds its tables at the first call of a length.
    ComplexFFT(FftIn.data(), FftOut.data(), cSpectrumLength);
    SetMixers();
  }

  void SetMixers() {
    LowerStep = std::polar(1.0, -2.0 * cPi * (cLowerTone + Offset) / cRate);
    UpperStep = std::polar(1.0, -2.0 * cPi * (cUpperTone + Offset) / cRate);
  }

  // --- Spectrum: tones and notches --------------------------------------------------------

  // Power of a line at `frequency`, whichever of the two nearest bins holds more of it.
  double LinePower(double frequency) const {
    const double bin = frequency / cBinHz;
    const auto k = static_cast<int>(bin);
    if (k < 1 || k + 1 >= static_cast<int>(Spectrum.size())) return 0.0;
    return std::max(Spectrum[k], Spectrum[k + 1]);
  }

  // The frequency of the peak next to `frequency`, between bins.
  static double PeakFrequency(const std::array<double, cSpectrumLength / 2>& spectrum,
                              double frequency) {
    int k = static_cast<int>(std::lround(frequency / cBinHz));
    if (k < 2 || k + 2 >= static_cast<int>(spectrum.size())) return frequency;
    if (spectrum[k - 1] > spectrum[k]) --k;
    if (spectrum[k + 1] > spectrum[k]) ++k;
    const double l = std::log(spectrum[k - 1] + 1e-30);
    const double c = std::log(spectrum[k] + 1e-30);
    const double r = std::log(spectrum[k + 1] + 1e-30);
    const double den = l - 2 * c + r;
    const double shift = den < 0 ? std::clamp(0.5 * (l - r) / den, -0.5, 0.5) : 0.0;
    return (k + shift) * cBinHz;
  }

  void UpdateSpectrum() {
    const float* newest = Input.data() + cInputSamples - cSpectrumLength;
    for (int n = 0; n < cSpectrumLength; ++n)
      FftIn[n] = TComplex{newest[n] * Hann[n], 0.0f};
    ComplexFFT(FftIn.data(), FftOut.data(), cSpectrumLength);
    ++Spectra;
    const double weight = std::max(1.0 / Spectra, cSpectrumWeight);
    auto& recent = RecentSpectra[(Spectra - 1) % cSteadySpectra];
    for (std::size_t k = 0; k < Spectrum.size(); ++k) {
      const double power = static_cast<double>(FftOut[k].Re) * FftOut[k].Re +
                           static_cast<double>(FftOut[k].Im) * FftOut[k].Im;
      Spectrum[k] += weight * (power - Spectrum[k]);
      recent[k] = static_cast<float>(power);
    }
    const int held = std::min(Spectra, cSteadySpectra);
    for (int k = cNotchLowBin - cNotchAroundBins; k <= cNotchHighBin + cNotchAroundBins; ++k) {
      float least = RecentSpectra[0][k];
      for (int b = 1; b < held; ++b)
        least = std::min(least, RecentSpectra[b][k]);
      SteadySpectrum[k] = least;
    }
    const std::size_t band = cBandHighBin - cBandLowBin;
    std::copy_n(Spectrum.begin() + cBandLowBin, band, Scratch.begin());
    std::nth_element(Scratch.begin(), Scratch.begin() + band / 2, Scratch.begin() + band);
    const double median = Scratch[band / 2];
    const double lines = UpdateOffset(median);
    UpdateNotches(lines);
  }

  // Moves the tone estimate to the pair of lines 600 Hz apart that are strongest together;
  // a single line (a carrier) does not count, since the weaker of the pair decides.
  double UpdateOffset(double median) {
    double best = -1.0;
    double bestOffset = Offset;
    for (double offset = -cMaxOffset; offset <= cMaxOffset; offset += 1.0) {
      const double score = std::min(LinePower(cLowerTone + offset), LinePower(cUpperTone + offset));
      if (score > best) {
        best = score;
        bestOffset = offset;
      }
    }
    if (best < cMinLineProminence * median) return best;
    const double lower = PeakFrequency(Spectrum, cLowerTone + bestOffset) - cLowerTone;
    const double upper = PeakFrequency(Spectrum, cUpperTone + bestOffset) - cUpperTone;
    double offset = bestOffset;
    if (std::abs(lower - bestOffset) < 4.0 && std::abs(upper - bestOffset) < 4.0)
      offset = 0.5 * (lower + upper);
    if (std::abs(offset - Offset) > 0.05) {
      Offset = offset;
      SetMixers();
    }
    return best;
  }

  bool NearSignalLine(double frequency) const {
    for (const double line : {300.0, cLowerTone, cUpperTone, 2100.0}) {
      if (std::abs(frequency - line - Offset) < cNotchClearHz) return true;
    }
    return false;
  }

  void UpdateNotches(double signalLines) {
    std::array<double, cMaxNotches> found{};
    std::array<double, cMaxNotches> strength{};
    if (Spectra < cMinSteadySpectra) return;
    for (int k = cNotchLowBin; k <= cNotchHighBin; ++k) {
      const double s = SteadySpectrum[k];
      if (s < SteadySpectrum[k - 1] || s < SteadySpectrum[k + 1]) continue;
      if (s < cNotchMinStrength * signalLines) continue;
      double around = 0.0;
      for (int d = 6; d <= cNotchAroundBins; ++d)
        around += Spectrum[k - d] + Spectrum[k + d];
      around /= 22.0;
      if (s < cNotchProminence * around) continue;
      const double frequency = PeakFrequency(SteadySpectrum, k * cBinHz);
      if (NearSignalLine(frequency)) continue;
      for (int slot = 0; slot < cMaxNotches; ++slot) {
        if (s > strength[slot]) {
          for (int later = cMaxNotches - 1; later > slot; --later) {
            strength[later] = strength[later - 1];
            found[later] = found[later - 1];
          }
          strength[slot] = s;
          found[slot] = frequency;
          break;
        }
      }
    }
    // Keep a notch that still has its line, so that its filter state runs on.
    std::array<bool, cMaxNotches> placed{};
    for (TNotch& notch : Notches) {
      if (!notch.Active) continue;
      bool kept = false;
      for (int slot = 0; slot < cMaxNotches; ++slot) {
        if (strength[slot] > 0 && !placed[slot] && std::abs(found[slot] - notch.Frequency) < 10) {
          if (std::abs(found[slot] - notch.Frequency) > cNotchMoveHz) notch.Tune(found[slot]);
          placed[slot] = true;
          kept = true;
          break;
        }
      }
      if (!kept) notch = TNotch{};
    }
    for (int slot = 0; slot < cMaxNotches; ++slot) {
      if (strength[slot] <= 0 || placed[slot]) continue;
      for (TNotch& notch : Notches) {
        if (!notch.Active) {
          notch.Tune(found[slot]);
          break;
        }
      }
    }
  }

  // --- Samples: notches, mixers, correlator sums, timing line ------------------------------

  void ProcessSamples(const float* samples) {
    for (int i = 0; i < cBlockSamples; ++i) {
      double x = samples[i];
      for (TNotch& notch : Notches) {
        if (notch.Active) x = notch.Run(x);
      }
      const std::uint64_t n = Processed;
      const std::uint64_t next = (n + 1) & cRingMask;
      const std::uint64_t now = n & cRingMask;
      LowerSum[next] = LowerSum[now] + x * LowerOsc;
      UpperSum[next] = UpperSum[now] + x * UpperOsc;
      LowerOsc *= LowerStep;
      UpperOsc *= UpperStep;
      // The balance of the two tones over the last cTimingWindow samples: near 1 where the
      // window holds one tone only, lower where it straddles a tone change.
      const std::uint64_t back = (n + 1 - cTimingWindow) & cRingMask;
      const double lower = std::norm(LowerSum[next] - LowerSum[back]);
      const double upper = std::norm(UpperSum[next] - UpperSum[back]);
      const double total = lower + upper;
      const double contrast = total > 0 ? std::abs(upper - lower) / total : 0.0;
      TimingLine[next] = TimingLine[now] + contrast * LineTable[PatternIndex];
      ContrastSum[next] = ContrastSum[now] + contrast;
      if (++PatternIndex == cPeriodPattern) PatternIndex = 0;
      ++Processed;
    }
    LowerOsc /= std::abs(LowerOsc);
    UpperOsc /= std::abs(UpperOsc);
  }

  TComplexD SumAt(const std::vector<TComplexD>& sums, double position) const {
    const double whole = std::floor(position);
    const auto n = static_cast<std::uint64_t>(whole);
    const double fraction = position - whole;
    const TComplexD a = sums[n & cRingMask];
    return a + fraction * (sums[(n + 1) & cRingMask] - a);
  }

  // The symbol-rate component of the contrast over [lo, hi), in phase at `centre`. The sums
  // run against the nominal period, so with another symbol rate their phase turns along the
  // window; each piece is turned back by the rate estimate before the pieces are added.
  TComplexD TimingLineAround(std::uint64_t lo, std::uint64_t hi, double centre) const {
    const double turn = 2 * cPi * (1.0 / cPeriod - 1.0 / PeriodLength);
    TComplexD line = 0.0;
    for (std::uint64_t a = lo; a < hi; a += cTimingPiece) {
      const std::uint64_t b = std::min(a + cTimingPiece, hi);
      const double middle = 0.5 * static_cast<double>(a + b);
      line += (TimingLine[b & cRingMask] - TimingLine[a & cRingMask]) *
              std::polar(1.0, turn * (middle - centre));
    }
    return line;
  }

  // --- Timing: one period after another ----------------------------------------------------

  void MeasurePeriods(bool finishing) {
    while (true) {
      double next = Boundary + PeriodLength;
      const double end = next + cPeriod / 2 + 2;
      if (end >= static_cast<double>(Processed)) return;
      const double centre = next + cAlignedWindowEnd;
      if (!finishing && centre + cTimingHalfSpan + 1 >= static_cast<double>(Processed)) return;
      const double lowEdge = std::max(0.0, centre - cTimingHalfSpan);
      const double highEdge = std::min(static_cast<double>(Processed), centre + cTimingHalfSpan);
      const auto lo = static_cast<std::uint64_t>(lowEdge);
      const auto hi = static_cast<std::uint64_t>(highEdge);
      const TComplexD line = TimingLineAround(lo, hi, centre);
      const double weight = ContrastSum[hi & cRingMask] - ContrastSum[lo & cRingMask];
      if (weight > 0 && std::abs(line) > cMinTimingContrast * weight) {
        // The contrast peaks at window ends cAlignedWindowEnd after each boundary; the phase
        // of its component at the symbol rate says where they fall.
        const double peak = -std::arg(line) * cPeriod / (2 * cPi);
        double error = peak - cAlignedWindowEnd - next;
        error -= cPeriod * std::nearbyint(error / cPeriod);
        next += cTimingGain * error;
        PeriodLength = std::clamp(PeriodLength + cRateGain * error, cPeriod * (1 - cMaxRateError),
                                  cPeriod * (1 + cMaxRateError));
      }
      TPeriod& period = Periods[Observed % cPeriodRing];
      period.Start = Boundary;
      const TComplexD lower = SumAt(LowerSum, next) - SumAt(LowerSum, Boundary);
      const TComplexD upper = SumAt(UpperSum, next) - SumAt(UpperSum, Boundary);
      period.Lower = TComplexF(lower);
      period.Upper = TComplexF(upper);
      const double lowerPower = std::norm(lower);
      const double upperPower = std::norm(upper);
      // A first decision, each tone against its recent power, for the statistics.
      const bool rough = LowerPower > 0 && UpperPower > 0
                             ? upperPower / UpperPower > lowerPower / LowerPower
                             : upperPower > lowerPower;
      period.Rough = rough ? 1 : 0;
      double& power = rough ? UpperPower : LowerPower;
      const double decided = rough ? upperPower : lowerPower;
      power = power > 0 ? power + cPowerWeight * (decided - power) : decided;
      Boundary = next;
      ++Observed;
    }
  }

  // --- Metrics: per-tone likelihoods of each period ----------------------------------------

  void ScorePeriods(bool finishing) {
    while (Scored < Observed && (finishing || Scored + cStatsHalfSpan < Observed)) {
      ScorePeriod(Scored);
      Step(Scored);
      ++Scored;
      if (Scored > cTraceback) Decide(Scored - cTraceback - 1, Scored);
    }
  }

  void ScorePeriod(std::uint64_t index) {
    const std::uint64_t first = index > cStatsHalfSpan ? index - cStatsHalfSpan : 0;
    const std::uint64_t oldest =
        Observed > cPeriodRing - cTraceback - 8 ? Observed - (cPeriodRing - cTraceback - 8) : 0;
    const std::uint64_t from = std::max(first, oldest);
    const std::uint64_t to = std::min(index + cStatsHalfSpan + 1, Observed);
    double noise = 0.0;
    int noiseCount = 0;
    TComplexD reference[2] = {};
    double magnitude[2] = {0.0, 0.0};
    double power[2] = {0.0, 0.0};
    int count[2] = {0, 0};
    for (std::uint64_t j = from; j < to; ++j) {
      const TPeriod& p = Periods[j % cPeriodRing];
      const int tone = p.Rough;
      const TComplexD present(tone == 1 ? p.Upper : p.Lower);
      const TComplexD absent(tone == 1 ? p.Lower : p.Upper);
      noise += std::norm(absent);
      ++noiseCount;
      const std::uint64_t distance = j > index ? j - index : index - j;
      if (distance == 0 || distance > cReferenceHalfSpan) continue;
      reference[tone] += present;
      magnitude[tone] += std::abs(present);
      power[tone] += std::norm(present);
      ++count[tone];
    }
    double amplitude2[2];
    for (int tone = 0; tone < 2; ++tone)
      amplitude2[tone] = count[tone] > 0 ? power[tone] / count[tone] : 0.0;
    double variance = noiseCount > 0 ? noise / noiseCount : 0.0;
    variance = std::max({variance, 1e-4 * std::max(amplitude2[0], amplitude2[1]), 1.0});

    TPeriod& period = Periods[index % cPeriodRing];
    for (int tone = 0; tone < 2; ++tone) {
      const TComplexD y(tone == 1 ? period.Upper : period.Lower);
      if (count[tone] >= cMinReferencePeriods &&
          std::abs(reference[tone]) >= cMinCoherence * magnitude[tone]) {
        // The phase at every boundary advances by half a cycle whatever the data, so a tone's
        // correlation keeps its phase from period to period.
        const TComplexD r = reference[tone] / static_cast<double>(count[tone]);
        period.Metric[tone] = (2.0 * std::real(y * std::conj(r)) - std::norm(r)) / variance;
      } else {
        double a2 = amplitude2[tone] > 0 ? amplitude2[tone] : amplitude2[1 - tone];
        a2 = std::max(a2 - variance, 0.0);
        const double a = std::sqrt(a2);
        period.Metric[tone] = LogBesselI0(2.0 * std::abs(y) * a / variance) - a2 / variance;
      }
    }
  }

  // --- Viterbi over tone x run length ------------------------------------------------------

  static int State(int tone, int run) { return tone * 4 + run - 1; }

  void Step(std::uint64_t index) {
    const TPeriod& period = Periods[index % cPeriodRing];
    std::array<std::uint8_t, cStates>& survivors = Survivors[index % cSurvivorRing];
    std::array<double, cStates> next{};
    const auto& pm = PathMetric;
    for (int tone = 0; tone < 2; ++tone) {
      const int other = 1 - tone;
      // Run of 1: the other tone's run ended.
      const double candidates[4] = {pm[State(other, 1)] + LogHalf, pm[State(other, 2)] + LogNoGap,
                                    pm[State(other, 3)] + LogThreeEnds,
                                    pm[State(other, 4)] + LogGapEnds};
      int best = 0;
      for (int k = 1; k < 4; ++k) {
        if (candidates[k] > candidates[best]) best = k;
      }
      next[State(tone, 1)] = candidates[best];
      survivors[State(tone, 1)] = static_cast<std::uint8_t>(State(other, best + 1));
      next[State(tone, 2)] = pm[State(tone, 1)] + LogHalf;
      survivors[State(tone, 2)] = static_cast<std::uint8_t>(State(tone, 1));
      next[State(tone, 3)] = pm[State(tone, 2)] + LogGapStart;
      survivors[State(tone, 3)] = static_cast<std::uint8_t>(State(tone, 2));
      const double fromThree = pm[State(tone, 3)] + LogThreeGoesOn;
      const double fromFour = pm[State(tone, 4)] + LogGapGoesOn;
      next[State(tone, 4)] = std::max(fromThree, fromFour);
      survivors[State(tone, 4)] =
          static_cast<std::uint8_t>(fromThree >= fromFour ? State(tone, 3) : State(tone, 4));
      for (int run = 1; run <= 4; ++run)
        next[State(tone, run)] += period.Metric[tone];
    }
    const double top = *std::max_element(next.begin(), next.end());
    for (int s = 0; s < cStates; ++s)
      PathMetric[s] = next[s] - top;
    Forward[index % cSurvivorRing] = PathMetric;
  }

  // One period back through the trellis: `beta` holds the best metric from each state after
  // period `index` to the end of what is scored; it becomes that from each state after
  // period `index` - 1.
  void StepBack(std::uint64_t index, std::array<double, cStates>& beta) const {
    const TPeriod& period = Periods[index % cPeriodRing];
    std::array<double, cStates> ahead{};
    for (int s = 0; s < cStates; ++s)
      ahead[s] = beta[s] + period.Metric[s / 4];
    for (int tone = 0; tone < 2; ++tone) {
      const double toOther = ahead[State(1 - tone, 1)];
      beta[State(tone, 1)] = std::max(toOther + LogHalf, ahead[State(tone, 2)] + LogHalf);
      beta[State(tone, 2)] = std::max(toOther + LogNoGap, ahead[State(tone, 3)] + LogGapStart);
      beta[State(tone, 3)] =
          std::max(toOther + LogThreeEnds, ahead[State(tone, 4)] + LogThreeGoesOn);
      beta[State(tone, 4)] = std::max(toOther + LogGapEnds, ahead[State(tone, 4)] + LogGapGoesOn);
    }
  }

  // Hands periods [Decided, upTo) to the frame assembler, traced back from the best state
  // after period `scored` - 1.
  void Decide(std::uint64_t upTo, std::uint64_t scored) {
    if (upTo <= Decided) return;
    std::array<std::uint8_t, cSurvivorRing> tones{};
    int state = static_cast<int>(std::max_element(PathMetric.begin(), PathMetric.end()) -
                                 PathMetric.begin());
    for (std::uint64_t k = scored; k-- > Decided;) {
      tones[k % cSurvivorRing] = static_cast<std::uint8_t>(state / 4);
      state = Survivors[k % cSurvivorRing][state];
    }
    // How sure each decision is: the best path through the other tone at that period against
    // the best path overall, both up to cMarginSpan periods on (max-log forward-backward).
    // Where the run-length code rules a period's locally likelier tone out, the decision is
    // as sure as the code makes it, not as unsure as that period alone.
    std::array<double, cSurvivorRing> margins{};
    std::array<double, cStates> beta{};
    const std::uint64_t end = std::min(scored, upTo + cMarginSpan);
    for (std::uint64_t k = end; k-- > Decided;) {
      if (k + 1 < end) StepBack(k + 1, beta);
      if (k >= upTo) continue;
      const std::array<double, cStates>& alpha = Forward[k % cSurvivorRing];
      double best[2] = {-HUGE_VAL, -HUGE_VAL};
      for (int s = 0; s < cStates; ++s)
        best[s / 4] = std::max(best[s / 4], alpha[s] + beta[s]);
      const int tone = tones[k % cSurvivorRing];
      margins[k % cSurvivorRing] = best[tone] - best[1 - tone];
    }
    for (std::uint64_t k = Decided; k < upTo; ++k) {
      AddPeriod(tones[k % cSurvivorRing], Periods[k % cPeriodRing].Start,
                LogSigmoid(cMetricTrust * margins[k % cSurvivorRing]));
    }
    Decided = upTo;
  }

  // --- Frames --------------------------------------------------------------------------------

  void AddPeriod(int tone, double start, double logScore) {
    if (GapCount > 0 && start >= static_cast<double>(Gaps[0])) {
      // Audio was lost before this period.
      std::copy(Gaps.begin() + 1, Gaps.begin() + GapCount, Gaps.begin());
      --GapCount;
      Bits.clear();
      FrameLogScore = 0.0;
      HaveRun = false;
      SkipToFrameEnd = true;
      FrameStartPending = true;
    }
    if (HaveRun && tone == RunTone) {
      ++RunLength;
      RunLogScore += logScore;
      if (RunLength == cLongRun) EndFrame();
      return;
    }
    if (HaveRun) {
      if (RunLength == 1) Bits.push_back('0');
      if (RunLength == 2) Bits.push_back('1');
      if (RunLength < cLongRun) FrameLogScore += RunLogScore;
    }
    HaveRun = true;
    RunTone = tone;
    RunLength = 1;
    RunStart = start;
    RunLogScore = logScore;
    if (FrameStartPending) {
      FrameStart = start;
      FrameStartPending = false;
    }
  }

  void EndFrame() {
    if (Bits.size() >= cMinFrameSymbols && !SkipToFrameEnd && Output) {
      TFrameFacts facts;
      facts.StartSample = static_cast<std::uint64_t>(std::max(0.0, std::nearbyint(FrameStart)));
      facts.EndSample = static_cast<std::uint64_t>(std::max(0.0, std::nearbyint(RunStart)));
      facts.Symbols = Bits.size();
      facts.Quality = static_cast<float>(std::exp(FrameLogScore));
      FormatFrameLine(Bits, Line);
      Output(Line, facts);
    }
    Bits.clear();
    FrameLogScore = 0.0;
    SkipToFrameEnd = false;
    FrameStartPending = true;
  }

  // --- Blocks ------------------------------------------------------------------------------

  void Block(const std::int16_t* block) {
    std::copy(Input.begin() + cBlockSamples, Input.end(), Input.begin());
    for (int i = 0; i < cBlockSamples; ++i)
      Input[cInputSamples - cBlockSamples + i] = static_cast<float>(block[i]);
    SamplesIn += cBlockSamples;
    UpdateSpectrum();
    if (BlocksHeld < cLookAheadBlocks) {
      ++BlocksHeld;
      return;
    }
    ProcessSamples(Input.data());
    MeasurePeriods(false);
    ScorePeriods(false);
  }

  void Finish() {
    if (Finished) return;
    Finished = true;
    for (int held = BlocksHeld; held > 0; --held)
      ProcessSamples(Input.data() + (cLookAheadBlocks + 1 - held) * cBlockSamples);
    MeasurePeriods(true);
    ScorePeriods(true);
    Decide(Scored, Scored);
    Bits.clear();
  }
};

TRobustDemodulator::TRobustDemodulator(TFrameOutput frameOutput)
    : State_(std::make_unique<TState>(std::move(frameOutput))) {}

TRobustDemodulator::~TRobustDemodulator() = default;

void TRobustDemodulator::DecodeBlock(const std::int16_t* block) {
  if (!State_->Finished) State_->Block(block);
}

void TRobustDemodulator::DiscardFrame() {
  TState& s = *State_;
  if (s.GapCount == cMaxGaps) --s.GapCount;  // the newest gap stands for the merged ones
  s.Gaps[s.GapCount++] = s.SamplesIn;
}

void TRobustDemodulator::Finish() {
  State_->Finish();
}

std::uint64_t TRobustDemodulator::SamplesDecoded() const {
  return State_->SamplesIn;
}

std::uint64_t TRobustDemodulator::DecidedSamples() const {
  const TState& s = *State_;
  if (s.Finished) return std::numeric_limits<std::uint64_t>::max();
  if (s.Decided == 0) return 0;
  const double end = s.Periods[(s.Decided - 1) % cPeriodRing].Start + cPeriod;
  return static_cast<std::uint64_t>(std::max(0.0, std::floor(end)));
}

double TRobustDemodulator::ToneOffset() const {
  return State_->Offset;
}

}  // namespace vork3
