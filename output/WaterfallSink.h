#pragma once

#include <array>
#include <cstdint>

#include "display/Spectrum.h"
#include "output/FrameSink.h"
#include "output/WaterfallFile.h"

namespace vork3 {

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

// The waterfall picture as an output: one row per decoded block (a transform per block, so
// attach it only when a picture is asked for). The picture is finished by its owner.
class TWaterfallSink final : public TFrameSink {
 public:
  explicit TWaterfallSink(TWaterfallFile& file) : File_(file) {}
  void Frame(const TDecodedFrame& /*frame*/) override {}
  void Decoded(std::size_t /*samples*/, const std::int16_t* history) override {
    File_.AddRow(Rows_.Row(history));
  }

 private:
  TWaterfallFile& File_;
  TWaterfallRows Rows_;
};

}  // namespace vork3
