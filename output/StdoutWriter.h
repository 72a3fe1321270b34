#pragma once

// Decoded text on standard output: the one writer of every run without a window.

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

#include "output/FrameLog.h"
#include "output/FrameSink.h"

namespace vork3 {

// Where text lines go; the frame log's sink writes through it.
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

// The frame log as an output: each frame it keeps, formatted as the options say (text line,
// timestamp, JSON), goes to `target`; the totals are kept for the summary.
class TLogSink final : public TFrameSink {
 public:
  TLogSink(TLogOptions options, TLineTarget& target);
  void Frame(const TDecodedFrame& frame) override;
  void Decoded(std::size_t samples, const std::int16_t* history) override;
  void Lost(std::uint64_t samples) override { Log_.Lost(samples); }
  bool Failed() const override { return Target_.Failed(); }
  bool WantsSignalFigures() const override { return Log_.WantsFigures(); }
  bool WantsQualityCheck() const override { return Log_.FiltersByQuality(); }
  const TLogSummary& Summary() const { return Log_.Summary(); }

 private:
  bool Json_;
  TFrameLog Log_;
  TLineTarget& Target_;
};

}  // namespace vork3
