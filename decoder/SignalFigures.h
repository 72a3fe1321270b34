#pragma once

// How strong a frame's tones were, how far above the noise and how far off tune, measured on
// the audio itself beside whichever demodulator decodes it.
//
// Definitions (docs/tuning.md uses the same words):
//  - offset_hz: the two tones' common shift from 1500/900 Hz. Found as the pair of spectral
//    lines 600 Hz apart within +-300 Hz of nominal whose weaker line is strongest (both tones
//    keep a steady phase across a frame, so each shows as a narrow line), refined between
//    bins and weighted by the lines' strength.
//  - level_dbfs: the tones' power P against a full-scale sine (peak 32767, power 32767^2 / 2):
//    10 log10(P / (32767^2 / 2)). P is the power in the signal's band, from 600 Hz below the
//    lower tone to 600 Hz above the upper one (offset included; the first spectral nulls of
//    this keying), less the noise in that band.
//  - snr_db: P against the noise in a 3 kHz bandwidth, 10 log10(P / (N0 * 3000 Hz)), N0 being
//    the mean noise density in 300-2700 Hz outside the signal's band and a guard of 100 Hz,
//    less the signal's own sidebands there (about 3e-5 of P per 10.8 Hz bin). White noise of
//    RMS s over the whole 0-5512.5 Hz gives N0 = s^2 / 5512.5. Es/N0 per symbol period
//    (1/600 s) is snr_db + 7.0 dB. Kept within -30..99 dB: -30 when the band holds no more
//    power than the noise, 99 without any noise; above about 30 dB it only says "clean".
// Spectra are averaged Hann-windowed 1024-point transforms over the frame's span (segments
// overlapping by at least half; a span shorter than that is widened around its middle), two
// real segments per complex transform.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "decoder/FrameQuality.h"
#include "transform/Complexs.h"

namespace vork3 {

// Fed the same blocks as a demodulator, in stream order; asked for the figures of a frame's
// sample span when the frame ends. Holds the last cHistory samples; all memory is taken by
// the constructor, so feeding and asking allocate nothing.
class TSignalEstimator {
 public:
  static constexpr std::size_t cHistory = 65536;  // about 5.9 s at 11025 samples/s
  static constexpr int cLength = 1024;            // transform length
  static constexpr int cMaxSegments = 16;         // a longer frame is sampled, not covered

  TSignalEstimator();

  // The next `count` samples of the stream.
  void Add(const std::int16_t* samples, std::size_t count);
  // Samples fed so far: the stream position of the next one.
  std::uint64_t Position() const { return Position_; }
  // The figures over the samples [start, end), as far as they are still held (an older start
  // is moved up). A span shorter than one transform is widened to one around its middle; with
  // fewer than cLength samples held there is nothing.
  std::optional<TSignalFigures> Figures(std::uint64_t start, std::uint64_t end);

 private:
  // Adds the power spectra of the segments starting at `first` and, when `pair`, `second`.
  void AddSegments(std::uint64_t first, std::uint64_t second, bool pair);
  float Sample(std::uint64_t position) const { return Ring_[position % cHistory]; }

  std::vector<std::int16_t> Ring_;
  std::uint64_t Position_ = 0;
  std::vector<float> Window_;
  std::vector<TComplex> Input_;
  std::vector<TComplex> Output_;
  std::vector<double> Power_;  // power per bin of 300-2700 Hz, summed over segments
};

}  // namespace vork3
