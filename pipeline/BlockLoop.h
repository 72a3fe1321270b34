#pragma once

// The block loop of one channel: samples -> whole blocks -> the frame router -> the attached
// outputs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Constants.h"
#include "decoder/Demodulator.h"
#include "output/FrameSink.h"
#include "pipeline/FrameLoop.h"
#include "pipeline/FrameRouter.h"
#include "pipeline/SampleInput.h"

namespace vork3 {

class TBlockLoop final : public TFrameLoop {
 public:
  // `prefix`: put before each text line (see TDecodedFrame::Prefix).
  explicit TBlockLoop(TDemodulatorKind kind = TDemodulatorKind::Standard, std::string prefix = {});
  // Another channel of `lead`'s input, sharing its outputs (see TFrameRouter).
  TBlockLoop(TBlockLoop& lead, int channel);
  ~TBlockLoop() override;
  TBlockLoop(const TBlockLoop&) = delete;
  TBlockLoop& operator=(const TBlockLoop&) = delete;

  void Attach(TFrameSink& sink) override { Router_.Attach(sink); }
  bool DecodeAvailable(TSampleInput& input) override;
  void DecodeRest() override;
  void Lost(std::uint64_t samples) override { Router_.Lost(samples); }
  void Finish() override { Router_.Finish(); }
  bool Failed() const override { return Router_.Failed(); }
  std::uint64_t SamplesDecoded() const override { return Router_.SamplesDecoded(); }

  TFrameRouter& Router() { return Router_; }

 private:
  // Runs the full block through the router's demodulator; `samples` of it came from the input.
  void DecodeBlock(std::size_t samples);

  TFrameRouter Router_;
  std::array<std::int16_t, cHistorySamples> History_{};
  std::array<std::int16_t, cBlockSamples> Block_{};
  std::size_t Filled_ = 0;
};

}  // namespace vork3
