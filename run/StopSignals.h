#pragma once

#include <signal.h>

#include <csignal>

#include "recording/InputStream.h"

namespace vork3 {

// SIGINT and SIGTERM request `stop` while this lives: every run without a window ends where
// it is, writes what it holds (the summary, a waterfall picture) and exits normally. A second
// signal ends the program at once. One at a time. System calls are not restarted after the
// signal, so that a wait in one (opening a pipe) ends with the first.
class TStopSignals {
 public:
  explicit TStopSignals(TStopRequest& stop);
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Nonzero (the signal's number) from the first signal on, for waits that can only look at a
  // flag (those on the sound server, see SetAudioStopFlag).
  const volatile std::sig_atomic_t* Flag() const;

 private:
  struct sigaction OldInterrupt_ {};
  struct sigaction OldTerminate_ {};
};

// Ends the process by the signal that asked for the stop (SIGTERM if none did), as its default
// action does, for a run stopped before it did anything: the caller sees status 130 or 143.
[[noreturn]] void EndByStopSignal();

}  // namespace vork3
