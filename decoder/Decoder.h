#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/Constants.h"
#include "decoder/Filters.h"
#include "decoder/FrameQuality.h"

namespace vork3 {

// InputRing and ToneDifference: 16 values carried over from the previous block, then the block.
inline constexpr int cRingLength = cWindowLength + cBlockSamples;

// Level of one sliced value. None exists only before the first value has been sliced.
enum class TLevel : std::uint8_t { None, Zero, One };

// The digit of a group of three or four symbols "0"/"1", first symbol least significant:
// '0'..'9', then 'A'..'F' for 10 to 15.
char BitGroupToDigit(std::string_view group);

// Appends the digits of a frame of at least 32 symbols "0"/"1": those of symbols 8-10, 5-7,
// 2-4, 13-15 (counted from 1 at the oldest), "-", those of 21-24 and 17-20.
void AppendFrameDigits(std::string_view bits, std::string& text);
// The line of a frame: its symbols, " : " and its digits. `line` keeps its capacity.
void FormatFrameLine(std::string_view bits, std::string& line);

// The decoder core: discriminator, smoothing filter, symbol slicer and frame formatter.
// One object holds all state, so two decoders can run side by side; every finished frame of
// at least 32 symbols goes to the line-output callback, or to the frame-output callback with
// its facts (positions, symbol count, quality).
class TDecoder {
 public:
  using TLineOutput = std::function<void(const std::string& line)>;
  using TFrameOutput = std::function<void(const std::string& line, const TFrameFacts& facts)>;

  // All state zero or initial, as at program start; StartUp fills settings and tables.
  explicit TDecoder(TLineOutput lineOutput);
  explicit TDecoder(TFrameOutput frameOutput);
  // Ends the run like program exit: an unfinished frame is discarded without output.
  ~TDecoder();
  TDecoder(const TDecoder&) = delete;
  TDecoder& operator=(const TDecoder&) = delete;

  // Settings, SamplesPerBit, tone tables and smoothing weights, in that order. Runs once.
  void StartUp();
  // Discriminator, input carry, smoothing, carry of the differences, slicer: over the block
  // that RunBlockPipeline has stored in InputRing[16..1039].
  void DecodeBlock();
  // Empties DecodedText, then LineBits, discarding an unfinished frame. Called at exit.
  void Finalize();

  // One slicer step for one smoothed value (DecodeBlock's step 5 calls it per value).
  void SliceValue(float value);

  void BuildToneTables(std::uint16_t center, std::uint16_t shift);
  void BuildSmoothingWeights();

  // Samples decoded since the start: the stream position of the next sample.
  std::uint64_t SamplesDecoded() const { return Quality_.Position(); }

  std::uint16_t CenterFrequency() const { return CenterFrequency_; }
  std::uint16_t FrequencyShift() const { return FrequencyShift_; }
  std::uint16_t BaudRate() const { return BaudRate_; }
  std::uint16_t SamplesPerBit() const { return SamplesPerBit_; }

  const std::array<float, 2 * cWindowLength>& ToneTables() const { return ToneTables_; }
  const std::array<float, cWindowLength>& SmoothingWeights() const { return SmoothingWeights_; }
  const std::array<float, cRingLength>& InputRing() const { return InputRing_; }
  const std::array<float, cRingLength>& ToneDifference() const { return ToneDifference_; }
  const std::array<float, cBlockSamples>& SmoothedTone() const { return SmoothedTone_; }
  // Whether the tables allow the exact double-precision filter passes (see Filters.h);
  // otherwise both passes run the plain extended-precision loops.
  bool FastFilters() const { return FastFilters_; }

  TLevel CurrentLevel() const { return CurrentLevel_; }
  TLevel PreviousLevel() const { return PreviousLevel_; }
  std::uint16_t RunLength() const { return RunLength_; }
  bool HalfPeriodReached() const { return HalfPeriodReached_; }
  TLevel EndedRunLevel() const { return EndedRunLevel_; }
  TLevel PeriodLevel() const { return PeriodLevel_; }
  std::uint8_t PeriodCount() const { return PeriodCount_; }
  const std::string& LineBits() const { return LineBits_; }
  const std::string& DecodedText() const { return DecodedText_; }

 private:
  friend void RunBlockPipeline(std::int16_t* sampleHistory, const std::int16_t* block,
                               TDecoder& decoder);

  void EndRun();
  void EndFrame();
  void FormatFrame(const TFrameFacts& facts);
  void UpdateFastFilters();

  TLineOutput LineOutput_;
  TFrameOutput FrameOutput_;

  std::uint16_t CenterFrequency_ = 0;  // Hz, midpoint between the two tones
  std::uint16_t FrequencyShift_ = 0;   // Hz, distance between the two tones
  std::uint16_t BaudRate_ = 0;         // symbols per second
  std::uint16_t SamplesPerBit_ = 0;    // samples per symbol period

  // [0..15] upper-tone correlator, [16..31] lower-tone correlator.
  std::array<float, 2 * cWindowLength> ToneTables_{};
  std::array<float, cWindowLength> SmoothingWeights_{};
  // [0..15]: the last 16 values of the previous block (zero before the first block);
  // [16..1039]: the current block. InputRing holds only exact 16-bit sample values.
  std::array<float, cRingLength> InputRing_{};
  std::array<float, cRingLength> ToneDifference_{};
  std::array<float, cBlockSamples> SmoothedTone_{};
  bool FastFilters_ = false;

  TLevel CurrentLevel_ = TLevel::None;
  TLevel PreviousLevel_ = TLevel::None;
  std::uint16_t RunLength_ = 0;  // values counted in the current run, the first not counted
  bool HalfPeriodReached_ = false;
  TLevel EndedRunLevel_ = TLevel::None;
  TLevel PeriodLevel_ = TLevel::None;
  std::uint8_t PeriodCount_ = 0;  // consecutive periods of PeriodLevel, capped at 4
  std::string LineBits_;          // symbols of the current frame, oldest first
  std::string DecodedText_;       // the digits of the frame being formatted
  std::string Line_;              // the line being output, kept to reuse its capacity
  TFrameQuality Quality_;         // judges each frame beside the slicer

 public:
  // Audio was lost: the frame in progress is dropped, and so are the symbols that follow until
  // the next frame end (counted from after the gap), since they may be the rest of a frame
  // whose start is gone.
  void DiscardFrame();

 private:
  bool SkipToFrameEnd_ = false;  // set by DiscardFrame until the next frame end
};

// The per-block steps shared by the main window and headless decoding: shift SampleHistory
// (cHistorySamples values) by one block, store `block` (cBlockSamples values) as its newer
// half and as floats in the decoder's InputRing, then DecodeBlock.
void RunBlockPipeline(std::int16_t* sampleHistory, const std::int16_t* block, TDecoder& decoder);

}  // namespace vork3
