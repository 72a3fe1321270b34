#pragma once

// Test signals: continuous-phase two-tone FSK at 11025 samples per second, as a radio
// receiver would deliver it. A frame's bit string becomes stretches that alternate between the
// two tones, one symbol period (1/600 s) for a "0" and two for a "1", with long stretches
// before and after each frame.

#include <cstdint>
#include <string>
#include <vector>

namespace vork3::testsupport {

inline constexpr double cGeneratorSampleRate = 11025.0;  // samples per second
inline constexpr double cUpperTone = 1500.0;             // Hz
inline constexpr double cLowerTone = 900.0;              // Hz
inline constexpr double cSymbolRate = 600.0;             // symbols per second

enum class TTone : std::uint8_t { Upper, Lower, Silence };

// One stretch of constant tone, its length in symbol periods (fractions allowed).
struct TStretch {
  TTone Tone;
  double Periods;
};

struct TFskOptions {
  double Amplitude = 16000.0;     // peak, in sample units; the samples are clipped to 16 bits
  double NoiseRms = 0.0;          // white Gaussian noise on the signal, in sample units
  std::uint32_t NoiseSeed = 1;    // the noise is the same for the same seed
  double FrequencyOffset = 0.0;   // Hz, added to both tones (a mistuned receiver)
  double RateErrorPercent = 0.0;  // symbol rate 600 * (1 + p / 100)
  double StartPhase = 0.0;        // radians, phase of the first sample
  int LeadingSilence = 0;         // samples of digital silence (exact zeros) before the signal
  int TrailingSilence = 0;        // samples of digital silence after the signal
  double LeadPeriods = 8.0;       // long stretch before the first frame
  double GapPeriods = 8.0;        // long stretch between two frames
  double TailPeriods = 8.0;       // long stretch after the last frame
  // Stretch after the tail: a frame prints only when the first period after its long stretch
  // ends, so this closes the last frame. 0 leaves it out.
  double ClosePeriods = 2.0;
  TTone FirstTone = TTone::Lower;  // tone of the lead stretch; the first symbol has the other
  // Impairments of a radio path and receiver, all off by default. A steady carrier (a sine of
  // this peak amplitude and frequency) added to the signal:
  double CarrierAmplitude = 0.0;
  double CarrierFrequency = 1200.0;  // Hz
  // A second path: the signal again, EchoDelay seconds later and EchoGain times as strong.
  double EchoGain = 0.0;
  double EchoDelay = 0.0;
  // Hard clipping of signal, carrier and noise together at this level (sample units); 0 none.
  double ClipLevel = 0.0;
};

// The stretches of the given frames (bit strings of "0" and "1"): lead, the symbols of the
// first frame, a gap, the next frame, ..., the tail and the closing stretch.
std::vector<TStretch> FrameStretches(const std::vector<std::string>& frames,
                                     const TFskOptions& options = {});

// The samples of a sequence of stretches, with the options' amplitude, noise, offset, rate
// error, start phase, silences, carrier, second path and clipping. The phase runs on continuously
// through every tone change, also when a change falls between two samples.
std::vector<std::int16_t> GenerateStretches(const std::vector<TStretch>& stretches,
                                            const TFskOptions& options = {});

// GenerateStretches(FrameStretches(frames, options), options).
std::vector<std::int16_t> GenerateFrames(const std::vector<std::string>& frames,
                                         const TFskOptions& options = {});

// The text line the decoder must print for a frame of at least 32 symbols: the symbols, " : ",
// the digits of symbols 8-10, 5-7, 2-4, 13-15, "-", those of 21-24 and 17-20 (first symbol of
// a group least significant). Written independently of the decoder.
std::string ExpectedLine(const std::string& bits);

// `count` random frames of `symbols` symbols, the same for the same seed: each symbol is the
// lowest bit of the next draw of a 32-bit Mersenne Twister seeded with `seed`.
std::vector<std::string> RandomFrames(int count, std::uint32_t seed, int symbols = 48);

// Samples as raw signed 16-bit little-endian bytes, and as a mono 16-bit WAV file image.
std::string ToRawBytes(const std::vector<std::int16_t>& samples);
std::string ToWavBytes(const std::vector<std::int16_t>& samples);

}  // namespace vork3::testsupport
