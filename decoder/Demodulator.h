#pragma once

// The per-block decoding step behind an interface, so that another demodulator can be chosen
// by an option (decoder/robust/MakeDemodulator.h makes either kind).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "decoder/Decoder.h"
#include "decoder/FrameQuality.h"

namespace vork3 {

enum class TDemodulatorKind {
  // The discriminator, smoothing and slicer of decoder/, as the window runs them.
  Standard,
  // decoder/robust/: for signals off tune, near the noise or impaired (--demod robust).
  Robust,
};

class TDemodulator {
 public:
  // Receives each finished frame, on the thread that decodes the block it ends in.
  using TFrameOutput = std::function<void(const std::string& line, const TFrameFacts& facts)>;

  virtual ~TDemodulator() = default;
  // One block: shifts `history` (cHistorySamples values) by one block, stores `block`
  // (cBlockSamples values) as its newer half and decodes it. Allocates nothing.
  virtual void DecodeBlock(std::int16_t* history, const std::int16_t* block) = 0;
  // Audio was lost: the frame in progress is thrown away, not continued with what follows.
  virtual void DiscardFrame() = 0;
  // Samples decoded since the start: the stream position of the next sample.
  virtual std::uint64_t SamplesDecoded() const = 0;
  // The end of the run: an unfinished frame is discarded without output.
  virtual void Finish() = 0;
};

// The decoder's block pipeline, bit for bit as the window runs it.
class TStandardDemodulator final : public TDemodulator {
 public:
  explicit TStandardDemodulator(TFrameOutput output);
  void DecodeBlock(std::int16_t* history, const std::int16_t* block) override;
  void DiscardFrame() override { Decoder_.DiscardFrame(); }
  std::uint64_t SamplesDecoded() const override { return Decoder_.SamplesDecoded(); }
  void Finish() override { Decoder_.Finalize(); }

 private:
  TDecoder Decoder_;
};

}  // namespace vork3
