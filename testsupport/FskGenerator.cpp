/*
 * Turns bit strings into FSK samples in two steps: frames become a list of tone stretches measured
 * in symbol periods, and that list is rendered sample by sample into 16-bit values. Rendering
 * carries the phase from stretch to stretch and adds the optional echo, carrier, noise and
 * clipping in a fixed order. Separate helpers make random frames, compute the text line expected
 * for a frame, and pack samples as raw bytes or a WAV image. Nothing is kept between calls, so
 * equal arguments describe the same signal.
 */
#include "testsupport/FskGenerator.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

namespace vork3::testsupport {
namespace {

TTone OtherTone(TTone tone) {
  return tone == TTone::Upper ? TTone::Lower : TTone::Upper;
}

// Standard normal values from the standardised mt19937 sequence (Box-Muller), so the noise
// is the same with every standard library.
class TGaussian {
 public:
  explicit TGaussian(std::uint32_t seed) : Random_(seed) {}
  // Each pair of draws yields two independent values: the cosine one is returned at once and the
  // sine one is kept for the next call, so the generator advances only on every second call.
  double Next() {
    if (HasSpare_) {
      HasSpare_ = false;
      return Spare_;
    }
    // The added half keeps the logarithm below finite: a draw of 0 becomes 0.5 / 2^32, which gives
    // a radius of about 6.8, the largest magnitude a value can have.
    const double u1 = (static_cast<double>(Random_()) + 0.5) / 4294967296.0;  // in (0, 1)
    const double u2 = (static_cast<double>(Random_()) + 0.5) / 4294967296.0;
    const double radius = std::sqrt(-2.0 * std::log(u1));
    Spare_ = radius * std::sin(2.0 * std::numbers::pi * u2);
    HasSpare_ = true;
    return radius * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::mt19937 Random_;
  double Spare_ = 0.0;
  bool HasSpare_ = false;
};

// Lowest byte first, whatever the byte order of the machine: 11025 (0x2B11) with a count of 4
// gives 11 2B 00 00.
void AppendLittleEndian(std::string& bytes, std::uint32_t value, int count) {
  for (int k = 0; k < count; ++k)
    bytes.push_back(static_cast<char>((value >> (8 * k)) & 0xff));
}

double ToneFrequency(TTone tone) {
  return tone == TTone::Upper ? cUpperTone : (tone == TTone::Lower ? cLowerTone : 0.0);
}

}  // namespace

// The tone flips before every stretch after the lead, so only lengths carry the bits. With default
// options the single frame "01" gives Lower 8, Upper 1, Lower 2, Upper 8 (tail) and Lower 2
// (close), 21 periods in all.
std::vector<TStretch> FrameStretches(const std::vector<std::string>& frames,
                                     const TFskOptions& options) {
  std::vector<TStretch> stretches;
  TTone tone = options.FirstTone;
  stretches.push_back({tone, options.LeadPeriods});
  for (std::size_t f = 0; f < frames.size(); ++f) {
    if (f > 0) {
      // The gap takes a flip of its own and the next symbol flips again, so the gap stays distinct
      // from the symbols on both sides.
      tone = OtherTone(tone);
      stretches.push_back({tone, options.GapPeriods});
    }
    for (const char bit : frames[f]) {
      if (bit != '0' && bit != '1') throw std::invalid_argument("frame bits must be 0 or 1");
      tone = OtherTone(tone);
      stretches.push_back({tone, bit == '1' ? 2.0 : 1.0});
    }
  }
  tone = OtherTone(tone);
  stretches.push_back({tone, options.TailPeriods});
  if (options.ClosePeriods > 0) stretches.push_back({OtherTone(tone), options.ClosePeriods});
  return stretches;
}

std::vector<std::int16_t> GenerateStretches(const std::vector<TStretch>& stretches,
                                            const TFskOptions& options) {
  // 18.375 samples at the nominal rate; a rate error of 1 percent shortens a period to about
  // 18.19. Stretch borders therefore usually fall between samples.
  const double samplesPerPeriod =
      cGeneratorSampleRate / (cSymbolRate * (1.0 + options.RateErrorPercent / 100.0));
  double totalPeriods = 0.0;
  for (const TStretch& stretch : stretches)
    totalPeriods += stretch.Periods;
  // Rounded up so that a last partial sample interval is still covered: 21 periods are 385.875
  // samples and give 386.
  const auto signalSamples = static_cast<std::size_t>(std::ceil(totalPeriods * samplesPerPeriod));

  // The signal at any time, for the second path: the phase at the start of every stretch.
  std::vector<double> echoStarts;
  std::vector<double> echoPhases;
  if (options.EchoGain != 0.0) {
    double phase = options.StartPhase / (2.0 * std::numbers::pi);
    double start = 0.0;
    for (const TStretch& stretch : stretches) {
      echoStarts.push_back(start);
      echoPhases.push_back(phase);
      const double length = stretch.Periods * samplesPerPeriod;
      if (stretch.Tone != TTone::Silence)
        phase +=
            (ToneFrequency(stretch.Tone) + options.FrequencyOffset) * length / cGeneratorSampleRate;
      // Only the fraction of a cycle matters to the sine; dropping whole cycles keeps the number
      // small and precise in long signals.
      phase -= std::floor(phase);
      start += length;
    }
  }
  // Finds the stretch holding `time` as the last one that starts at or before it. The first starts
  // at 0, so for any time from 0 on the subtraction of 1 cannot go below index 0. Earlier times
  // give 0, which keeps the echo silent until its delay has passed.
  const auto signalAt = [&](double time) {
    if (time < 0.0 || echoStarts.empty()) return 0.0;
    const auto after = std::upper_bound(echoStarts.begin(), echoStarts.end(), time);
    const auto index = static_cast<std::size_t>(after - echoStarts.begin()) - 1;
    if (stretches[index].Tone == TTone::Silence) return 0.0;
    const double frequency = ToneFrequency(stretches[index].Tone) + options.FrequencyOffset;
    const double phase =
        echoPhases[index] + frequency * (time - echoStarts[index]) / cGeneratorSampleRate;
    return options.Amplitude * std::sin(2.0 * std::numbers::pi * phase);
  };
  const double echoDelay = options.EchoDelay * cGeneratorSampleRate;  // in samples

  std::vector<std::int16_t> samples(static_cast<std::size_t>(options.LeadingSilence), 0);
  samples.reserve(samples.size() + signalSamples +
                  static_cast<std::size_t>(options.TrailingSilence));
  TGaussian noise(options.NoiseSeed);

  // The phase, in cycles, at the start of the current stretch; within a stretch it grows
  // linearly with the stretch's frequency from there, so it is continuous at every change,
  // wherever between two samples the change falls.
  double startPhase = options.StartPhase / (2.0 * std::numbers::pi);
  double stretchStart = 0.0;  // in samples from the first signal sample
  std::size_t index = 0;
  for (std::size_t n = 0; n < signalSamples; ++n) {
    const auto time = static_cast<double>(n);
    // A loop, since stretches of zero length or shorter than a sample must be passed within one
    // step. A sample exactly on a border belongs to the later stretch: a lead of 8 periods is 147
    // samples, so sample 147 is the first of the next stretch.
    while (index < stretches.size() &&
           time >= stretchStart + stretches[index].Periods * samplesPerPeriod) {
      const double length = stretches[index].Periods * samplesPerPeriod;
      const TTone tone = stretches[index].Tone;
      const double frequency =
          tone == TTone::Upper ? cUpperTone : (tone == TTone::Lower ? cLowerTone : 0.0);
      // Silence leaves the phase as it was, so a tone after it resumes where the last one stopped.
      if (tone != TTone::Silence) {
        startPhase += (frequency + options.FrequencyOffset) * length / cGeneratorSampleRate;
        startPhase -= std::floor(startPhase);
      }
      stretchStart += length;
      ++index;
    }
    // Past the last stretch there is no tone to read, so the signal ends here.
    if (index >= stretches.size()) break;
    const TTone tone = stretches[index].Tone;
    double value = 0.0;
    if (tone != TTone::Silence) {
      const double frequency =
          (tone == TTone::Upper ? cUpperTone : cLowerTone) + options.FrequencyOffset;
      const double phase = startPhase + frequency * (time - stretchStart) / cGeneratorSampleRate;
      value = options.Amplitude * std::sin(2.0 * std::numbers::pi * phase);
    }
    // The order matters: the echo repeats the clean tone only, without carrier or noise, and the
    // clipping further down acts on the sum of all of them.
    if (options.EchoGain != 0.0) value += options.EchoGain * signalAt(time - echoDelay);
    if (options.CarrierAmplitude != 0.0) {
      const double cycles = options.CarrierFrequency * time / cGeneratorSampleRate;
      value += options.CarrierAmplitude * std::sin(2.0 * std::numbers::pi * cycles);
    }
    if (options.NoiseRms > 0.0) value += options.NoiseRms * noise.Next();
    if (options.ClipLevel > 0.0) value = std::clamp(value, -options.ClipLevel, options.ClipLevel);
    // Limited before the cast, because converting a double outside the 16-bit range is undefined;
    // a peak of 40000 is flattened to 32767.
    value = std::clamp(std::nearbyint(value), -32768.0, 32767.0);
    samples.push_back(static_cast<std::int16_t>(value));
  }
  samples.insert(samples.end(), static_cast<std::size_t>(options.TrailingSilence), 0);
  return samples;
}

std::vector<std::int16_t> GenerateFrames(const std::vector<std::string>& frames,
                                         const TFskOptions& options) {
  return GenerateStretches(FrameStretches(frames, options), options);
}

std::vector<std::string> RandomFrames(int count, std::uint32_t seed, int symbols) {
  // One generator runs through all frames, so with the same seed and symbol count a larger `count`
  // only appends frames. Raw bits are used because the standard fixes the sequence of mt19937 but
  // not the results of its distributions.
  std::mt19937 random(seed);
  std::vector<std::string> frames;
  for (int f = 0; f < count; ++f) {
    std::string bits;
    for (int k = 0; k < symbols; ++k)
      bits.push_back((random() & 1) ? '1' : '0');
    frames.push_back(bits);
  }
  return frames;
}

std::string ExpectedLine(const std::string& bits) {
  if (bits.size() < 32) throw std::invalid_argument("a frame prints from 32 symbols on");
  // `first` counts symbols from 1, and `count` is at most 4 to stay within the 16 digits. Symbols
  // 1, 1, 0, 1 give 1 + 2 + 8 = 11, printed as B.
  const auto digit = [&bits](int first, int count) {
    int value = 0;
    for (int k = 0; k < count; ++k)
      value |= (bits[first - 1 + k] == '1' ? 1 : 0) << k;
    return "0123456789ABCDEF"[value];
  };
  // For 01101001110100101101011000111010 the groups read 7, 1, 3, 4, then 6 and B, so the line
  // ends in "7134-6B".
  std::string line = bits + " : ";
  for (const int first : {8, 5, 2, 13})
    line.push_back(digit(first, 3));
  line.push_back('-');
  line.push_back(digit(21, 4));
  line.push_back(digit(17, 4));
  return line;
}

std::string ToRawBytes(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  bytes.reserve(2 * samples.size());
  for (const std::int16_t sample : samples) {
    AppendLittleEndian(bytes, static_cast<std::uint16_t>(sample), 2);
  }
  return bytes;
}

// Writes a 44-byte header and then the samples. The RIFF size leaves out the first 8 bytes of the
// file, hence 36 + dataBytes: 100 samples are 200 data bytes, a size field of 236 and a file of
// 244 bytes.
std::string ToWavBytes(const std::vector<std::int16_t>& samples) {
  // Has to agree with cGeneratorSampleRate, or players and decoders would see the tones at shifted
  // frequencies.
  constexpr std::uint32_t cRate = 11025;
  const auto dataBytes = static_cast<std::uint32_t>(2 * samples.size());
  std::string bytes = "RIFF";
  AppendLittleEndian(bytes, 36 + dataBytes, 4);
  bytes += "WAVEfmt ";
  AppendLittleEndian(bytes, 16, 4);         // format chunk size
  AppendLittleEndian(bytes, 1, 2);          // PCM
  AppendLittleEndian(bytes, 1, 2);          // mono
  AppendLittleEndian(bytes, cRate, 4);      // samples per second
  AppendLittleEndian(bytes, 2 * cRate, 4);  // bytes per second
  AppendLittleEndian(bytes, 2, 2);          // bytes per sample frame
  AppendLittleEndian(bytes, 16, 2);         // bits per sample
  bytes += "data";
  AppendLittleEndian(bytes, dataBytes, 4);
  return bytes + ToRawBytes(samples);
}

}  // namespace vork3::testsupport
