#pragma once

// Where a frame is filtered, counted and made a record, once for all outputs: the frame log of
// the window, and the recorder that the block loops feed, which hands each record it keeps to
// every output attached (the lines on standard output, the broker).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output/FrameCounts.h"
#include "output/FrameLog.h"
#include "output/FrameRecord.h"
#include "output/FrameSink.h"
#include "output/StdoutWriter.h"

namespace vork3 {

// An output of the records a recorder keeps.
class TRecordOutput {
 public:
  virtual ~TRecordOutput() = default;
  virtual void Record(const TFrameRecord& record) = 0;
  // Whether this output has failed; the recorder then stops, and with it the loop.
  virtual bool Failed() const { return false; }
  // Whether this output shows each frame's signal figures.
  virtual bool WantsSignalFigures() const { return false; }
};

// The log's lines: each record as the options say (text line, with the time, or JSON object).
class TLineOutput final : public TRecordOutput {
 public:
  TLineOutput(const TLogOptions& options, TLineTarget& target)
      : Json_(options.Json), Timestamps_(options.Timestamps), Target_(target) {}
  void Record(const TFrameRecord& record) override {
    Target_.Line(Json_ ? FormatJsonLine(record) : FormatTextLine(record, Timestamps_));
  }
  bool Failed() const override { return Target_.Failed(); }

 private:
  bool Json_;
  bool Timestamps_;
  TLineTarget& Target_;
};

// Decides which frames are kept (--min-quality), counts them and dates them, and makes the
// record of each kept frame. The record is reused from frame to frame.
class TRecordMaker {
 public:
  // `options`: the threshold, the time source and the file name; `counts` outlives this.
  TRecordMaker(const TLogOptions& options, TFrameCounts& counts);

  // Live input: the block starting at stream position `sample` was captured at `time` (see
  // TFrameLog::BlockCaptured).
  void BlockCaptured(std::uint64_t sample, TWallTime time) { Clock_.Anchor(sample, time); }
  // The record of a frame, valid until the next call, or nullptr when its quality is below
  // the threshold; counted either way. `captured`: as TDecodedFrame::Time.
  const TFrameRecord* Make(const std::string& line, const TFrameFacts& facts,
                           std::optional<TWallTime> captured, const std::string& prefix,
                           int channel);

  bool FiltersByQuality() const { return MinQuality_ > 0.0f; }

 private:
  std::string TimeText(const TFrameFacts& facts, std::optional<TWallTime> captured) const;

  TQualityFilter Filter_;
  float MinQuality_;
  TTimeSource Source_;
  TCaptureClock Clock_;
  TFrameCounts& Counts_;
  TFrameRecord Record_;
};

// The outputs of one input as a single sink of its block loop: each frame is filtered,
// counted and recorded once, then handed to every output in the order they were added.
class TFrameRecorder final : public TFrameSink {
 public:
  // `options.SignalFigures` asks for the figures even when no output shows them (--summary).
  TFrameRecorder(const TLogOptions& options, TFrameCounts& counts);

  // Before the first frame; `output` outlives this.
  void Add(TRecordOutput& output) { Outputs_.push_back(&output); }

  void Frame(const TDecodedFrame& frame) override;
  void Decoded(std::size_t samples, const std::int16_t* history) override;
  void Lost(std::uint64_t samples) override { Counts_.AddLost(samples); }
  bool Failed() const override;
  bool WantsSignalFigures() const override;
  bool WantsQualityCheck() const override { return Maker_.FiltersByQuality(); }

 private:
  bool SignalFigures_;
  TFrameCounts& Counts_;
  TRecordMaker Maker_;
  std::vector<TRecordOutput*> Outputs_;
};

}  // namespace vork3
