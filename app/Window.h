#pragma once

namespace vork3 {

// Opens the main window on the default audio input and runs until it is closed.
// Returns the process exit code.
int RunWindow(int argc, char** argv);

}  // namespace vork3
