#pragma once

#include <functional>
#include <memory>

#include "audio/Capture.h"

namespace vork3 {

// The capture's timer on the calling thread's Qt event loop (a precise single-shot timer), so
// that the window's loop reads the sound server's stream itself; null when the calling thread
// runs no event loop. Pass it to TCapture::Start as the loop's timer factory.
std::unique_ptr<TLoopTimer> MakeEventLoopTimer(std::function<void()> onTimeout);

}  // namespace vork3
