/*
 * Formats times and stream positions, dates live samples from the latest block anchor, and keeps
 * running medians in a fixed number of steps. The frame log passes each frame to its record maker,
 * which filters, counts and dates it; a kept record goes to the added outputs first and is then
 * returned as text or JSON. Decoded and lost samples go straight to the shared totals, from which
 * the summary is built. A block must be anchored before its frames are logged if they are to be
 * dated by capture.
 */
#include "output/FrameLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/Report.h"
#include "decoder/Decoder.h"
#include "output/FrameCounts.h"
#include "output/FrameRecord.h"
#include "output/FrameRecorder.h"

namespace vork3 {
namespace {

constexpr std::string_view cLineSeparator = " : ";  // between a frame's symbols and its code
constexpr double cFigureScale = 10.0;               // signal figures: one decimal

// The step of 0.1 a figure in range is shown in: the same rounding as RoundFigure.
long Tenths(float value) {
  return std::lround(static_cast<double>(value) * cFigureScale);
}

}  // namespace

double RoundFigure(float value) {
  const double rounded = std::round(static_cast<double>(value) * cFigureScale) / cFigureScale;
  return rounded == 0.0 ? 0.0 : rounded;  // no "-0.0"
}

std::string FormatUtcTime(TWallTime time) {
  using namespace std::chrono;
  // Both steps floor rather than truncate, so the remainder stays within 0..999 even before 1970:
  // -1 ms gives second -1 and 999 ms, not second 0 and -1 ms.
  const auto milliseconds = floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const auto seconds = static_cast<std::time_t>(std::floor(milliseconds / 1000.0));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  const long long millis = milliseconds - static_cast<long long>(seconds) * 1000;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  return text;
}

std::string FormatPosition(std::uint64_t sample) {
  // Multiplying before dividing keeps the milliseconds: at 11025 samples per second, sample 5512
  // gives 5512000 / 11025 = 499 ms.
  const std::uint64_t milliseconds = sample * 1000 / cSampleRate;
  char text[48];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu.%03llu",
                static_cast<unsigned long long>(milliseconds / 3600000),
                static_cast<unsigned long long>(milliseconds / 60000 % 60),
                static_cast<unsigned long long>(milliseconds / 1000 % 60),
                static_cast<unsigned long long>(milliseconds % 1000));
  return text;
}

void TCaptureClock::Anchor(std::uint64_t sample, TWallTime time) {
  Anchored_ = true;
  Sample_ = sample;
  Time_ = time;
}

// Meaningful only once Anchored() is true; before that it would count from the clock's epoch. The
// smaller position is taken from the larger because the unsigned difference would wrap: with the
// anchor at 22050, sample 11025 is dated one second earlier.
TWallTime TCaptureClock::TimeOf(std::uint64_t sample) const {
  // Signed: a frame usually ended in an earlier block than the latest anchor.
  const double samples = sample >= Sample_ ? static_cast<double>(sample - Sample_)
                                           : -static_cast<double>(Sample_ - sample);
  const std::chrono::duration<double> offset(samples / cSampleRate);
  return Time_ + std::chrono::round<TWallTime::duration>(offset);
}

TMedianOfTenths::TMedianOfTenths(int low, int high)
    : LowTenths_(static_cast<long>(low) * static_cast<long>(cFigureScale)),
      Low_(static_cast<float>(low)),
      High_(static_cast<float>(high)) {}

void TMedianOfTenths::Add(float value) {
  // One step per tenth with both ends included: -120..20 needs 200 + 1200 + 1 = 1401 steps.
  if (Steps_.empty()) Steps_.resize(static_cast<std::size_t>(Tenths(High_) - LowTenths_ + 1));
  // NaN is replaced first, since clamp would let it through and it has no valid index. After the
  // clamp the index is in range: -12.34 rounds to -123 tenths, which is step 1077 when the range
  // starts at -120.
  value = std::isnan(value) ? Low_ : std::clamp(value, Low_, High_);
  TStep& step = Steps_[static_cast<std::size_t>(Tenths(value) - LowTenths_)];
  // The first figure sets both bounds; compared with the initial 0.0, a step of negative figures
  // would keep 0.0 as its highest.
  if (step.Count == 0 || value < step.Lowest) step.Lowest = value;
  if (step.Count == 0 || value > step.Highest) step.Highest = value;
  ++step.Count;
  ++Count_;
}

void TMedianOfTenths::Merge(const TMedianOfTenths& other) {
  // An empty `other` has no steps allocated, so it must not reach the loop that indexes them.
  if (other.Count_ == 0) return;
  if (Steps_.empty()) Steps_.resize(other.Steps_.size());
  for (std::size_t i = 0; i < Steps_.size(); ++i) {
    const TStep& theirs = other.Steps_[i];
    if (theirs.Count == 0) continue;
    TStep& ours = Steps_[i];
    ours.Lowest = ours.Count == 0 ? theirs.Lowest : std::min(ours.Lowest, theirs.Lowest);
    ours.Highest = ours.Count == 0 ? theirs.Highest : std::max(ours.Highest, theirs.Highest);
    ours.Count += theirs.Count;
  }
  Count_ += other.Count_;
}

// Walks the running count: with 2 figures in the first step and 3 in the second, rank 1 falls in
// the first and rank 2 in the second. An empty step leaves the count as it was and is passed over.
const TMedianOfTenths::TStep& TMedianOfTenths::StepOf(std::uint64_t rank) const {
  std::uint64_t below = 0;
  for (const TStep& step : Steps_) {
    below += step.Count;
    if (rank < below) return step;
  }
  return Steps_.back();  // not reached while rank < Count_
}

double TMedianOfTenths::Median() const {
  const std::uint64_t half = Count_ / 2;
  const TStep& upper = StepOf(half);
  // Any figure of the step would do, as they all show the same decimal.
  if (Count_ % 2 == 1) return upper.Lowest;
  const TStep& lower = StepOf(half - 1);
  if (&lower == &upper) return upper.Lowest;
  // The real figures are averaged, not the step values: 1.16 and 1.26 have the mean 1.21, shown as
  // 1.2, while their steps 1.2 and 1.3 would give 1.25 and show 1.3.
  return (static_cast<double>(lower.Highest) + static_cast<double>(upper.Lowest)) / 2.0;
}

void TLogSummary::AddFigures(const TLogSummary& other) {
  Levels.Merge(other.Levels);
  Snrs.Merge(other.Snrs);
  Offsets.Merge(other.Offsets);
}

std::string FormatSummary(const TLogSummary& summary) {
  std::string text = ReportText(FormatPosition(summary.DecodedSamples) + " of audio decoded, " +
                                std::to_string(summary.Printed) + " frames printed, " +
                                std::to_string(summary.FilteredOut) + " filtered out, " +
                                std::to_string(summary.LostSamples) + " samples lost");
  // The level count stands for all three medians, because AddPrinted adds the three figures
  // together. Median() must not be called with none.
  if (summary.Levels.Count() == 0) return text;
  char figures[128];
  // RoundFigure runs before the formatting so that an offset of -0.04 prints as "+0.0" and not
  // "-0.0".
  std::snprintf(figures, sizeof figures, ", median level %.1f dBFS, SNR %.1f dB, offset %+.1f Hz",
                RoundFigure(static_cast<float>(summary.Levels.Median())),
                RoundFigure(static_cast<float>(summary.Snrs.Median())),
                RoundFigure(static_cast<float>(summary.Offsets.Median())));
  return text + figures;
}

TLineParts SplitLine(std::string_view line) {
  // The last separator counts; without one the whole line is the symbols and the code is empty.
  // Both parts are views into `line` and must not outlive its text.
  const std::size_t separator = line.rfind(cLineSeparator);
  if (separator == std::string_view::npos) return {line, {}};
  return {line.substr(0, separator), line.substr(separator + cLineSeparator.size())};
}

std::string FormatJsonFrame(const std::string& line, const TFrameFacts& facts, TTimeSource source,
                            const std::string& time, const std::optional<std::string>& fileName,
                            int channel) {
  TFrameRecord record;
  record.Line = line;
  record.Facts = facts;
  record.Source = source;
  record.Time = time;
  record.FileName = fileName;
  record.Channel = channel;
  return FormatJsonLine(record);
}

TFrameLog::TFrameLog(TLogOptions options, TFrameCounts* counts)
    : Options_(std::move(options)),
      OwnCounts_(counts == nullptr ? std::make_unique<TFrameCounts>() : nullptr),
      Counts_(counts == nullptr ? OwnCounts_.get() : counts),
      Maker_(std::make_unique<TRecordMaker>(Options_, *Counts_)) {}

// Defined here, where TRecordMaker is a complete type; the header only declares it, and unique_ptr
// cannot delete an incomplete type.
TFrameLog::~TFrameLog() = default;

void TFrameLog::BlockCaptured(std::uint64_t sample, TWallTime time) {
  Maker_->BlockCaptured(sample, time);
}

void TFrameLog::Decoded(std::uint64_t samples) {
  Counts_->AddDecoded(samples);
}

void TFrameLog::Lost(std::uint64_t samples) {
  Counts_->AddLost(samples);
}

bool TFrameLog::WantsFigures() const {
  return Options_.SignalFigures ||
         std::any_of(Outputs_.begin(), Outputs_.end(),
                     [](const TRecordOutput* output) { return output->WantsSignalFigures(); });
}

TLogSummary TFrameLog::Summary() const {
  return Counts_->Summary();
}

std::optional<std::string> TFrameLog::Frame(const std::string& line, const TFrameFacts& facts) {
  return Frame(line, facts, std::nullopt);
}

std::optional<std::string> TFrameLog::Frame(const std::string& line, const TFrameFacts& facts,
                                            std::optional<TWallTime> captured, int channel) {
  static const std::string cNoPrefix;
  // The maker reuses this record, so it is valid only until the next frame; the outputs and the
  // returned text are served from it before then.
  const TFrameRecord* record = Maker_->Make(line, facts, captured, cNoPrefix, channel);
  if (record == nullptr) return std::nullopt;
  for (TRecordOutput* output : Outputs_)
    output->Record(*record);
  return Options_.Json ? FormatJsonLine(*record) : FormatTextLine(*record, Options_.Timestamps);
}

}  // namespace vork3
