#pragma once

#include <functional>
#include <string>

#include "app/WindowOptions.h"
#include "audio/network/NetworkSource.h"

namespace vork3 {

// Opens the main window on the default audio input and runs until it is closed.
// Returns the process exit code. afterLoop, if given, runs once the message loop has ended,
// while Form1 still exists. `options` are the command line's for the window.
int RunWindow(int argc, char** argv, const std::function<void()>& afterLoop = {},
              const TWindowOptions& options = {});

// The window recording from the input --device names (see ChooseInput); exit code 2 with the
// candidates on standard error when it names none, 1 when the sound server does not answer.
// A network stream carries `network`.
int RunWindowOn(int argc, char** argv, const std::string& device,
                const TNetworkFormat& network = {}, const TWindowOptions& options = {});

}  // namespace vork3
