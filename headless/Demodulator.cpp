/*
 * Puts the decoder behind the TDemodulator interface: the factory turns a kind into an object,
 * whose decoded frames leave through the output moved into it.
 */
#include "headless/Demodulator.h"

#include <utility>

#include "decoder/Decoder.h"

namespace vork3 {

namespace {

// The decoder's block pipeline, bit for bit as the window runs it.
class TStandardDemodulator final : public TDemodulator {
 public:
  explicit TStandardDemodulator(TFrameOutput output) : Decoder_(std::move(output)) {
    // Started here, so that the first DecodeBlock needs no separate call before it.
    Decoder_.StartUp();
  }
  void DecodeBlock(std::int16_t* history, const std::int16_t* block) override {
    RunBlockPipeline(history, block, Decoder_);
  }
  void DiscardFrame() override { Decoder_.DiscardFrame(); }
  std::uint64_t SamplesDecoded() const override { return Decoder_.SamplesDecoded(); }
  void Finish() override { Decoder_.Finalize(); }

 private:
  TDecoder Decoder_;
};

}  // namespace

std::unique_ptr<TDemodulator> MakeDemodulator(TDemodulatorKind kind,
                                              TDemodulator::TFrameOutput output) {
  switch (kind) {
    // Breaks to the shared return below, so a value outside the enumerators gets the standard one
    // too.
    case TDemodulatorKind::Standard:
      break;
  }
  return std::make_unique<TStandardDemodulator>(std::move(output));
}

}  // namespace vork3
