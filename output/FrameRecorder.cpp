/*
 * Decides whether a frame is kept, counts it, and fills one reused record that the recorder hands
 * to its outputs in turn. The maker owns the filter and the capture clock, while the totals belong
 * to the caller and may be shared between inputs.
 */
#include "output/FrameRecorder.h"

#include <algorithm>
#include <chrono>

namespace vork3 {

TRecordMaker::TRecordMaker(const TLogOptions& options, TFrameCounts& counts)
    : Filter_(options.MinQuality),
      MinQuality_(options.MinQuality),
      Source_(options.Source),
      Counts_(counts) {
  // These two fields are the same for every frame of the input; Make() overwrites all the others,
  // so nothing is left over from the frame before.
  Record_.Source = options.Source;
  Record_.FileName = options.FileName;
}

std::string TRecordMaker::TimeText(const TFrameFacts& facts,
                                   std::optional<TWallTime> captured) const {
  // A recording is dated by stream position even if a capture time is given. For live input the
  // frame's own time comes first, then the block anchor, then the present time.
  if (Source_ == TTimeSource::Recording) return FormatPosition(facts.EndSample);
  if (captured) return FormatUtcTime(*captured);
  return FormatUtcTime(Clock_.Anchored() ? Clock_.TimeOf(facts.EndSample)
                                         : std::chrono::system_clock::now());
}

const TFrameRecord* TRecordMaker::Make(const std::string& line, const TFrameFacts& facts,
                                       std::optional<TWallTime> captured, const std::string& prefix,
                                       int channel) {
  if (!Filter_.Keep(facts)) {
    Counts_.AddFilteredOut();
    return nullptr;
  }
  Counts_.AddPrinted(facts);
  Record_.Line = line;
  Record_.Facts = facts;
  Record_.Time = TimeText(facts, captured);
  Record_.Prefix = prefix;
  Record_.Channel = channel;
  return &Record_;
}

TFrameRecorder::TFrameRecorder(const TLogOptions& options, TFrameCounts& counts)
    : SignalFigures_(options.SignalFigures), Counts_(counts), Maker_(options, counts) {}

void TFrameRecorder::Frame(const TDecodedFrame& frame) {
  // A failed output ends the run; what comes after is neither written nor counted.
  if (Failed()) return;
  const TFrameRecord* record =
      Maker_.Make(frame.Line, frame.Facts, frame.Time, frame.Prefix, frame.Channel);
  if (record == nullptr) return;
  for (TRecordOutput* output : Outputs_)
    output->Record(*record);
}

void TFrameRecorder::Decoded(std::size_t samples, const std::int16_t* /*history*/) {
  Counts_.AddDecoded(samples);
}

bool TFrameRecorder::Failed() const {
  return std::any_of(Outputs_.begin(), Outputs_.end(),
                     [](const TRecordOutput* output) { return output->Failed(); });
}

bool TFrameRecorder::WantsSignalFigures() const {
  // One output that shows the figures is enough, since all of them share the same record.
  return SignalFigures_ ||
         std::any_of(Outputs_.begin(), Outputs_.end(),
                     [](const TRecordOutput* output) { return output->WantsSignalFigures(); });
}

}  // namespace vork3
