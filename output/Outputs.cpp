#include "output/Outputs.h"

namespace vork3 {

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
    outputs->Lines_.emplace(options, *lines);
    outputs->Recorder_.Add(*outputs->Lines_);
  }
  TLineTarget* further = inOrder != nullptr ? inOrder : FurtherTarget_;
  for (const TMakeOutput& make : Further_) {
    outputs->Further_.push_back(make(*further, endOnFailure));
    outputs->Recorder_.Add(*outputs->Further_.back());
  }
  return outputs;
}

}  // namespace vork3
