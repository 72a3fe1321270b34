#include "decoder/Decoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "common/Precision.h"
#include "decoder/Filters.h"

namespace vork3 {
namespace {

constexpr std::uint16_t cCenterFrequency = 1200;  // Hz
constexpr std::uint16_t cFrequencyShift = 600;    // Hz
constexpr std::uint16_t cBaudRate = 600;          // symbols per second

constexpr std::size_t cMinFrameSymbols = 32;     // shorter frames end without a line
constexpr std::uint8_t cLongStretchPeriods = 4;  // periods of a stretch that ends a frame
// Room for the symbols of any ordinary frame, so that appending a symbol or building a line
// does not allocate on the per-block path; only longer frames make the texts grow.
constexpr std::size_t cReservedSymbols = 1024;
constexpr std::size_t cDigitsLength = 7;  // four digits, "-", two digits
constexpr std::string_view cLineSeparator = " : ";

// The phase constant 2*pi*16/11025 = 0.00911845486756221167 in extended precision; a
// phase (f * K) * (j / 16) is then 2*pi*f*j/11025.
constexpr Extended cPhaseConstant =
    2 * std::numbers::pi_v<Extended> * cWindowLength / static_cast<Extended>(cSampleRate);

}  // namespace

char BitGroupToDigit(std::string_view group) {
  int value = 0;
  for (std::size_t k = 0; k < group.size() && k < 4; ++k) {
    if (group[k] == '1') value += 1 << k;
  }
  return static_cast<char>(value < 10 ? '0' + value : value + 55);
}

void AppendFrameDigits(std::string_view bits, std::string& text) {
  text.push_back(BitGroupToDigit(bits.substr(7, 3)));
  text.push_back(BitGroupToDigit(bits.substr(4, 3)));
  text.push_back(BitGroupToDigit(bits.substr(1, 3)));
  text.push_back(BitGroupToDigit(bits.substr(12, 3)));
  text.push_back('-');
  text.push_back(BitGroupToDigit(bits.substr(20, 4)));
  text.push_back(BitGroupToDigit(bits.substr(16, 4)));
}

void FormatFrameLine(std::string_view bits, std::string& line) {
  line.assign(bits);
  line.append(cLineSeparator);
  AppendFrameDigits(bits, line);
}

TDecoder::TDecoder(TLineOutput lineOutput) : TDecoder(TFrameOutput()) {
  LineOutput_ = std::move(lineOutput);
}

TDecoder::TDecoder(TFrameOutput frameOutput) : FrameOutput_(std::move(frameOutput)) {
  LineBits_.reserve(cReservedSymbols);
  DecodedText_.reserve(cDigitsLength);
  Line_.reserve(cReservedSymbols + cLineSeparator.size() + cDigitsLength);
}

TDecoder::~TDecoder() {
  Finalize();
}

void TDecoder::StartUp() {
  RunLength_ = 0;
  CenterFrequency_ = cCenterFrequency;
  FrequencyShift_ = cFrequencyShift;
  BaudRate_ = cBaudRate;
  // 11025 / 600 = 18.375 gives 18: nearest, ties to even, in the default rounding mode.
  SamplesPerBit_ = static_cast<std::uint16_t>(
      std::nearbyint(static_cast<Extended>(cSampleRate) / static_cast<Extended>(BaudRate_)));
  BuildToneTables(CenterFrequency_, FrequencyShift_);
  BuildSmoothingWeights();
}

void TDecoder::BuildToneTables(std::uint16_t center, std::uint16_t shift) {
  // The shift is halved in floating point: an odd shift puts the tones on half hertz.
  const Extended upperFrequency = center + static_cast<Extended>(shift) / 2;
  const Extended lowerFrequency = center - static_cast<Extended>(shift) / 2;
  for (int j = 0; j < cWindowLength; ++j) {
    const Extended fraction = static_cast<Extended>(j) / cWindowLength;
    const float upperPhase = static_cast<float>((upperFrequency * cPhaseConstant) * fraction);
    const float lowerPhase = static_cast<float>((lowerFrequency * cPhaseConstant) * fraction);
    ToneTables_[j] = static_cast<float>(std::sin(static_cast<Extended>(upperPhase)));
    ToneTables_[cWindowLength + j] =
        static_cast<float>(std::sin(static_cast<Extended>(lowerPhase)));
  }
  UpdateFastFilters();
}

void TDecoder::BuildSmoothingWeights() {
  for (int j = 0; j < cWindowLength; ++j) {
    const Extended fraction = static_cast<Extended>(j) / cWindowLength;
    const float phase = static_cast<float>(fraction * cPhaseConstant);
    SmoothingWeights_[j] = static_cast<float>(std::sin(static_cast<Extended>(phase)));
  }
  UpdateFastFilters();
}

void TDecoder::UpdateFastFilters() {
  FastFilters_ = filters::DiscriminatorTablesAllowFast(ToneTables_.data()) &&
                 filters::SmoothingWeightsAllowFast(SmoothingWeights_.data());
}

void TDecoder::DecodeBlock() {
  // 1. Discriminator: ToneDifference[16 + i] from InputRing[i .. i + 15].
  if (FastFilters_) {
    filters::DiscriminatorFast(InputRing_.data(), ToneTables_.data(),
                               ToneDifference_.data() + cWindowLength, cBlockSamples);
  } else {
    filters::DiscriminatorReference(InputRing_.data(), ToneTables_.data(),
                                    ToneDifference_.data() + cWindowLength, cBlockSamples);
  }
  // 2. The last 16 samples become the start of the next block's windows.
  std::copy_n(InputRing_.begin() + cBlockSamples, cWindowLength, InputRing_.begin());
  // 3. Smoothing: SmoothedTone[i] from ToneDifference[i .. i + 15].
  if (FastFilters_) {
    filters::SmoothingFast(ToneDifference_.data(), SmoothingWeights_.data(), SmoothedTone_.data(),
                           cBlockSamples);
  } else {
    filters::SmoothingReference(ToneDifference_.data(), SmoothingWeights_.data(),
                                SmoothedTone_.data(), cBlockSamples);
  }
  // 4. Likewise for the last 16 discriminator outputs.
  std::copy_n(ToneDifference_.begin() + cBlockSamples, cWindowLength, ToneDifference_.begin());
  // 5. Slicer, in index order.
  for (const float value : SmoothedTone_)
    SliceValue(value);
}

void TDecoder::SliceValue(float value) {
  CurrentLevel_ = value > 0.0f ? TLevel::One : TLevel::Zero;
  Quality_.Add(CurrentLevel_ == TLevel::One);
  if (CurrentLevel_ == PreviousLevel_) ++RunLength_;
  if (RunLength_ >= SamplesPerBit_ / 2) HalfPeriodReached_ = true;
  // A run ends at a change of level, or when it has lasted one full period; after such a
  // cut the same level starts a new run with the next value.
  if (RunLength_ >= SamplesPerBit_ || CurrentLevel_ != PreviousLevel_) EndRun();
  PreviousLevel_ = CurrentLevel_;
}

void TDecoder::EndRun() {
  EndedRunLevel_ = PreviousLevel_;
  // A run shorter than half a period is noise: it neither counts nor changes PeriodLevel.
  if (HalfPeriodReached_) {
    if (PeriodLevel_ == EndedRunLevel_) ++PeriodCount_;
    if (PeriodCount_ > cLongStretchPeriods - 1) PeriodCount_ = cLongStretchPeriods;
    if (PeriodLevel_ != EndedRunLevel_) {
      // The first period of the other level has ended: PeriodCount holds the length of the
      // stretch before it.
      switch (PeriodCount_) {
        case 1:
          LineBits_.push_back('0');
          break;
        case 2:
          LineBits_.push_back('1');
          break;
        case cLongStretchPeriods:
          EndFrame();
          break;
        default:  // 3 periods mean nothing; 0 only before the first counted period
          break;
      }
      PeriodCount_ = 1;
    }
    PeriodLevel_ = EndedRunLevel_;
  }
  RunLength_ = 0;
  HalfPeriodReached_ = false;
}

void TDecoder::EndFrame() {
  const TFrameFacts facts = Quality_.EndFrame(LineBits_.size());
  if (LineBits_.size() >= cMinFrameSymbols && !SkipToFrameEnd_) FormatFrame(facts);
  LineBits_.clear();
  SkipToFrameEnd_ = false;
}

void TDecoder::FormatFrame(const TFrameFacts& facts) {
  // Positions count from 1 at the oldest symbol: 8-10, 5-7, 2-4, 13-15, then 21-24, 17-20.
  DecodedText_.clear();
  AppendFrameDigits(LineBits_, DecodedText_);

  Line_.assign(LineBits_);
  Line_.append(cLineSeparator);
  Line_.append(DecodedText_);
  if (LineOutput_) LineOutput_(Line_);
  if (FrameOutput_) FrameOutput_(Line_, facts);
}

void TDecoder::Finalize() {
  DecodedText_.clear();
  LineBits_.clear();
}

void RunBlockPipeline(std::int16_t* sampleHistory, const std::int16_t* block, TDecoder& decoder) {
  for (int i = 0; i < cBlockSamples; ++i) {
    sampleHistory[i] = sampleHistory[cBlockSamples + i];
    sampleHistory[cBlockSamples + i] = block[i];
    decoder.InputRing_[cWindowLength + i] = static_cast<float>(block[i]);
  }
  decoder.DecodeBlock();
}

void TDecoder::DiscardFrame() {
  LineBits_.clear();
  // The periods counted before the gap must not join those after it: a long stretch before
  // the gap would otherwise pass for the start of whatever frame the audio resumes in.
  PeriodLevel_ = TLevel::None;
  PeriodCount_ = 0;
  RunLength_ = 0;
  HalfPeriodReached_ = false;
  SkipToFrameEnd_ = true;
}

}  // namespace vork3
