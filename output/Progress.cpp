/*
 * Redraws a progress line from a thread of its own, about four times a second, reading two atomic
 * counters that the decoding advances. The destructor sets Done_, wakes the thread and joins it,
 * so the counters and the output must outlive this object.
 */
#include "output/Progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/Constants.h"
#include "common/Report.h"

namespace vork3 {

std::string FormatDuration(double seconds) {
  // Fractions are cut off: 723.9 becomes 723, which gives 0 hours, 12 minutes and 3 seconds,
  // "0:12:03".
  const auto whole = static_cast<long>(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

TProgress::TProgress(TOrderedOutput& output, std::size_t files,
                     const std::atomic<std::uint64_t>& samplesDone,
                     const std::atomic<std::size_t>& filesDone) {
  // Without a terminal no thread starts, and the destructor sees that by joinable.
  if (::isatty(STDERR_FILENO) != 1) return;
  Thread_ = std::thread([this, &output, files, &samplesDone, &filesDone] {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(Mutex_);
    while (!Done_) {
      Wake_.wait_for(lock, std::chrono::milliseconds(250));
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Done_ may have changed during the wait, so it is tested again before drawing.
      if (Done_ || elapsed < 1.0) continue;
      const double audio =
          static_cast<double>(samplesDone.load(std::memory_order_relaxed)) / cSampleRate;
      char speed[32];
      std::snprintf(speed, sizeof speed, "%.0fx", audio / elapsed);
      output.ShowProgress(ReportText(std::to_string(filesDone.load()) + " of " +
                                     std::to_string(files) + " files, " + FormatDuration(audio) +
                                     " of audio, " + speed + " real time"));
      Shown_ = true;
    }
    if (Shown_) output.ClearProgress();
  });
}

TProgress::~TProgress() {
  if (!Thread_.joinable()) return;
  {
    const std::lock_guard lock(Mutex_);
    Done_ = true;
  }
  Wake_.notify_all();
  Thread_.join();
}

}  // namespace vork3
