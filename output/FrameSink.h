#pragma once

// What every output of a frame router receives (the window's and every loop's): each
// finished frame, the audio decoded and lost, and the end of the run. Outputs are attached
// side by side (standard output, a waterfall picture, a network publisher); each takes what it
// needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "decoder/FrameQuality.h"
#include "output/FrameLog.h"

namespace vork3 {

// A finished frame, valid for the call.
struct TDecodedFrame {
  const std::string& Line;   // the decoder's line: "0110... : 7134-6B"
  const TFrameFacts& Facts;  // its positions, symbols and quality
  // Live input: when the frame's end was captured. Empty for a recording (whose frames are
  // placed by Facts.EndSample) and for live audio whose capture time is not known yet.
  std::optional<TWallTime> Time;
  // Text outputs put this before the line: the input's name and ": " when several inputs are
  // decoded, else empty. (JSON names the input in a field of its own, TLogOptions::FileName.)
  const std::string& Prefix;
  // The channel (1-based) when each channel is decoded on its own, else 0.
  int Channel = 0;
};

class TFrameSink {
 public:
  virtual ~TFrameSink() = default;
  // A frame, as soon as the decoder has finished it.
  virtual void Frame(const TDecodedFrame& frame) = 0;
  // A block went through the decoder: `samples` of the input's audio (fewer than a block for
  // the last block of a recording, completed with silence). `history` is the sample history
  // after it (cHistorySamples values, the newest last), for a waterfall row; valid for the call.
  virtual void Decoded(std::size_t /*samples*/, const std::int16_t* /*history*/) {}
  // Audio that never reached the decoder.
  virtual void Lost(std::uint64_t /*samples*/) {}
  // The run is over: no frame follows.
  virtual void End() {}
  // Whether this output wants each frame's signal figures (TFrameFacts::Signal); the loop
  // measures them when any output attached does.
  virtual bool WantsSignalFigures() const { return false; }
  // Whether this output leaves out frames by their quality; the standard demodulator's frames
  // then take the robust demodulator's second opinion (decoder/robust/QualityCheck.h), which
  // holds them up to half a second and costs about as much CPU again as the decoding.
  virtual bool WantsQualityCheck() const { return false; }
  // Whether this output has failed; the loop stops taking input then, so that the run can
  // end with failure rather than decode into nothing.
  virtual bool Failed() const { return false; }
};

}  // namespace vork3
