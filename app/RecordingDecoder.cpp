#include "app/RecordingDecoder.h"

#include <algorithm>
#include <array>
#include <memory>

#include "decoder/Decoder.h"
#include "decoder/SignalFigures.h"

namespace vork3 {
namespace {

// Everything a block needs, allocated once per recording so that a block allocates nothing.
struct TBlockState {
  std::array<std::int16_t, cHistorySamples> History{};
  std::array<std::int16_t, cBlockSamples> Block{};
  TWaterfallRows Rows;
};

}  // namespace

const std::uint8_t* TWaterfallRows::Row(const std::int16_t* history) {
  // Only the drawn bins: the picture shows bins 0..1023 of the 2048.
  Spectrum_.ComputeLevels(history, Levels_.data(), cSpectrumColumns);
  for (int x = 0; x < cSpectrumColumns; ++x)
    Pixels_[x] = static_cast<std::uint8_t>(std::min<std::uint16_t>(Levels_[x], 255));
  return Pixels_.data();
}

void DecodeRecording(TSampleSource& source, TDecodeSink& sink,
                     std::atomic<std::uint64_t>* samplesDone) {
  // The estimator sees the same blocks as the decoder, before it, so that a frame's samples
  // are all there when the frame ends.
  std::unique_ptr<TSignalEstimator> estimator;
  if (sink.WantsFigures()) estimator = std::make_unique<TSignalEstimator>();
  TDecoder decoder([&sink, &estimator](const std::string& line, const TFrameFacts& facts) {
    if (estimator == nullptr) return sink.Line(line, facts);
    TFrameFacts measured = facts;
    measured.Signal = estimator->Figures(facts.StartSample, facts.EndSample);
    sink.Line(line, measured);
  });
  decoder.StartUp();
  const auto state = std::make_unique<TBlockState>();
  const bool rows = sink.WantsRows();
  while (sink.Continue()) {
    const std::size_t count = source.Read(state->Block.data(), state->Block.size());
    if (count == 0) break;
    std::fill(state->Block.begin() + static_cast<long>(count), state->Block.end(), 0);
    if (estimator != nullptr) estimator->Add(state->Block.data(), state->Block.size());
    RunBlockPipeline(state->History.data(), state->Block.data(), decoder);
    if (rows) sink.Row(state->Rows.Row(state->History.data()));
    if (samplesDone != nullptr) samplesDone->fetch_add(count, std::memory_order_relaxed);
    if (count < state->Block.size()) break;
  }
  decoder.Finalize();
}

}  // namespace vork3
