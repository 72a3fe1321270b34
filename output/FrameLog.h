#pragma once

// The output side of decoding: how a frame is written to a log (plain line, line with a
// timestamp, or a JSON object), which frames are kept, and the closing summary. Plain C++,
// so the recordings, the live input and the window can all share it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/FrameQuality.h"

namespace vork3 {

using TWallTime = std::chrono::system_clock::time_point;

// UTC, ISO 8601 with milliseconds (truncated): 2026-12-17T04:21:07.413Z.
std::string FormatUtcTime(TWallTime time);
// A stream position as hours, minutes, seconds and milliseconds (truncated): 00:12:03.250.
// Hours keep counting past 99.
std::string FormatPosition(std::uint64_t sample);

// Wall-clock time of stream positions during live capture, from the capture time of the
// latest block: a frame is dated by when its audio was captured, not when it was decoded.
class TCaptureClock {
 public:
  // The sample at stream position `sample` (the first of a block) was captured at `time`.
  void Anchor(std::uint64_t sample, TWallTime time);
  bool Anchored() const { return Anchored_; }
  // Positions before or after the anchor are dated at 11025 samples per second from it.
  TWallTime TimeOf(std::uint64_t sample) const;

 private:
  bool Anchored_ = false;
  std::uint64_t Sample_ = 0;
  TWallTime Time_{};
};

// Keeps the frames whose quality is at least the threshold; 0 keeps everything.
class TQualityFilter {
 public:
  explicit TQualityFilter(float minQuality = 0.0f) : MinQuality_(minQuality) {}
  bool Keep(const TFrameFacts& facts) const { return facts.Quality >= MinQuality_; }

 private:
  float MinQuality_;
};

// The median of a stream of figures, in memory that does not grow with their number (a
// listener may run for weeks): a count per step of 0.1 over [Low, High], the step a figure
// rounds to at one decimal, with the lowest and highest figure of each step. That is enough
// for the median rounded to one decimal to come out as that of all the figures kept: an odd
// count's middle figure rounds to its step; the mean of two middle figures in one step rounds
// to that step; in two steps they are the highest of the lower step and the lowest of the
// upper one. Figures outside the range count as its nearest end.
class TMedianOfTenths {
 public:
  TMedianOfTenths(int low, int high);

  void Add(float value);
  // Adds the figures of `other`, which has the same range.
  void Merge(const TMedianOfTenths& other);
  std::uint64_t Count() const { return Count_; }
  // The middle figure, or the mean of the two middle ones, to be shown with one decimal;
  // Count() is not 0.
  double Median() const;

 private:
  struct TStep {
    std::uint64_t Count = 0;
    float Lowest = 0.0f;
    float Highest = 0.0f;
  };
  // The step holding the figure at `rank` (from 0) in ascending order.
  const TStep& StepOf(std::uint64_t rank) const;

  long LowTenths_;
  float Low_;
  float High_;
  std::uint64_t Count_ = 0;
  std::vector<TStep> Steps_;  // sized on the first figure: empty for runs without figures
};

// Totals for the closing line on standard error.
struct TLogSummary {
  std::uint64_t DecodedSamples = 0;  // audio fed to the decoder
  std::uint64_t Printed = 0;         // frames written out
  std::uint64_t FilteredOut = 0;     // frames below the quality threshold
  std::uint64_t LostSamples = 0;     // audio that never reached the decoder
  // The signal figures of the frames printed that have them, for their medians. The ranges
  // hold every figure the estimator gives: its level stops at -120 dBFS below and a 16-bit
  // input cannot bring more than about +3 dBFS; its signal-to-noise ratio is held to
  // -30..99 dB; its tones are searched for within 300 Hz of nominal, so the offset stays
  // within about 320 Hz.
  TMedianOfTenths Levels{-120, 20};
  TMedianOfTenths Snrs{-30, 99};
  TMedianOfTenths Offsets{-400, 400};

  // Adds the figures of `other` (another input's frames) to these.
  void AddFigures(const TLogSummary& other);
};

// "vork3: 00:10:00.000 of audio decoded, 12 frames printed, 3 filtered out, 0 samples lost",
// then, when frames with signal figures were printed, ", median level -12.3 dBFS, SNR
// 18.2 dB, offset +3.1 Hz".
std::string FormatSummary(const TLogSummary& summary);

// Where a frame's time comes from.
enum class TTimeSource : std::uint8_t {
  Recording,  // the frame's end position in the stream
  Live,       // the wall-clock time at which the frame's end was captured
};

struct TLogOptions {
  bool Timestamps = false;  // text lines start with the time and a space
  bool Json = false;        // one JSON object per frame instead of the text line
  TTimeSource Source = TTimeSource::Recording;
  float MinQuality = 0.0f;
  // Measure the signal figures of each frame (for --json and --summary; the text lines do not
  // show them).
  bool SignalFigures = false;
  // With several inputs, the input the frames come from; JSON only.
  std::optional<std::string> FileName = std::nullopt;
};

// A signal figure as every output shows it: rounded to one decimal, never "-0.0".
double RoundFigure(float value);

// A frame line split into its symbols and its code: "0110... : 7134-6B".
struct TLineParts {
  std::string_view Bits;
  std::string_view Code;
};
TLineParts SplitLine(std::string_view line);

// One JSON object (no newline) for a frame. With signal figures in the facts it has
// "level_dbfs", "snr_db" and "offset_hz", with one decimal. `time` is the text of
// FormatUtcTime (key "time")
// for live input or of FormatPosition (key "position") for a recording. A file name that is
// not valid UTF-8 is written with each invalid byte replaced by U+FFFD under "file", and
// exactly under "file_hex" as the lowercase hexadecimal of its bytes.
// `channel`, when not 0, is written under "channel".
std::string FormatJsonFrame(const std::string& line, const TFrameFacts& facts, TTimeSource source,
                            const std::string& time, const std::optional<std::string>& fileName,
                            int channel = 0);

class TFrameCounts;
class TRecordMaker;
class TRecordOutput;

// The window's log: give it every decoded frame, the audio decoded and the samples lost; it
// returns what to print and keeps the totals for the summary. Frames are filtered, counted and
// recorded as the block loops' outputs do it (TRecordMaker, output/FrameRecorder.h).
class TFrameLog {
 public:
  // `counts`: the run's totals, when they are kept elsewhere (for a broker's stats); the
  // log's own otherwise.
  explicit TFrameLog(TLogOptions options, TFrameCounts* counts = nullptr);
  ~TFrameLog();
  TFrameLog(const TFrameLog&) = delete;
  TFrameLog& operator=(const TFrameLog&) = delete;

  // Live input: the block starting at stream position `sample` (the decoder's
  // SamplesDecoded() before the block) was captured at `time`. Call it for every block, so
  // that samples lost between blocks do not shift the times; without any anchor a live frame
  // is dated by the time it is logged.
  void BlockCaptured(std::uint64_t sample, TWallTime time);
  void Decoded(std::uint64_t samples);
  void Lost(std::uint64_t samples);
  // An output of the record of every frame kept, beside the text (the publisher to a broker);
  // it outlives the log.
  void Add(TRecordOutput& output) { Outputs_.push_back(&output); }

  // The text to print for a frame (one line, without the newline), or nothing when its
  // quality is below the threshold. Counted in the summary either way.
  std::optional<std::string> Frame(const std::string& line, const TFrameFacts& facts);
  // The same with the frame's capture time given (live input; see TDecodedFrame::Time) rather
  // than taken from BlockCaptured's anchors; without one a live frame is dated as above. A
  // `channel` other than 0 (each channel decoded on its own) starts a text line with "chN: "
  // and is a JSON field.
  std::optional<std::string> Frame(const std::string& line, const TFrameFacts& facts,
                                   std::optional<TWallTime> captured, int channel = 0);

  TLogSummary Summary() const;
  // Whether the frames should come with their signal figures: for the log's formats or for an
  // output added.
  bool WantsFigures() const;
  // Whether frames below a quality are left out.
  bool FiltersByQuality() const { return Options_.MinQuality > 0.0f; }

 private:
  TLogOptions Options_;
  std::unique_ptr<TFrameCounts> OwnCounts_;
  TFrameCounts* Counts_;
  std::unique_ptr<TRecordMaker> Maker_;
  std::vector<TRecordOutput*> Outputs_;
};

}  // namespace vork3
