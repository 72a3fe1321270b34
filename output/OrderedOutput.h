#pragma once

// The output of several inputs decoded at once, in the order the inputs were given: each
// input's lines and messages go out as they come while every earlier input is done, and are
// held until then otherwise. The progress line shares standard error with the messages.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "output/StdoutWriter.h"

namespace vork3 {

class TOrderedOutput {
 public:
  // `linesOnTerminal`: the lines share the terminal with the progress line. `further`: where
  // the texts of a further output go, in the same order.
  TOrderedOutput(std::size_t files, bool linesOnTerminal, TLineTarget* further)
      : Files_(files), Further_(further), LinesOnTerminal_(linesOnTerminal) {}

  void Line(std::size_t file, const std::string& text) { Add(file, TKind::Line, text); }
  void Message(std::size_t file, const std::string& text) { Add(file, TKind::Message, text); }
  void Further(std::size_t file, const std::string& text) { Add(file, TKind::Further, text); }
  // Everything of `file` has been given: what later files hold goes out up to the next file
  // not done.
  void Done(std::size_t file);
  bool Failed() const { return Writer_.Failed(); }

  // Progress on standard error, redrawn in place; Clear removes it before other output.
  void ShowProgress(const std::string& text);
  void ClearProgress();

 private:
  enum class TKind : std::uint8_t { Line, Message, Further };
  struct TEntry {
    TKind Kind;
    std::string Text;
  };
  struct TFile {
    std::vector<TEntry> Held;
    bool Done = false;
  };

  void Add(std::size_t file, TKind kind, const std::string& text);
  void Clear();
  void Print(TKind kind, const std::string& text);

  std::mutex Mutex_;
  std::vector<TFile> Files_;
  std::size_t Head_ = 0;  // the first file not yet done
  TLineTarget* Further_;
  TStdoutWriter Writer_;
  bool LinesOnTerminal_;
  bool ProgressShown_ = false;
};

// One file's lines, in their place among the files.
class TFileLines final : public TLineTarget {
 public:
  TFileLines(TOrderedOutput& output, std::size_t file) : Output_(output), File_(file) {}
  void Line(const std::string& text) override { Output_.Line(File_, text); }
  bool Failed() const override { return Output_.Failed(); }

 private:
  TOrderedOutput& Output_;
  std::size_t File_;
};

// One file's texts of the further output, in their place among the files.
class TFileFurther final : public TLineTarget {
 public:
  TFileFurther(TOrderedOutput& output, std::size_t file) : Output_(output), File_(file) {}
  void Line(const std::string& text) override { Output_.Further(File_, text); }
  bool Failed() const override { return false; }

 private:
  TOrderedOutput& Output_;
  std::size_t File_;
};

}  // namespace vork3
