#pragma once

// Decoded text on standard output: the one writer of every run without a window.

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

namespace vork3 {

// Where text lines go; the log's lines (TLineOutput) are written through it.
class TLineTarget {
 public:
  virtual ~TLineTarget() = default;
  virtual void Line(const std::string& text) = 0;
  // Whether a write has failed.
  virtual bool Failed() const = 0;
};

// Writes each line with its newline and flushes it at once, so that a pipe downstream sees it
// live. The first failed write is reported on standard error and every later line dropped: the
// run must not end claiming success. Line and Failed may be called from any one thread at a
// time; Failed from any thread.
class TStdoutWriter final : public TLineTarget {
 public:
  explicit TStdoutWriter(std::FILE* stream = stdout) : Stream_(stream) {}
  void Line(const std::string& text) override;
  bool Failed() const override { return Failed_.load(std::memory_order_relaxed); }

 private:
  std::FILE* Stream_;
  std::atomic<bool> Failed_{false};
};

}  // namespace vork3
