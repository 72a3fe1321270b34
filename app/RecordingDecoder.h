#pragma once

// Decoding of one recording, apart from where its samples come from and where its lines go.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "decoder/FrameQuality.h"
#include "display/Spectrum.h"
#include "recording/SampleSource.h"

namespace vork3 {

// Receives what decoding a recording produces, in order.
class TDecodeSink {
 public:
  virtual ~TDecodeSink() = default;
  // A finished frame: its line, what the decoder knows about it, and its channel (1-based)
  // when every channel is decoded on its own, else 0.
  virtual void Line(const std::string& line, const TFrameFacts& facts, int channel) = 0;
  // Whether Row is wanted; the waterfall costs a transform per block.
  virtual bool WantsRows() const { return false; }
  // One row of the waterfall per block: cSpectrumColumns grey values, min(level, 255); of the
  // first channel when each channel is decoded on its own.
  virtual void Row(const std::uint8_t* /*pixels*/) {}
  // False ends the decoding early (the output failed).
  virtual bool Continue() const { return true; }
};

// The waterfall row of a block, from the sample history after it. Its arrays are made once, so
// that a row allocates nothing.
class TWaterfallRows {
 public:
  // cSpectrumColumns grey values, min(level, 255); valid until the next call.
  const std::uint8_t* Row(const std::int16_t* history);

 private:
  TSpectrum Spectrum_;
  std::array<std::uint16_t, cSpectrumLength> Levels_{};
  std::array<std::uint8_t, cSpectrumColumns> Pixels_{};
};

// Decodes `source` to its end with a fresh decoder, block by block as the window does; a last
// short block is completed with silence, and a frame still open at the end is discarded. A
// source of several channels gets a decoder for each; the lines of one block go out in the
// order their frames end.
// Adds the samples decoded to `samplesDone` (for progress) when it is given.
void DecodeRecording(TSampleSource& source, TDecodeSink& sink,
                     std::atomic<std::uint64_t>* samplesDone = nullptr);

}  // namespace vork3
