/*
 * Turns SIGINT and SIGTERM into a stop request and a flag, through globals because a handler is
 * given no object.
 */
#include "headless/StopSignals.h"

namespace vork3 {

namespace {

// The stop request of the signal handlers; they can reach nothing else.
TStopRequest* gStop = nullptr;
volatile std::sig_atomic_t gRaised = 0;

void OnStopSignal(int) {
  gRaised = 1;
  if (gStop != nullptr) gStop->Request();
}

}  // namespace

TStopSignals::TStopSignals(TStopRequest& stop) {
  gStop = &stop;
  gRaised = 0;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  // The default action returns as the handler starts, so the same signal again kills the process.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &OldInterrupt_);
  ::sigaction(SIGTERM, &action, &OldTerminate_);
}

TStopSignals::~TStopSignals() {
  ::sigaction(SIGINT, &OldInterrupt_, nullptr);
  ::sigaction(SIGTERM, &OldTerminate_, nullptr);
  // Cleared last, since the handler may run until both old actions are back.
  gStop = nullptr;
}

const volatile std::sig_atomic_t* TStopSignals::Flag() const {
  return &gRaised;
}

}  // namespace vork3
