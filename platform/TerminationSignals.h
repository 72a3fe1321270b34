#pragma once

#include <functional>

namespace vork3 {

// SIGINT and SIGTERM, turned into a call on the message loop's thread: the signal handler
// only writes to a pipe that the loop watches. Installing again replaces the call.
// Returns false (and says why on standard error) when the pipe cannot be made.
bool InstallTerminationSignals(std::function<void()> onSignal);
// Restores the default actions of both signals.
void RemoveTerminationSignals();

}  // namespace vork3
