#include "decoder/robust/MakeDemodulator.h"

#include <algorithm>
#include <utility>

#include "common/Constants.h"
#include "decoder/Decoder.h"
#include "decoder/robust/QualityCheck.h"
#include "decoder/robust/RobustDemodulator.h"

namespace vork3 {

namespace {

// The standard pipeline, its frames held for the robust demodulator's second opinion on their
// quality.
class TCheckedStandardDemodulator final : public TDemodulator {
 public:
  explicit TCheckedStandardDemodulator(TFrameOutput output)
      : Check_(std::move(output)),
        Decoder_([this](const std::string& line, const TFrameFacts& facts) {
          Check_.Frame(line, facts);
        }) {
    Decoder_.StartUp();
  }
  void DecodeBlock(std::int16_t* history, const std::int16_t* block) override {
    RunBlockPipeline(history, block, Decoder_);
    Check_.Block(block);
  }
  void DiscardFrame() override {
    Decoder_.DiscardFrame();
    Check_.DiscardFrame();
  }
  std::uint64_t SamplesDecoded() const override { return Decoder_.SamplesDecoded(); }
  void Finish() override {
    Decoder_.Finalize();
    Check_.Finish();
  }

 private:
  TQualityCheck Check_;
  TDecoder Decoder_;
};

// The robust demodulator; the history is shifted as the standard pipeline does, for the
// waterfall.
class TRobustBlockDemodulator final : public TDemodulator {
 public:
  explicit TRobustBlockDemodulator(TFrameOutput output) : Demodulator_(std::move(output)) {}
  void DecodeBlock(std::int16_t* history, const std::int16_t* block) override {
    std::copy_n(history + cBlockSamples, cBlockSamples, history);
    std::copy_n(block, cBlockSamples, history + cBlockSamples);
    Demodulator_.DecodeBlock(block);
  }
  void DiscardFrame() override { Demodulator_.DiscardFrame(); }
  std::uint64_t SamplesDecoded() const override { return Demodulator_.SamplesDecoded(); }
  // The frames that have ended are still in the look-ahead: they come out here.
  void Finish() override { Demodulator_.Finish(); }

 private:
  TRobustDemodulator Demodulator_;
};

}  // namespace

std::unique_ptr<TDemodulator> MakeDemodulator(TDemodulatorKind kind,
                                              TDemodulator::TFrameOutput output,
                                              bool checkQuality) {
  switch (kind) {
    case TDemodulatorKind::Standard:
      if (checkQuality) return std::make_unique<TCheckedStandardDemodulator>(std::move(output));
      break;
    case TDemodulatorKind::Robust:
      return std::make_unique<TRobustBlockDemodulator>(std::move(output));
  }
  return std::make_unique<TStandardDemodulator>(std::move(output));
}

}  // namespace vork3
