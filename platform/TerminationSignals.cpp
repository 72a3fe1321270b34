/*
 * Carries a signal from handler to callback: the handler writes a byte to the pipe, the notifier
 * wakes the loop, and its slot drains the pipe and calls OnSignal. A non-null SignalNotifier
 * doubles as the mark that the handlers are installed.
 */
#include "platform/TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <QSocketNotifier>

#include "common/Report.h"

namespace vork3 {

namespace {

// Self-pipe between the signal handler and the message loop.
int SignalPipe[2] = {-1, -1};
std::unique_ptr<QSocketNotifier> SignalNotifier;
std::function<void()> OnSignal;

void OnTerminationSignal(int) {
  // write may change errno under the code this handler interrupted.
  const int savedErrno = errno;
  const char byte = 1;
  // A full pipe fails the write instead of blocking, and its unread bytes still wake the loop.
  [[maybe_unused]] const ssize_t written = write(SignalPipe[1], &byte, 1);
  errno = savedErrno;
}

}  // namespace

bool InstallTerminationSignals(std::function<void()> onSignal) {
  OnSignal = std::move(onSignal);
  if (SignalNotifier) return true;
  if (pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Report(std::string("cannot watch for SIGINT and SIGTERM: ") + std::strerror(errno));
    return false;
  }
  SignalNotifier = std::make_unique<QSocketNotifier>(SignalPipe[0], QSocketNotifier::Read);
  QObject::connect(SignalNotifier.get(), &QSocketNotifier::activated, [] {
    char bytes[16];
    // Signals that pile up merge into one call: 20 waiting bytes are read as 16, then 4.
    while (read(SignalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (OnSignal) OnSignal();
  });
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return true;
}

void RemoveTerminationSignals() {
  OnSignal = nullptr;
  if (!SignalNotifier) return;
  // Handlers go before the pipe closes, so none writes to a closed descriptor.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  SignalNotifier.reset();
  close(SignalPipe[0]);
  close(SignalPipe[1]);
  SignalPipe[0] = SignalPipe[1] = -1;
}

}  // namespace vork3
