#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vork3 {

// A frame's tones as measured on its audio (TSignalEstimator, decoder/SignalFigures.h).
struct TSignalFigures {
  float LevelDbfs = 0.0f;  // against a full-scale sine
  float SnrDb = 0.0f;      // against the noise in 3 kHz
  float OffsetHz = 0.0f;   // common shift of both tones from 1500/900 Hz
};

// What the decoder knows about a finished frame besides its line. Positions are sample
// indices from the start of the stream, at the tone changes in the signal.
struct TFrameFacts {
  std::uint64_t StartSample = 0;  // where the stretch of the first symbol began
  std::uint64_t EndSample = 0;    // where the stretch of the last symbol ended
  std::size_t Symbols = 0;
  float Quality = 0.0f;  // 0..1, see TFrameQuality
  // Filled in by whoever feeds a TSignalEstimator beside the demodulator; none otherwise.
  std::optional<TSignalFigures> Signal;
};

// The --min-quality we recommend. On generated signals it keeps every frame of every signal
// that decodes without error (those score 0.75 and up, clean ones 0.95 and up) and drops all
// frames that noise alone makes (below 0.4). Garbled frames of signals buried in noise often
// have a perfect timing; decoder/robust/QualityCheck.h halves their figure.
inline constexpr float cRecommendedMinQuality = 0.7f;

// Watches the sliced levels beside the slicer and judges each frame by how well its stretches
// fit whole symbol periods. A real signal changes tone only at symbol boundaries, so each
// stretch lasts close to a whole number of periods (11025/600 = 18.375 samples) and nothing
// interrupts it; noise that happens to slice into symbols has stretch lengths spread evenly
// between the multiples and short bursts of the other level inside its stretches.
//  - Each stretch is measured together with the one before it (the filters lengthen one tone
//    by about a sample and shorten the other, which cancels in the pair). A pair within
//    2 samples of a whole number of periods scores 1, falling linearly to 0 at 5 samples.
//  - A stretch of three periods (which carries no symbol) scores 0, and so does every burst
//    of 3 to 9 values of the other level (1 or 2 values are the ripple of a tone change).
//  - The quality is the mean score over the frame, less 0.25 for every stretch of three
//    periods and every burst after the first (at least 0). Inside a frame of a real signal
//    either means a symbol was most likely lost or added: noise cut a one-period stretch
//    short enough to vanish between its neighbours, or pushed a burst into a stretch. A mean
//    over some fifty stretches hardly moves for one such fault, yet it garbles the line; a
//    single burst alone is common in frames that decode exactly, so it costs only its share
//    of the mean.
//  - A clean frame scores 0.95 to 1, noise alone below 0.4, whatever the signal's amplitude.
// Only integer counting happens per value; the scoring runs once per stretch.
class TFrameQuality {
 public:
  // Half of a period, as the slicer rounds it: a stretch this long or shorter is a glitch.
  static constexpr int cGlitchValues = 9;

  // One sliced value: its level is upper tone or not.
  void Add(bool upper);
  // The facts of the frame the slicer ends with the current value, of `symbols` symbols;
  // what follows belongs to the next frame.
  TFrameFacts EndFrame(std::size_t symbols);
  // Values seen so far: the position of the next value.
  std::uint64_t Position() const { return Position_; }

 private:
  void CloseStretch(std::uint64_t end);

  std::uint64_t Position_ = 0;
  bool RawUpper_ = false;       // level of the current uninterrupted run of values
  std::uint64_t RawStart_ = 0;  // where that run began
  bool StretchUpper_ = false;   // level of the current stretch (runs merged across glitches)
  std::uint64_t StretchStart_ = 0;
  bool HaveStretch_ = false;      // false until the first run longer than a glitch
  std::uint64_t FrameStart_ = 0;  // start of the first stretch after the last frame end
  std::uint64_t LongStart_ = 0;   // start of the last stretch of four periods or more
  double PreviousLength_ = 0.0;   // length of the stretch before, 0 when it is not scored
  double ScoreSum_ = 0.0;         // scores of the frame's stretches
  std::uint32_t Scored_ = 0;      // stretches and glitches counted in ScoreSum_
  std::uint32_t Bursts_ = 0;      // glitches of 3 to 9 values in the frame
  std::uint32_t Empty_ = 0;       // stretches of three periods in the frame
};

}  // namespace vork3
