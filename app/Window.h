#pragma once

#include <functional>

namespace vork3 {

// Opens the main window on the default audio input and runs until it is closed.
// Returns the process exit code. afterLoop, if given, runs once the message loop has ended,
// while Form1 still exists.
int RunWindow(int argc, char** argv, const std::function<void()>& afterLoop = {});

}  // namespace vork3
