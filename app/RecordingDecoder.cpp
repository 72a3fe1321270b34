/*
 * Turns the samples of a source into frame lines and, on request, waterfall rows. Each block goes
 * through RunBlockPipeline, which updates the sample history and feeds the decoder; the decoder's
 * callback delivers the finished lines. With one channel they go straight to the sink, while
 * several channels collect them per block so that they can be ordered across channels. Both paths
 * need StartUp before the first block and Finalize after the last, and take the row only once the
 * pipeline has updated the history.
 */
#include "app/RecordingDecoder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "decoder/Decoder.h"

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
  // The minimum comes before the cast, which would wrap: a level of 300 becomes 255, not 44.
  for (int x = 0; x < cSpectrumColumns; ++x)
    Pixels_[x] = static_cast<std::uint8_t>(std::min<std::uint16_t>(Levels_[x], 255));
  return Pixels_.data();
}

namespace {

// A frame of one channel, held until every channel has decoded the block.
struct TChannelLine {
  int Channel;
  std::string Line;
  TFrameFacts Facts;
};

void DecodeEveryChannel(TSampleSource& source, TDecodeSink& sink,
                        std::atomic<std::uint64_t>* samplesDone) {
  const std::size_t channels = source.Channels();
  std::vector<TChannelLine> lines;
  std::vector<std::unique_ptr<TDecoder>> decoders;
  std::vector<std::unique_ptr<TBlockState>> states;
  for (std::size_t c = 0; c < channels; ++c) {
    const int channel = static_cast<int>(c) + 1;
    // `channel` is captured by value because it ends with this pass of the loop; `lines` is
    // captured by reference and declared before the decoders, so it outlives them.
    decoders.push_back(std::make_unique<TDecoder>(
        [&lines, channel](const std::string& line, const TFrameFacts& facts) {
          lines.push_back({channel, line, facts});
        }));
    decoders.back()->StartUp();
    states.push_back(std::make_unique<TBlockState>());
  }
  std::vector<std::int16_t> interleaved(cBlockSamples * channels);
  auto flush = [&lines, &sink] {
    // Stable, so frames ending on the same sample stay in channel order, the order in which the
    // channels are decoded.
    std::stable_sort(lines.begin(), lines.end(), [](const TChannelLine& a, const TChannelLine& b) {
      return a.Facts.EndSample < b.Facts.EndSample;
    });
    for (const TChannelLine& line : lines)
      sink.Line(line.Line, line.Facts, line.Channel);
    lines.clear();
  };
  const bool rows = sink.WantsRows();
  while (sink.Continue()) {
    const std::size_t count = source.Read(interleaved.data(), cBlockSamples);
    if (count == 0) break;
    for (std::size_t c = 0; c < channels; ++c) {
      TBlockState& state = *states[c];
      // With 2 channels, sample 3 of the second channel (c = 1) is at 3 * 2 + 1 = 7.
      for (std::size_t k = 0; k < count; ++k)
        state.Block[k] = interleaved[k * channels + c];
      // After a short read the tail still holds the previous block's samples.
      std::fill(state.Block.begin() + static_cast<long>(count), state.Block.end(), 0);
      RunBlockPipeline(state.History.data(), state.Block.data(), *decoders[c]);
    }
    flush();
    if (rows) sink.Row(states[0]->Rows.Row(states[0]->History.data()));
    if (samplesDone != nullptr) samplesDone->fetch_add(count, std::memory_order_relaxed);
    // A short block counts as the end and nothing is read after it, so the source must fill each
    // block until its samples run out.
    if (count < cBlockSamples) break;
  }
  for (const std::unique_ptr<TDecoder>& decoder : decoders)
    decoder->Finalize();
  flush();
}

}  // namespace

void DecodeRecording(TSampleSource& source, TDecodeSink& sink,
                     std::atomic<std::uint64_t>* samplesDone) {
  if (source.Channels() > 1) {
    DecodeEveryChannel(source, sink, samplesDone);
    return;
  }
  TDecoder decoder(
      [&sink](const std::string& line, const TFrameFacts& facts) { sink.Line(line, facts, 0); });
  decoder.StartUp();
  const auto state = std::make_unique<TBlockState>();
  const bool rows = sink.WantsRows();
  while (sink.Continue()) {
    const std::size_t count = source.Read(state->Block.data(), state->Block.size());
    if (count == 0) break;
    std::fill(state->Block.begin() + static_cast<long>(count), state->Block.end(), 0);
    RunBlockPipeline(state->History.data(), state->Block.data(), decoder);
    if (rows) sink.Row(state->Rows.Row(state->History.data()));
    // Counts only samples read, not the silence added. Relaxed order is enough for a bare progress
    // count.
    if (samplesDone != nullptr) samplesDone->fetch_add(count, std::memory_order_relaxed);
    if (count < state->Block.size()) break;
  }
  decoder.Finalize();
}

}  // namespace vork3
