#pragma once

#include <signal.h>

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

 private:
  struct sigaction OldInterrupt_ {};
  struct sigaction OldTerminate_ {};
};

}  // namespace vork3
