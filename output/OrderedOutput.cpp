#include "output/OrderedOutput.h"

#include <cstdio>

#include "output/Report.h"

namespace vork3 {

void TOrderedOutput::Done(std::size_t file) {
  const std::lock_guard lock(Mutex_);
  Files_[file].Done = true;
  while (Head_ < Files_.size() && Files_[Head_].Done) {
    ++Head_;
    if (Head_ < Files_.size()) {
      for (const TEntry& entry : Files_[Head_].Held)
        Print(entry.Kind, entry.Text);
      Files_[Head_].Held.clear();
    }
  }
}

void TOrderedOutput::ShowProgress(const std::string& text) {
  const std::lock_guard lock(Mutex_);
  std::fprintf(stderr, "\r%s\033[K", text.c_str());
  ProgressShown_ = true;
}

void TOrderedOutput::ClearProgress() {
  const std::lock_guard lock(Mutex_);
  Clear();
}

void TOrderedOutput::Add(std::size_t file, TKind kind, const std::string& text) {
  const std::lock_guard lock(Mutex_);
  if (file == Head_) {
    Print(kind, text);
  } else {
    Files_[file].Held.push_back({kind, text});
  }
}

void TOrderedOutput::Clear() {
  if (ProgressShown_) std::fputs("\r\033[K", stderr);
  ProgressShown_ = false;
}

// Each line goes out at once, so that a pipe downstream sees it live. A failed write of the
// lines is reported once and ends the decoding: the exit code must not claim success.
void TOrderedOutput::Print(TKind kind, const std::string& text) {
  if (kind == TKind::Further) {
    if (Further_ != nullptr) Further_->Line(text);
    return;
  }
  const bool error = kind == TKind::Message;
  if (error || LinesOnTerminal_) Clear();
  if (error) {
    Report(text);
    return;
  }
  Writer_.Line(text);
}

}  // namespace vork3
