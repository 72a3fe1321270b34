#pragma once

#include <poll.h>
#include <pulse/mainloop-api.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace vork3 {

// A main loop for the sound server's client library, run by whichever thread calls Iterate
// (one at a time). It does what the library's own plain loop does, less the wake-up pipe
// that loop writes whenever an event is switched on or off (several times per packet): here
// only Wakeup, from another thread, writes to a descriptor.
//
// Dispatch order per iteration is the library loop's: the enabled deferred events, if any,
// and nothing else; otherwise the timers that are due, then the descriptors that are ready.
// Freed events stop at once and are released after the dispatch, with their destroy
// callbacks; those still alive when the loop goes are released with it.
class TPulseLoop {
 public:
  TPulseLoop();
  ~TPulseLoop();
  TPulseLoop(const TPulseLoop&) = delete;
  TPulseLoop& operator=(const TPulseLoop&) = delete;

  // False when the wake-up descriptor could not be made; the loop is then unusable.
  bool Good() const { return WakeFd_ >= 0; }
  pa_mainloop_api* Api() { return &Api_; }

  // Runs one iteration. With `block`, waits for a descriptor, a timer or Wakeup; without, only
  // looks. Returns the number of events dispatched, or -1 after quit or a failed wait.
  int Iterate(bool block);
  // The same, blocking no later than `until` (a wait on a server that may not answer).
  int Iterate(bool block, std::chrono::steady_clock::time_point until);
  // Thread-safe: makes a blocking Iterate, running or next, return.
  void Wakeup();

 private:
  int DispatchDeferred();
  int DispatchTimers();
  int DispatchDescriptors();
  // Nanoseconds until the next enabled timer is due (0 when overdue); negative for none.
  long long NanosecondsToNextTimer() const;
  int IterateAtMost(bool block, long long limitNanoseconds);
  void ReleaseDead(bool all);

  pa_mainloop_api Api_{};
  int WakeFd_ = -1;
  bool Quit_ = false;
  // Deferred events alive and switched on: while there are any, no iteration waits.
  std::size_t EnabledDeferred_ = 0;
  bool SomeDead_ = false;
  std::vector<std::unique_ptr<pa_io_event>> Io_;
  std::vector<std::unique_ptr<pa_time_event>> Timers_;
  std::vector<std::unique_ptr<pa_defer_event>> Deferred_;
  // The descriptors of the last wait, with the event each belongs to (null: the wake-up).
  std::vector<pollfd> Polled_;
  std::vector<pa_io_event*> PolledEvents_;

  friend struct TPulseLoopOperations;
};

}  // namespace vork3
