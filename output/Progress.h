#pragma once

// The progress line of recordings decoded at once: files done, audio decoded and its speed,
// redrawn in place on standard error.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "output/OrderedOutput.h"

namespace vork3 {

// Hours, minutes and seconds of audio: 0:12:03. Hours keep counting.
std::string FormatDuration(double seconds);

// Shows progress on standard error when it is a terminal and the work takes over a second,
// from counts the decoding keeps; removes it when it goes.
class TProgress {
 public:
  TProgress(TOrderedOutput& output, std::size_t files,
            const std::atomic<std::uint64_t>& samplesDone,
            const std::atomic<std::size_t>& filesDone);
  ~TProgress();
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

 private:
  std::mutex Mutex_;
  std::condition_variable Wake_;
  bool Done_ = false;
  bool Shown_ = false;
  std::thread Thread_;
};

}  // namespace vork3
