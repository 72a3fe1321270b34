/*
 * Builds the set of outputs for one input and fans records out to them. ForInput completes a copy
 * of the run's log options, creates the line output and the registered further outputs, and hands
 * them to the input's recorder through All_.
 */
#include "output/Outputs.h"

#include <algorithm>

namespace vork3 {

void TInputOutputs::Record(const TFrameRecord& record) {
  for (TRecordOutput* output : All_)
    output->Record(record);
}

bool TInputOutputs::WantsSignalFigures() const {
  return std::any_of(All_.begin(), All_.end(),
                     [](const TRecordOutput* output) { return output->WantsSignalFigures(); });
}

void TRunOutputs::AddFurther(TMakeOutput make, TLineTarget& target) {
  Further_.push_back(std::move(make));
  FurtherTarget_ = &target;
}

std::unique_ptr<TInputOutputs> TRunOutputs::ForInput(TTimeSource source,
                                                     const std::optional<std::string>& fileName,
                                                     TLineTarget* lines, TLineTarget* inOrder,
                                                     bool endOnFailure) {
  TLogOptions options = Log_;
  options.Source = source;
  options.FileName = fileName;
  auto outputs = std::make_unique<TInputOutputs>(options, Counts_);
  if (lines != nullptr) {
    // All_ points into this optional, which holds because the object sits on the heap and can't be
    // copied or moved.
    outputs->Lines_.emplace(options, *lines);
    outputs->All_.push_back(&*outputs->Lines_);
  }
  // Null only when nothing was registered through AddFurther, and then the loop below has nothing
  // to run.
  TLineTarget* further = inOrder != nullptr ? inOrder : FurtherTarget_;
  for (const TMakeOutput& make : Further_) {
    outputs->Further_.push_back(make(*further, endOnFailure));
    outputs->All_.push_back(outputs->Further_.back().get());
  }
  for (TRecordOutput* output : outputs->All_)
    outputs->Recorder_.Add(*output);
  return outputs;
}

}  // namespace vork3
