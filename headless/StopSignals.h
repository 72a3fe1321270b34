#pragma once

#include <signal.h>

#include <csignal>

#include "recording/InputStream.h"

namespace vork3 {

// SIGINT and SIGTERM request `stop` while this lives: every run without a window ends where
// it is, writes what it holds (the summary, a waterfall picture) and exits normally. A second
// signal ends the program at once. One at a time.
class TStopSignals {
 public:
  explicit TStopSignals(TStopRequest& stop);
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Raised by the first signal, for waits that can only look at a flag (those on the sound
  // server, see SetAudioStopFlag).
  const volatile std::sig_atomic_t* Flag() const;

 private:
  struct sigaction OldInterrupt_ {};
  struct sigaction OldTerminate_ {};
};

}  // namespace vork3
