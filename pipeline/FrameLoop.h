#pragma once

// What a driver without a window runs: samples from an input, whole blocks through the frame
// router, frames to the attached outputs; the same for one channel or several.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "decoder/Demodulator.h"
#include "output/FrameSink.h"
#include "pipeline/SampleInput.h"

namespace vork3 {

class TFrameLoop {
 public:
  virtual ~TFrameLoop() = default;

  // Adds an output; before the first block. Every output gets every frame and hook, in the
  // order attached. When it wants signal figures, every frame's facts carry them; when it
  // filters by quality, the standard demodulator's frames get the second opinion.
  virtual void Attach(TFrameSink& sink) = 0;
  // Takes what `input` has now and decodes every block it completes. A gap throws away the
  // part of a block before it and the frame it cut. Returns when the input has nothing more
  // now (true) or an output has failed (false).
  virtual bool DecodeAvailable(TSampleInput& input) = 0;
  // The end of a recording: the part of a block still open is completed with silence and
  // decoded.
  virtual void DecodeRest() = 0;
  // Tells the outputs about audio that never reached the loop.
  virtual void Lost(std::uint64_t samples) = 0;
  // Ends the run: an unfinished frame is discarded, then the outputs' End. Once.
  virtual void Finish() = 0;
  // Whether an output has failed.
  virtual bool Failed() const = 0;
  // The audio decoded so far (of one channel), in samples.
  virtual std::uint64_t SamplesDecoded() const = 0;
};

// The loop of an input of `channels` channels: one block loop for a single channel, else the
// channels side by side (an input that delivers interleaved frames). `prefix`: put before each
// text line (see TDecodedFrame::Prefix).
std::unique_ptr<TFrameLoop> MakeFrameLoop(std::size_t channels, TDemodulatorKind kind,
                                          const std::string& prefix);

}  // namespace vork3
