#include "run/StopSignals.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vork3 {

namespace {

// The stop request of the signal handlers; they can reach nothing else.
TStopRequest* gStop = nullptr;
volatile std::sig_atomic_t gStopSignal = 0;  // the signal that asked for the stop

void OnStopSignal(int signal) {
  gStopSignal = signal;
  if (gStop != nullptr) gStop->Request();
}

}  // namespace

TStopSignals::TStopSignals(TStopRequest& stop) {
  gStop = &stop;
  gStopSignal = 0;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &OldInterrupt_);
  ::sigaction(SIGTERM, &action, &OldTerminate_);
}

TStopSignals::~TStopSignals() {
  ::sigaction(SIGINT, &OldInterrupt_, nullptr);
  ::sigaction(SIGTERM, &OldTerminate_, nullptr);
  gStop = nullptr;
}

void EndByStopSignal() {
  const int signal = gStopSignal != 0 ? gStopSignal : SIGTERM;
  std::fflush(stdout);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

const volatile std::sig_atomic_t* TStopSignals::Flag() const {
  return &gStopSignal;
}

}  // namespace vork3
