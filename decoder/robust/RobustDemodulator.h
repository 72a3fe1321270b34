#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "decoder/FrameQuality.h"

namespace vork3 {

// A second demodulator for the same signal and the same lines, built to decode signals as
// receivers deliver them: off tune, near the noise, with a carrier in the passband, two paths
// or clipping. It estimates the two tones from their spectral lines, notches other narrow
// lines, takes the symbol timing from the signal, correlates each tone over whole symbol
// periods and decides the tone of every period by maximum likelihood over the run-length code,
// coherently where a phase reference holds. Frames, lines and facts follow the standard
// decoder's rules: 1 period "0", 2 periods "1", 3 ignored, 4 or more end the frame, lines
// from 32 symbols on.
//
// Fed whole blocks of cBlockSamples samples at cSampleRate. A frame is emitted about 0.4 s
// of signal after its end (the estimates look ahead of the decisions). After start-up no
// block allocates, except that a frame longer than 1024 symbols grows the texts.
class TRobustDemodulator {
 public:
  using TFrameOutput = std::function<void(const std::string& line, const TFrameFacts& facts)>;

  explicit TRobustDemodulator(TFrameOutput frameOutput);
  ~TRobustDemodulator();
  TRobustDemodulator(const TRobustDemodulator&) = delete;
  TRobustDemodulator& operator=(const TRobustDemodulator&) = delete;

  // One block of cBlockSamples samples, the next in the stream.
  void DecodeBlock(const std::int16_t* block);
  // Audio was lost before the next block: the frame in progress is dropped, and so are the
  // symbols that follow until the next frame end, as the standard decoder does.
  void DiscardFrame();
  // The end of the input: decides what the look-ahead still holds and emits every frame that
  // has ended; an unfinished frame is discarded. Later blocks are ignored.
  void Finish();

  // Samples fed since the start: the stream position of the next sample.
  std::uint64_t SamplesDecoded() const;
  // The stream position up to which every symbol period has been decided. A frame whose
  // long stretch began some periods before it has been emitted, if this demodulator read one.
  std::uint64_t DecidedSamples() const;
  // The current estimate of how far the tones are from 1500 and 900 Hz, in Hz.
  double ToneOffset() const;

 private:
  struct TState;
  std::unique_ptr<TState> State_;
};

}  // namespace vork3
