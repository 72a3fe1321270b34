// Sensitivity of both demodulators: random 48-symbol frames through generated impairments,
// counting the frames each decodes exactly and the lines it prints that were never sent.
//
//   robust_sweep [frames]   (300 by default)
//
// Es/N0 is per symbol period: white noise of RMS s spans 0..5512.5 Hz, so with peak A the
// SNR in 3 kHz is (A^2/2)/s^2 * 5512.5/3000, and Es/N0 is that plus 10 log10(3000/600).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/Constants.h"
#include "decoder/Decoder.h"
#include "decoder/robust/RobustDemodulator.h"
#include "testsupport/FskGenerator.h"

namespace {

using vork3::cBlockSamples;
using vork3::testsupport::TFskOptions;

// Generates random frames with known contents, passes them through one impairment at a time and
// gives the same samples to both demodulators, then scores the printed lines against what was
// sent. Run does this for one setting. main calls it first across a range of noise levels, from
// which Crossing interpolates the 50 % and 90 % points, and then for a table of impairments. Ten
// minutes of pure noise follow, fed to the demodulators directly, to count false lines.
// DecodeRobust adds its running time to two globals that the last printed line divides, so that
// line has to come after the Run calls.
constexpr double cAmplitude = 16000.0;
constexpr std::size_t cFrameSymbols = 48;

// Solves the header's formula for the noise RMS at the fixed peak cAmplitude, so it holds only for
// signals of that peak. At 10 dB the SNR in 3 kHz is 10 - 6.99 = 3.01 dB, a ratio of 2.0, and the
// RMS is sqrt(1.28e8 * 1.8375 / 2.0), about 10844.
double NoiseForEsN0(double esN0) {
  const double snr3k = std::pow(10.0, (esN0 - 10.0 * std::log10(3000.0 / 600.0)) / 10.0);
  return std::sqrt(cAmplitude * cAmplitude / 2.0 * (5512.5 / 3000.0) / snr3k);
}

// The inverse of NoiseForEsN0 for the same peak; a change to the peak or bandwidth terms in one
// must be made in the other. The RMS must be above zero, since it is a divisor.
double EsN0ForNoise(double rms) {
  return 10.0 * std::log10(cAmplitude * cAmplitude / 2.0 / (rms * rms) * 5512.5 / 3000.0) +
         10.0 * std::log10(3000.0 / 600.0);
}

// A receiver's 300-2700 Hz audio filter: a windowed-sinc band-pass of 255 taps.
std::vector<std::int16_t> BandLimit(const std::vector<std::int16_t>& samples) {
  constexpr int cTaps = 255;
  // The band edges are in cycles per sample, the unit the sine arguments below expect.
  constexpr double cLow = 300.0 / vork3::cSampleRate;
  constexpr double cHigh = 2700.0 / vork3::cSampleRate;
  std::vector<double> taps(cTaps);
  for (int k = 0; k < cTaps; ++k) {
    // The tap count is odd, so the middle tap k = 127 gives m exactly 0 and the taps are symmetric
    // around it. The filter therefore delays the whole signal by 127 samples.
    const double m = k - (cTaps - 1) / 2.0;
    // At m = 0 the general expression would be 0/0; this is its limit, twice the width of the
    // band.
    const double ideal = m == 0 ? 2 * (cHigh - cLow)
                                : (std::sin(2 * std::numbers::pi * cHigh * m) -
                                   std::sin(2 * std::numbers::pi * cLow * m)) /
                                      (std::numbers::pi * m);
    // A Hamming window: it falls from 1 at the middle tap to 0.08 at both ends, which reduces the
    // ripple that cutting off the endless sinc would cause.
    const double window = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * k / (cTaps - 1));
    taps[k] = ideal * window;
  }
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t n = 0; n < samples.size(); ++n) {
    double sum = 0.0;
    for (int k = 0; k < cTaps; ++k) {
      // Samples before the start count as zero; without the test n - k would wrap around, being
      // unsigned. The output keeps the input's length, so the filter's tail past the last sample
      // is dropped.
      if (n >= static_cast<std::size_t>(k)) sum += taps[k] * samples[n - k];
    }
    // Clamped before the cast because converting an out-of-range double to a 16-bit integer is
    // undefined.
    out[n] = static_cast<std::int16_t>(std::clamp(std::nearbyint(sum), -32768.0, 32767.0));
  }
  return out;
}

struct TCount {
  int Exact = 0;
  int Wrong = 0;
};

// Matches lines to sent frames as a multiset, ignoring order. Each sent frame can be credited
// once: a line sent once but printed twice gives one Exact and one Wrong. Frames that were never
// printed appear in neither count, so Exact has to be read against the number sent.
TCount Count(const std::vector<std::string>& lines, const std::vector<std::string>& frames) {
  std::map<std::string, int> sent;
  for (const std::string& bits : frames)
    ++sent[vork3::testsupport::ExpectedLine(bits)];
  TCount count;
  for (const std::string& line : lines) {
    auto found = sent.find(line);
    if (found != sent.end() && found->second > 0) {
      --found->second;
      ++count.Exact;
    } else {
      ++count.Wrong;
    }
  }
  return count;
}

// Rounds the length up to whole blocks with zeros, and leaves a length that already fits
// unchanged. Both decode loops pass a pointer to a full block, so a shorter last block would be
// read past the end of the vector.
std::vector<std::int16_t> Padded(std::vector<std::int16_t> samples) {
  samples.resize((samples.size() + cBlockSamples - 1) / cBlockSamples * cBlockSamples, 0);
  return samples;
}

std::vector<std::string> DecodeStandard(const std::vector<std::int16_t>& samples) {
  std::vector<std::string> lines;
  vork3::TDecoder decoder([&lines](const std::string& line) { lines.push_back(line); });
  decoder.StartUp();
  // One history buffer serves the whole stream: it starts as silence and is passed to the pipeline
  // again with every block, so it must not be recreated inside the loop.
  std::vector<std::int16_t> history(vork3::cHistorySamples, 0);
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples)
    vork3::RunBlockPipeline(history.data(), samples.data() + start, decoder);
  decoder.Finalize();
  return lines;
}

// Totals over every DecodeRobust call, wall-clock time and length of audio, from which main prints
// the overall speed. The noise-only run at the end does not add to them.
double RobustSeconds = 0.0;
double RobustAudioSeconds = 0.0;

struct TRobustLines {
  std::vector<std::string> All, Passed;  // every line, and those --min-quality 0.7 lets through
};

TRobustLines DecodeRobust(const std::vector<std::int16_t>& samples) {
  TRobustLines lines;
  // The clock starts before construction and stops after Finish, so the demodulator's start-up and
  // final look-ahead are part of the measured time.
  const auto begin = std::chrono::steady_clock::now();
  vork3::TRobustDemodulator demodulator(
      [&lines](const std::string& line, const vork3::TFrameFacts& facts) {
        lines.All.push_back(line);
        if (facts.Quality >= vork3::cRecommendedMinQuality) lines.Passed.push_back(line);
      });
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples)
    demodulator.DecodeBlock(samples.data() + start);
  // Decisions lag the input, so frames near the end may still be pending; without this call they
  // would be missing from the counts.
  demodulator.Finish();
  RobustSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  RobustAudioSeconds += static_cast<double>(samples.size()) / vork3::cSampleRate;
  return lines;
}

struct TResult {
  TCount Standard, Robust, RobustPassed;
};

// One seed drives both the frame contents and the noise, so a setting can be repeated exactly. The
// options are a copy, which leaves the caller's NoiseSeed alone. The filter runs after generation
// and so shapes signal and noise together, as a receiver would.
TResult Run(int frameCount, std::uint32_t seed, TFskOptions options, bool bandLimited) {
  const auto frames =
      vork3::testsupport::RandomFrames(frameCount, seed, static_cast<int>(cFrameSymbols));
  options.NoiseSeed = seed;
  auto samples = vork3::testsupport::GenerateFrames(frames, options);
  if (bandLimited) samples = BandLimit(samples);
  samples = Padded(std::move(samples));
  const TRobustLines robust = DecodeRobust(samples);
  return {Count(DecodeStandard(samples), frames), Count(robust.All, frames),
          Count(robust.Passed, frames)};
}

// The Es/N0 where the fraction of exact frames first reaches `target`, between the measured
// points; NaN when it is never reached.
double Crossing(const std::vector<double>& esN0, const std::vector<double>& fraction,
                double target) {
  for (std::size_t k = 0; k < esN0.size(); ++k) {
    if (fraction[k] >= target) {
      // The target was already met at the lowest level measured, so the result is only an upper
      // bound.
      if (k == 0) return esN0[0];
      // The previous point was below the target and this one is not, so the divisor is positive.
      // With 0.4 at 8.0 dB and 0.6 at 8.5 dB, a target of 0.5 gives t = 0.5 and 8.25 dB. A later
      // dip below the target has no effect.
      const double t = (target - fraction[k - 1]) / (fraction[k] - fraction[k - 1]);
      return esN0[k - 1] + t * (esN0[k] - esN0[k - 1]);
    }
  }
  return std::nan("");
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  // atoi returns 0 for text that is not a number, so this catches that as well as zero and
  // negative counts, which would spoil the fractions below.
  if (frames <= 0) {
    std::fprintf(stderr, "usage: robust_sweep [frames]\n");
    return 2;
  }

  std::printf("White noise, %d random %zu-symbol frames per point, peak %.0f\n", frames,
              cFrameSymbols, cAmplitude);
  std::printf("%8s %10s %10s %10s %10s %10s\n", "Es/N0 dB", "noise RMS", "standard", "wrong",
              "robust", "wrong");
  std::vector<double> points, standardFraction, robustFraction;
  // Steps of 0.5 are exact in binary, so the loop takes 17 points from 5.0 to 13.0. The seed is
  // 1000 plus ten times the level, 1050 to 1130, giving each point its own frames and noise.
  for (double esN0 = 5.0; esN0 <= 13.01; esN0 += 0.5) {
    TFskOptions options;
    options.Amplitude = cAmplitude;
    options.NoiseRms = NoiseForEsN0(esN0);
    const TResult result =
        Run(frames, 1000 + static_cast<std::uint32_t>(esN0 * 10), options, false);
    std::printf("%8.1f %10.0f %10d %10d %10d %10d\n", esN0, options.NoiseRms, result.Standard.Exact,
                result.Standard.Wrong, result.Robust.Exact, result.Robust.Wrong);
    points.push_back(esN0);
    standardFraction.push_back(static_cast<double>(result.Standard.Exact) / frames);
    robustFraction.push_back(static_cast<double>(result.Robust.Exact) / frames);
  }
  std::printf("\nEs/N0 for 50 %% and 90 %% exact frames (the coherent limit: 6.84 / 9.25 dB)\n");
  std::printf("  standard %5.2f / %5.2f dB\n", Crossing(points, standardFraction, 0.5),
              Crossing(points, standardFraction, 0.9));
  std::printf("  robust   %5.2f / %5.2f dB\n\n", Crossing(points, robustFraction, 0.5),
              Crossing(points, robustFraction, 0.9));

  // Each case is the generator's options: its default peak is the sweep's, and every other
  // impairment is off unless named.
  static_assert(TFskOptions{}.Amplitude == cAmplitude);
  struct TCase {
    const char* Name;
    TFskOptions Options;
    bool BandLimited = false;
  };
  // Designated initialisers must follow the order in which the options are declared, so a new
  // entry has to name its fields in that order. The dB figures are relative to the peak: 5060 /
  // 16000 is about 0.316, or -10 dB.
  const TCase cases[] = {
      {"noise RMS 6500", {.NoiseRms = 6500}},
      {"noise RMS 9000", {.NoiseRms = 9000}},
      {"noise RMS 12000", {.NoiseRms = 12000}},
      {"+100 Hz, noise 3000", {.NoiseRms = 3000, .FrequencyOffset = 100}},
      {"-100 Hz, noise 3000", {.NoiseRms = 3000, .FrequencyOffset = -100}},
      {"+200 Hz, noise 3000", {.NoiseRms = 3000, .FrequencyOffset = 200}},
      {"-200 Hz, noise 3000", {.NoiseRms = 3000, .FrequencyOffset = -200}},
      {"+250 Hz, noise 3000", {.NoiseRms = 3000, .FrequencyOffset = 250}},
      {"carrier 1200 Hz 0 dB, noise 3000", {.NoiseRms = 3000, .CarrierAmplitude = 16000}},
      {"carrier 1200 Hz -6 dB, noise 3000", {.NoiseRms = 3000, .CarrierAmplitude = 8000}},
      {"echo 0.5 ms -6 dB, noise 3000", {.NoiseRms = 3000, .EchoGain = 0.5, .EchoDelay = 0.0005}},
      {"clipping 30 %, noise 10000", {.NoiseRms = 10000, .ClipLevel = 0.3 * cAmplitude}},
      {"300-2700 Hz receiver, noise 6500", {.NoiseRms = 6500}, true},
      {"rate +2 %, noise 3000", {.NoiseRms = 3000, .RateErrorPercent = 2}},
      {"rate -3 %, noise 3000", {.NoiseRms = 3000, .RateErrorPercent = -3}},
      {"+200 Hz, noise 9000", {.NoiseRms = 9000, .FrequencyOffset = 200}},
      {"carrier 1200 Hz 0 dB, noise 6500", {.NoiseRms = 6500, .CarrierAmplitude = 16000}},
      {"carrier 1000 Hz 0 dB, noise 3000",
       {.NoiseRms = 3000, .CarrierAmplitude = 16000, .CarrierFrequency = 1000}},
      {"echo 0.5 ms -6 dB, noise 6500", {.NoiseRms = 6500, .EchoGain = 0.5, .EchoDelay = 0.0005}},
      {"echo 1 ms -3 dB, noise 3000", {.NoiseRms = 3000, .EchoGain = 0.7, .EchoDelay = 0.001}},
      {"50 Hz hum -10 dB, noise 6500",
       {.NoiseRms = 6500, .CarrierAmplitude = 5060, .CarrierFrequency = 50}},
      {"peak 400, noise RMS 150", {.Amplitude = 400, .NoiseRms = 150}},
      {"2 s tone first, +200 Hz, noise 3000",
       {.NoiseRms = 3000, .FrequencyOffset = 200, .LeadPeriods = 1200}},
      {"clean", {}},
  };
  std::printf("Impairments, %d frames each\n", frames);
  std::printf("%-36s %9s %6s %9s %6s %9s %6s\n", "case", "standard", "wrong", "robust", "wrong",
              "at 0.7", "wrong");
  std::uint32_t seed = 5000;
  // Seeds count up from 5000 in table order, so inserting a case changes the frames and noise of
  // every case after it; append new ones to keep earlier results comparable.
  for (const TCase& c : cases) {
    const TResult result = Run(frames, seed++, c.Options, c.BandLimited);
    std::printf("%-36s %9d %6d %9d %6d %9d %6d\n", c.Name, result.Standard.Exact,
                result.Standard.Wrong, result.Robust.Exact, result.Robust.Wrong,
                result.RobustPassed.Exact, result.RobustPassed.Wrong);
  }
  // Ten minutes of white noise alone: lines that pass the recommended minimum quality.
  {
    std::mt19937 random(77);
    std::normal_distribution<double> gauss(0.0, 8000.0);
    // Integer division rounds ten minutes down to whole blocks, so the loops below need no
    // padding.
    std::vector<std::int16_t> noise(600 * vork3::cSampleRate / cBlockSamples * cBlockSamples);
    for (std::int16_t& x : noise)
      x = static_cast<std::int16_t>(std::nearbyint(gauss(random)));
    // Nothing was sent here, so every line counted is a false one.
    int standardLines = 0, standardPassed = 0, robustLines = 0, robustPassed = 0;
    {
      vork3::TDecoder decoder([&](const std::string&, const vork3::TFrameFacts& facts) {
        ++standardLines;
        if (facts.Quality >= vork3::cRecommendedMinQuality) ++standardPassed;
      });
      decoder.StartUp();
      std::vector<std::int16_t> history(vork3::cHistorySamples, 0);
      for (std::size_t start = 0; start < noise.size(); start += cBlockSamples)
        vork3::RunBlockPipeline(history.data(), noise.data() + start, decoder);
    }
    // This is processor time, unlike the wall-clock time in DecodeRobust, and it starts after the
    // standard decoder has run, so it covers the robust demodulator alone.
    const std::clock_t begin = std::clock();
    vork3::TRobustDemodulator demodulator([&](const std::string&, const vork3::TFrameFacts& facts) {
      ++robustLines;
      if (facts.Quality >= vork3::cRecommendedMinQuality) ++robustPassed;
    });
    for (std::size_t start = 0; start < noise.size(); start += cBlockSamples)
      demodulator.DecodeBlock(noise.data() + start);
    demodulator.Finish();
    const double cpu = static_cast<double>(std::clock() - begin) / CLOCKS_PER_SEC;
    std::printf("\n10 minutes of white noise (RMS 8000): lines, and lines of quality >= %.1f\n",
                vork3::cRecommendedMinQuality);
    std::printf("  standard %d, %d\n  robust   %d, %d (%.2f s of CPU)\n", standardLines,
                standardPassed, robustLines, robustPassed, cpu);
  }
  // Puts the table's "noise RMS 12000" case on the scale of the first sweep: 2.13 + 6.99 = 9.12
  // dB.
  std::printf("\nEs/N0 of noise RMS 12000: %.2f dB\n", EsN0ForNoise(12000));
  std::printf("robust demodulator: %.0f x real time (wall clock, this run)\n",
              RobustAudioSeconds / RobustSeconds);
  return 0;
}
