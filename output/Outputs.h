#pragma once

// The outputs of a run, made in one place for every way in (recordings, the live input, the
// window): from the log's options and the further outputs registered (the broker), the
// outputs of each input, all behind one recorder that filters, counts and records each frame
// once. The run's totals are kept here, for the summary and the broker's stats alike.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/FrameCounts.h"
#include "output/FrameLog.h"
#include "output/FrameRecorder.h"
#include "output/StdoutWriter.h"

namespace vork3 {

// The outputs of one input. Lives as long as the loop that feeds Recorder. As an output of
// records itself, it takes the records of a frame log that makes its own (the window's).
class TInputOutputs final : public TRecordOutput {
 public:
  TInputOutputs(const TLogOptions& options, TFrameCounts& counts) : Recorder_(options, counts) {}
  TInputOutputs(const TInputOutputs&) = delete;
  TInputOutputs& operator=(const TInputOutputs&) = delete;

  // The one sink to attach to the input's loop.
  TFrameRecorder& Recorder() { return Recorder_; }

  void Record(const TFrameRecord& record) override;
  bool Failed() const override { return Recorder_.Failed(); }
  bool WantsSignalFigures() const override;

 private:
  friend class TRunOutputs;
  TFrameRecorder Recorder_;
  std::optional<TLineOutput> Lines_;
  std::vector<std::unique_ptr<TRecordOutput>> Further_;
  std::vector<TRecordOutput*> All_;  // Lines_ and Further_, in the recorder's order
};

class TRunOutputs {
 public:
  // A further output of each input's records. What it writes goes to `inOrder`. With
  // `endOnFailure` (the live input) its failure ends the input; otherwise the input is
  // decoded to its end.
  using TMakeOutput =
      std::function<std::unique_ptr<TRecordOutput>(TLineTarget& inOrder, bool endOnFailure)>;

  // `log`: how frames are kept and written (--timestamps, --json, --min-quality, the figures).
  explicit TRunOutputs(TLogOptions log) : Log_(std::move(log)) {}
  TRunOutputs(const TRunOutputs&) = delete;
  TRunOutputs& operator=(const TRunOutputs&) = delete;

  // A further output beside the log's lines, before the first input; what it writes reaches
  // `target`, in the order of the inputs when the driver orders several.
  void AddFurther(TMakeOutput make, TLineTarget& target);
  // Where the further outputs' texts go in the end; nullptr without further outputs.
  TLineTarget* FurtherTarget() const { return FurtherTarget_; }

  // The outputs of one input: the log's lines to `lines` (none when nullptr: the window writes
  // its own), the further outputs' texts to `inOrder` (FurtherTarget when nullptr). `source`
  // and `fileName` complete the log's options for this input.
  std::unique_ptr<TInputOutputs> ForInput(TTimeSource source,
                                          const std::optional<std::string>& fileName,
                                          TLineTarget* lines, TLineTarget* inOrder,
                                          bool endOnFailure);

  const TLogOptions& Log() const { return Log_; }
  // The run's totals: every input's frames and audio.
  TFrameCounts& Counts() { return Counts_; }

 private:
  TLogOptions Log_;
  TFrameCounts Counts_;
  std::vector<TMakeOutput> Further_;
  TLineTarget* FurtherTarget_ = nullptr;
};

}  // namespace vork3
