#include "output/FrameLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/Report.h"
#include "decoder/Decoder.h"

namespace vork3 {
namespace {

constexpr std::string_view cLineSeparator = " : ";  // between a frame's symbols and its code
constexpr double cQualityScale = 1000.0;            // quality in JSON: three decimals
constexpr double cFigureScale = 10.0;               // signal figures: one decimal

double OneDecimal(float value) {
  const double rounded = std::round(static_cast<double>(value) * cFigureScale) / cFigureScale;
  return rounded == 0.0 ? 0.0 : rounded;  // no "-0.0"
}

// The step of 0.1 a figure in range is shown in: the same rounding as OneDecimal.
long Tenths(float value) {
  return std::lround(static_cast<double>(value) * cFigureScale);
}

// JSON strings are UTF-8; the library refuses to write anything else.
bool IsValidUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

std::string Hex(std::string_view bytes) {
  static constexpr char cDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(cDigits[byte >> 4]);
    hex.push_back(cDigits[byte & 0xf]);
  }
  return hex;
}

}  // namespace

std::string FormatUtcTime(TWallTime time) {
  using namespace std::chrono;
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
  if (Steps_.empty()) Steps_.resize(static_cast<std::size_t>(Tenths(High_) - LowTenths_ + 1));
  value = std::isnan(value) ? Low_ : std::clamp(value, Low_, High_);
  TStep& step = Steps_[static_cast<std::size_t>(Tenths(value) - LowTenths_)];
  if (step.Count == 0 || value < step.Lowest) step.Lowest = value;
  if (step.Count == 0 || value > step.Highest) step.Highest = value;
  ++step.Count;
  ++Count_;
}

void TMedianOfTenths::Merge(const TMedianOfTenths& other) {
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
  if (Count_ % 2 == 1) return upper.Lowest;
  const TStep& lower = StepOf(half - 1);
  if (&lower == &upper) return upper.Lowest;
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
  if (summary.Levels.Count() == 0) return text;
  char figures[128];
  std::snprintf(figures, sizeof figures, ", median level %.1f dBFS, SNR %.1f dB, offset %+.1f Hz",
                OneDecimal(static_cast<float>(summary.Levels.Median())),
                OneDecimal(static_cast<float>(summary.Snrs.Median())),
                OneDecimal(static_cast<float>(summary.Offsets.Median())));
  return text + figures;
}

TLineParts SplitLine(std::string_view line) {
  const std::size_t separator = line.rfind(cLineSeparator);
  if (separator == std::string_view::npos) return {line, {}};
  return {line.substr(0, separator), line.substr(separator + cLineSeparator.size())};
}

std::string FormatJsonFrame(const std::string& line, const TFrameFacts& facts, TTimeSource source,
                            const std::string& time, const std::optional<std::string>& fileName,
                            int channel) {
  const TLineParts parts = SplitLine(line);
  nlohmann::ordered_json object;
  object["line"] = line;
  object["bits"] = parts.Bits;
  object["code"] = parts.Code;
  object["symbols"] = facts.Symbols;
  object["quality"] =
      std::round(static_cast<double>(facts.Quality) * cQualityScale) / cQualityScale;
  if (facts.Signal) {
    object["level_dbfs"] = OneDecimal(facts.Signal->LevelDbfs);
    object["snr_db"] = OneDecimal(facts.Signal->SnrDb);
    object["offset_hz"] = OneDecimal(facts.Signal->OffsetHz);
  }
  object[source == TTimeSource::Live ? "time" : "position"] = time;
  if (channel != 0) object["channel"] = channel;
  if (fileName) {
    object["file"] = *fileName;
    if (!IsValidUtf8(*fileName)) object["file_hex"] = Hex(*fileName);
  }
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TFrameLog::TFrameLog(TLogOptions options)
    : Options_(std::move(options)), Filter_(Options_.MinQuality) {}

std::string TFrameLog::TimeText(const TFrameFacts& facts, std::optional<TWallTime> captured) const {
  if (Options_.Source == TTimeSource::Recording) return FormatPosition(facts.EndSample);
  if (captured) return FormatUtcTime(*captured);
  return FormatUtcTime(Clock_.Anchored() ? Clock_.TimeOf(facts.EndSample)
                                         : std::chrono::system_clock::now());
}

std::optional<std::string> TFrameLog::Frame(const std::string& line, const TFrameFacts& facts) {
  return Frame(line, facts, std::nullopt);
}

std::optional<std::string> TFrameLog::Frame(const std::string& line, const TFrameFacts& facts,
                                            std::optional<TWallTime> captured, int channel) {
  if (!Filter_.Keep(facts)) {
    ++Summary_.FilteredOut;
    return std::nullopt;
  }
  ++Summary_.Printed;
  if (facts.Signal) {
    Summary_.Levels.Add(facts.Signal->LevelDbfs);
    Summary_.Snrs.Add(facts.Signal->SnrDb);
    Summary_.Offsets.Add(facts.Signal->OffsetHz);
  }
  if (Options_.Json) {
    return FormatJsonFrame(line, facts, Options_.Source, TimeText(facts, captured),
                           Options_.FileName, channel);
  }
  const std::string prefix = channel != 0 ? "ch" + std::to_string(channel) + ": " : "";
  if (Options_.Timestamps) return prefix + TimeText(facts, captured) + ' ' + line;
  return prefix + line;
}

}  // namespace vork3
